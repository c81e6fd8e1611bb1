/*
 * Builds and parses the service manager's notification datagrams (READY, STATUS, STOPPING,
 * WATCHDOG) and sends them over a Unix datagram socket. from_environment reads the socket name and
 * watchdog settings, removes those variables from the environment, and returns an off Notifier
 * when the socket is missing or unusable. open builds a Notifier for a given name instead. A
 * Notifier owns its descriptor: a move hands it over, the destructor closes it, and send fails
 * without one.
 */
#include "notify/notify.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "logsink/log.h"

namespace nesko::notify {

namespace {

constexpr const char* kTarget = "nesko_worker::notify";

// Accepts only a whole decimal string above zero. "", "0", "12x", "-1" and values past 2^64 - 1
// all give nullopt.
std::optional<std::uint64_t> parse_positive(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::uint64_t v = 0;
  const char* end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, v);
  if (ec != std::errc{} || p != end || v == 0) return std::nullopt;
  return v;
}

std::string errno_text(int err) { return std::generic_category().message(err); }

}  // namespace

Result<Address> parse_address(std::string_view value) {
  Address out;
  out.addr.sun_family = AF_UNIX;
  // A leading '@' marks an abstract name; its '@' is replaced by a NUL byte in sun_path.
  const bool abstract = !value.empty() && value.front() == '@';
  if (!abstract && (value.empty() || value.front() != '/')) {
    return Error("not an absolute path or an abstract name (\"@name\")");
  }
  // An abstract name keeps its leading byte, as NUL; a path ends with one.
  const std::size_t room = sizeof(out.addr.sun_path) - (abstract ? 0 : 1);
  // A bare "@" is refused, since it would name nothing.
  if (value.size() > room || (abstract && value.size() < 2)) {
    return Error(fmt::format("socket name of {} bytes does not fit (1 to {} bytes)", value.size(), room));
  }
  if (value.substr(abstract ? 1 : 0).find('\0') != std::string_view::npos) {
    return Error("socket name holds a NUL byte");
  }
  std::memcpy(out.addr.sun_path, value.data(), value.size());
  if (abstract) out.addr.sun_path[0] = '\0';
  // A path's length counts its terminating NUL. An abstract name has none, so "@x" gives the
  // offset plus 2.
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + value.size() + (abstract ? 0 : 1));
  return out;
}

std::optional<std::chrono::microseconds> watchdog_interval(const char* usec, const char* pid, pid_t self) {
  auto interval = parse_positive(usec);
  // The interval must fit the signed representation of microseconds.
  if (!interval || *interval > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  // When a watchdog pid is given, it must equal this process's pid; otherwise the watchdog is
  // meant for another process. An absent or empty pid still keeps the watchdog.
  if (pid != nullptr && *pid != '\0') {
    auto named = parse_positive(pid);
    if (!named || *named != static_cast<std::uint64_t>(self)) return std::nullopt;
  }
  return std::chrono::microseconds(static_cast<std::int64_t>(*interval));
}

std::string ready_message() { return "READY=1"; }

std::string status_message(std::string_view line) {
  std::string out = "STATUS=";
  out.reserve(out.size() + line.size());
  // Each datagram line is a separate assignment, so line breaks become spaces. Otherwise
  // "x\nREADY=1" would read as a READY.
  for (char c : line) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

// Caps the drain time at one year and adds a 10-second margin. A 30-second drain gives 40 seconds,
// and any huge value gives 31536010.
std::chrono::seconds stop_allowance(std::uint64_t drain_timeout_s) {
  constexpr std::uint64_t kMarginS = 10;
  constexpr std::uint64_t kYearS = 365ull * 86400;  // far past any real drain, far from overflow
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(drain_timeout_s, kYearS) + kMarginS));
}

std::string stopping_message(std::chrono::seconds stop_within) {
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(stop_within).count();
  // The extension is in microseconds, and a negative duration becomes 0.
  return fmt::format("STOPPING=1\nEXTEND_TIMEOUT_USEC={}", usec > 0 ? usec : 0);
}

std::string watchdog_message() { return "WATCHDOG=1"; }

// Splits the datagram on '\n', and the last line needs no terminator. Unknown lines are ignored,
// and a repeated STATUS keeps the last one.
Message parse_message(std::string_view datagram) {
  Message m;
  while (!datagram.empty()) {
    const std::size_t end = datagram.find('\n');
    std::string_view line = datagram.substr(0, end);
    datagram = end == std::string_view::npos ? std::string_view{} : datagram.substr(end + 1);
    if (line == "READY=1") m.ready = true;
    else if (line == "STOPPING=1") m.stopping = true;
    else if (line == "WATCHDOG=1") m.watchdog = true;
    else if (line.starts_with("STATUS=")) m.status = std::string(line.substr(7));
  }
  return m;
}

Notifier Notifier::from_environment() {
  Notifier n;
  const char* socket_value = std::getenv(kSocketVar);
  // The socket value is copied before unsetenv, which may invalidate the pointer. Afterwards the
  // pointer serves only as a null test.
  std::string socket_name = socket_value != nullptr ? socket_value : "";
  auto watchdog = watchdog_interval(std::getenv(kWatchdogUsecVar), std::getenv(kWatchdogPidVar), getpid());
  ::unsetenv(kSocketVar);
  ::unsetenv(kWatchdogUsecVar);
  ::unsetenv(kWatchdogPidVar);
  // Without the socket variable, notifications are off without a warning, and the watchdog setting
  // is dropped too.
  if (socket_value == nullptr) return n;

  auto address = parse_address(socket_name);
  if (!address) {
    NESKO_WARN(kTarget, fmt::format("{} is unusable, service notifications are off: {}", kSocketVar,
                                    address.error().display()));
    return n;
  }
  // The socket is non-blocking, so a full send buffer makes sendto fail instead of waiting.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    NESKO_WARN(kTarget, fmt::format("cannot open a socket for service notifications, they are off: {}",
                                    errno_text(errno)));
    return n;
  }
  n.fd_ = fd;
  n.address_ = *address;
  n.watchdog_ = watchdog;
  return n;
}

Result<Notifier> Notifier::open(std::string_view name) {
  auto address = parse_address(name);
  if (!address) return std::move(address).error();
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error(errno_text(errno)).wrap("socket");
  // Asks for a larger send buffer; a failure here is ignored.
  const int size = 4 << 20;  // capped by net.core.wmem_max
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  Notifier n;
  n.fd_ = fd;
  n.address_ = *address;
  return n;
}

Notifier::Notifier(Notifier&& other) noexcept
    : fd_(other.fd_), address_(other.address_), watchdog_(other.watchdog_) {
  // The source is left holding -1, so its destructor closes nothing.
  other.fd_ = -1;
}

Notifier::~Notifier() {
  if (fd_ >= 0) ::close(fd_);
}

Status Notifier::send(std::string_view message) const {
  if (fd_ < 0) return Error("service notifications are off");
  // Each message goes out as one datagram to the stored address. Failures are returned to the
  // caller, not logged.
  const ssize_t n = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&address_.addr), address_.length);
  if (n < 0) return Error(errno_text(errno)).wrap("service notification not sent");
  return {};
}

}  // namespace nesko::notify
