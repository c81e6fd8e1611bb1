// The service manager's readiness protocol: one datagram of "NAME=value"
// lines to the Unix socket NOTIFY_SOCKET names (a leading "@" names an
// abstract socket). A worker says through it that it is ready, how it is
// doing, that it is stopping, and that it is still alive; under the
// supervisor it says so to the supervisor, which speaks for the whole
// command to systemd.
// Thread rule: plain values; a Notifier's send() from any thread.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nesko::notify {

inline constexpr const char* kSocketVar = "NOTIFY_SOCKET";
inline constexpr const char* kWatchdogUsecVar = "WATCHDOG_USEC";
inline constexpr const char* kWatchdogPidVar = "WATCHDOG_PID";
// A supervised worker's metrics reports go to the supervisor's socket too:
// the variable naming it, and the prefix of a report datagram.
inline constexpr const char* kMetricsSocketVar = "NESKO_METRICS_SOCKET";
inline constexpr std::string_view kMetricsReportPrefix = "METRICS=";

struct Address {
  sockaddr_un addr{};
  socklen_t length = 0;
};

// NOTIFY_SOCKET's value as an address: an absolute path, or "@name" for
// the abstract name "name". Anything else is an error.
Result<Address> parse_address(std::string_view value);

// The interval within which the manager wants to hear WATCHDOG=1: the
// positive WATCHDOG_USEC, when WATCHDOG_PID is unset or names `self`. No
// value: no watchdog was asked of this process.
std::optional<std::chrono::microseconds> watchdog_interval(const char* usec, const char* pid, pid_t self);

std::string ready_message();
// "STATUS=" and the line, line breaks turned into spaces.
std::string status_message(std::string_view line);
// What a stopping process asks the manager for: the drain time-out, and a
// margin for the final lines, the cpu children's end and the exit.
std::chrono::seconds stop_allowance(std::uint64_t drain_timeout_s);
// STOPPING=1, with EXTEND_TIMEOUT_USEC asking for `stop_within` more.
std::string stopping_message(std::chrono::seconds stop_within);
std::string watchdog_message();

// What a received datagram says; unknown lines are ignored.
struct Message {
  bool ready = false;
  bool stopping = false;
  bool watchdog = false;
  std::optional<std::string> status;
};
Message parse_message(std::string_view datagram);

class Notifier {
 public:
  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID and removes them from
  // the environment, so that nothing this process starts (cpu children, task
  // code) speaks for it. Call on the main thread before any other thread
  // starts. Disabled when NOTIFY_SOCKET is unset; an unusable value is logged
  // (WARN) and disables it.
  static Notifier from_environment();
  // A sender to the socket `name` (as NOTIFY_SOCKET spells it), with no
  // watchdog; its send buffer as large as the system allows, for reports.
  static Result<Notifier> open(std::string_view name);

  Notifier() = default;
  Notifier(Notifier&& other) noexcept;
  Notifier& operator=(Notifier&&) = delete;
  Notifier(const Notifier&) = delete;
  ~Notifier();

  bool enabled() const { return fd_ >= 0; }
  // The watchdog interval asked for; no value when none was.
  std::optional<std::chrono::microseconds> watchdog() const { return watchdog_; }
  // One datagram, without blocking. A failure is returned, never fatal: the
  // manager may be gone.
  Status send(std::string_view message) const;

 private:
  int fd_ = -1;
  Address address_{};
  std::optional<std::chrono::microseconds> watchdog_;
};

}  // namespace nesko::notify
