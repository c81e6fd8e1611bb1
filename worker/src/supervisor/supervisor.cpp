#include "supervisor/supervisor.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "logsink/log.h"
#include "http/server.h"
#include "metrics/exposition.h"
#include "notify/notify.h"
#include "process/process.h"
#include "supervisor/command.h"
#include "supervisor/metrics_book.h"
#include "supervisor/relay.h"
#include "supervisor/supervision.h"

extern char** environ;

namespace nesko {

namespace {

namespace asio = boost::asio;
using namespace supervisor;

constexpr const char* kTarget = "nesko_worker::supervisor";

class OwnProcesses final : public Processes {
 public:
  explicit OwnProcesses(const process::Command& command) : command_(command) {}
  // A process group of its own: a terminal's Ctrl-C reaches the supervisor
  // alone, which fans the signal out; SIGTERM when the supervisor dies.
  Result<pid_t> start() override {
    Result<process::Spawned> child =
        process::spawn(command_, process::SpawnOptions{.parent_death_signal = SIGTERM, .own_process_group = true});
    if (!child) return child.error();
    return child->pid;
  }
  Result<std::optional<int>> poll(pid_t pid) override { return process::poll_exit(pid); }
  Result<int> wait(pid_t pid) override { return process::wait_exit(pid); }
  Status terminate(pid_t pid) override { return process::terminate(pid); }

 private:
  const process::Command& command_;
};

// Speaks to the service manager for the whole command, and gathers the
// worker processes' metrics reports. The worker processes notify and report
// to a datagram socket of the supervisor's own (an abstract name the kernel
// picks, credentials attached to every datagram, so each message is known
// to come from one of our slots' processes).
class ManagerLink {
 public:
  ManagerLink(notify::Notifier manager, std::uint64_t drain_timeout, bool metrics)
      : manager_(std::move(manager)), drain_timeout_(drain_timeout), metrics_(metrics) {}

  // Opens the relay socket. Without it the workers cannot be heard, and
  // READY=1 is sent as soon as they have been started.
  void open() {
    if (!manager_.enabled() && !metrics_) return;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail("socket", errno);
    const int on = 1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t len = sizeof(sa_family_t);  // autobind: a fresh abstract name
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return fail("SO_PASSCRED", errno, fd);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return fail("bind", errno, fd);
    len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail("getsockname", errno, fd);
    const std::size_t name_len = len - offsetof(sockaddr_un, sun_path);
    if (name_len < 2 || addr.sun_path[0] != '\0') return fail("autobind", EINVAL, fd);
    relay_fd_ = fd;
    relay_name_ = std::string("@").append(addr.sun_path + 1, name_len - 1);
  }

  bool relaying() const { return relay_fd_ >= 0; }

  // The environment entries that point a worker at the relay socket.
  std::vector<std::string> worker_variables() const {
    std::vector<std::string> out;
    if (!relaying()) return out;
    if (metrics_) out.push_back(fmt::format("{}={}", notify::kMetricsSocketVar, relay_name_));
    if (!manager_.enabled()) return out;
    out.push_back(fmt::format("{}={}", notify::kSocketVar, relay_name_));
    if (auto interval = manager_.watchdog()) {
      out.push_back(fmt::format("{}={}", notify::kWatchdogUsecVar, interval->count()));
    }
    return out;
  }

  void started(const Supervision& sup) {
    if (manager_.enabled() && !relaying()) send_ready(sup);
  }

  asio::awaitable<void> listen(asio::io_context& io, const Supervision& sup) {
    if (!relaying()) co_return;
    asio::posix::stream_descriptor descriptor(io, relay_fd_);
    for (;;) {
      auto [ec] = co_await descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      read_all(sup);
    }
  }

  asio::awaitable<void> keep_watchdog(asio::io_context& io, const Supervision& sup) {
    auto interval = manager_.watchdog();
    if (!interval) co_return;
    asio::steady_timer timer(io);
    bool withheld = false;
    for (;;) {
      if (book_.all_alive(sup.slots(), Clock::now(), *interval)) {
        if (withheld) NESKO_INFO(kTarget, "every worker process answers again: watchdog pings resumed");
        withheld = false;
        (void)manager_.send(notify::watchdog_message());
      } else if (!withheld) {
        withheld = true;
        NESKO_ERROR(kTarget, "a worker process stopped reporting that it is alive: watchdog pings withheld, "
                             "so the service manager restarts the service");
      }
      timer.expires_after(std::max<Clock::duration>(*interval / 2, std::chrono::milliseconds(1)));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  // After every supervision tick: forgets reaped processes, updates STATUS=.
  void ticked(const Supervision& sup) {
    metrics_book_.keep_only(sup.slots());
    if (!manager_.enabled()) return;
    book_.keep_only(sup.slots());
    std::size_t running = 0;
    for (const auto& slot : sup.slots()) running += slot.pid ? 1 : 0;
    std::string status =
        relay_status(book_.ready_count(sup.slots()), running, sup.slots().size(), sup.draining());
    if (status == last_status_) return;
    last_status_ = status;
    (void)manager_.send(notify::status_message(status));
  }

  void stopping() {
    if (!manager_.enabled() || stopping_sent_) return;
    stopping_sent_ = true;
    (void)manager_.send(notify::stopping_message(notify::stop_allowance(drain_timeout_)));
  }

 private:
  void fail(const char* step, int err, int fd = -1) {
    if (fd >= 0) ::close(fd);
    NESKO_WARN(kTarget, fmt::format("cannot open the worker processes' notification socket ({}: {}): READY=1 "
                                    "is sent once they are started, their liveness is not relayed and "
                                    "their metrics are not gathered",
                                    step, std::generic_category().message(err)));
  }

  void send_ready(const Supervision& sup) {
    if (ready_sent_) return;
    ready_sent_ = true;
    NESKO_INFO(kTarget, fmt::format("all {} worker processes ready", sup.slots().size()));
    (void)manager_.send(notify::ready_message());
  }

 public:
  // The supervisor's /metrics, /livez and /readyz.
  http::Handler routes(const Supervision& sup) {
    return [this, &sup](const http::Request& request) -> asio::awaitable<http::Response> {
      constexpr const char* kText = "text/plain; charset=utf-8";
      if (request.path == "/metrics") {
        co_return http::Response{200, metrics::kContentType, metrics::render(metrics_book_.merged(sup.slots()))};
      }
      if (request.path == "/livez" || request.path == "/readyz") {
        const auto reason = request.path == "/livez"
                                ? metrics_book_.not_live(sup.slots(), Clock::now())
                                : metrics_book_.not_ready(sup.slots(), sup.draining(), Clock::now());
        if (reason) co_return http::Response{503, kText, *reason + "\n"};
        co_return http::Response{200, kText, request.path == "/livez" ? "live\n" : "ready\n"};
      }
      co_return http::Response{404, kText, "not found: try /metrics, /livez or /readyz\n"};
    };
  }

 private:
  void read_all(const Supervision& sup) {
    for (;;) {
      char* buf = datagram_.data();
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
      iovec iov{buf, datagram_.size()};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(relay_fd_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (n < 0) return;  // EAGAIN: all read; anything else: tried again on the next wake-up
      std::optional<pid_t> sender;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
          ucred cred{};
          std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
          sender = cred.pid;
        }
      }
      if (!sender || (msg.msg_flags & MSG_TRUNC) != 0) continue;
      const std::string_view text(buf, static_cast<std::size_t>(n));
      if (text.starts_with(notify::kMetricsReportPrefix)) {
        take_report(*sender, text.substr(notify::kMetricsReportPrefix.size()), sup);
        continue;
      }
      book_.heard(*sender, notify::parse_message(std::string_view(buf, static_cast<std::size_t>(n))),
                  sup.slots(), Clock::now());
      if (!sup.draining() && book_.ready_count(sup.slots()) == sup.slots().size()) send_ready(sup);
    }
  }

  void take_report(pid_t sender, std::string_view json, const Supervision& sup) {
    auto snapshot = metrics::decode(json);
    if (!snapshot) {
      if (!report_refused_) {
        NESKO_WARN(kTarget, fmt::format("metrics report from process {} refused: {}", sender,
                                        snapshot.error().display()));
      }
      report_refused_ = true;
      return;
    }
    metrics_book_.reported(sender, std::move(*snapshot), sup.slots(), Clock::now());
  }

  notify::Notifier manager_;
  std::uint64_t drain_timeout_;
  bool metrics_;
  MetricsBook metrics_book_;
  bool report_refused_ = false;
  std::vector<char> datagram_ = std::vector<char>(std::size_t{1} << 20);
  int relay_fd_ = -1;
  std::string relay_name_;
  ReadinessBook book_;
  bool ready_sent_ = false;
  bool stopping_sent_ = false;
  std::string last_status_;
};

void escaped(const char* task, std::exception_ptr e) {
  if (e) fatal_exception(fmt::format("supervisor {}", task).c_str(), e);
}

asio::awaitable<void> forward_signals(asio::signal_set& signals, Supervision& sup, ManagerLink& link) {
  for (;;) {
    auto [ec, signo] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // cancelled at the end
    sup.on_signal(signo);
    link.stopping();
  }
}

asio::awaitable<void> tick(Supervision& sup, asio::io_context& io, int& status, ManagerLink& link) {
  asio::steady_timer timer(io);
  for (;;) {
    auto done = sup.tick(Clock::now());
    link.ticked(sup);
    if (done) {
      status = *done;
      io.stop();
      co_return;
    }
    // A late tick delays the next one.
    timer.expires_after(kTickPeriod);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

int run_supervisor(const cli::Args& args, const cli::ExecutionPlan& plan, std::uint64_t cores) {
  Result<std::string> exe = own_executable();
  if (!exe) {
    NESKO_ERROR(kTarget, fmt::format("cannot locate own executable to spawn worker procs: {}",
                                     exe.error().display()));
    return 1;
  }
  // Read before the workers' environment is built: they are never told the
  // manager's own socket.
  static ManagerLink link(notify::Notifier::from_environment(), args.drain_timeout, args.metrics_addr.has_value());
  link.open();
  // Workers must stay ours to reap: an inherited SIG_IGN would have the
  // kernel reap them and every wait fail.
  std::signal(SIGCHLD, SIG_DFL);

  const process::Command command(*exe, worker_arguments(args, plan),
                        worker_environment(environ, args, cli::runtime_threads(cores, plan),
                                                    link.worker_variables()));
  OwnProcesses processes(command);
  Supervision sup(processes, plan.procs);

  // Never destroyed (the process ends with _exit): destroying the signal set
  // would put SIGTERM and SIGINT back to their default action while the exit
  // still waits for the last log lines, and a signal then would kill the
  // supervisor instead of letting it return its status.
  static std::optional<asio::io_context> io;
  static std::optional<asio::signal_set> signals;
  try {
    io.emplace(1);
    signals.emplace(*io);
  } catch (const std::exception& e) {
    std::string text = fmt::format("cannot build the supervisor's async runtime: {}", e.what());
    fatal(text.c_str());
  }
  // Subscribed before the first start: a signal that arrives meanwhile is
  // held and handled when the loop first runs.
  boost::system::error_code ec;
  signals->add(SIGTERM, ec);
  if (!ec) signals->add(SIGINT, ec);
  if (ec) {
    std::string text = fmt::format("failed to subscribe to SIGTERM and SIGINT: {}", ec.message());
    fatal(text.c_str());
  }

  // Workers are forked from this (the main) thread, which lives as long as
  // the process: their parent-death signal follows it.
  // Bound before any worker starts: a port in use is a start-up error.
  std::shared_ptr<http::Server> endpoint;
  if (args.metrics_addr) {
    auto at = http::parse_listen_address(*args.metrics_addr);
    auto server = at ? http::Server::bind(io->get_executor(), *at, link.routes(sup))
                     : Result<std::shared_ptr<http::Server>>(at.error());
    if (!server) {
      NESKO_ERROR(kTarget, fmt::format("cannot serve metrics on {}: {}", *args.metrics_addr, server.error().display()));
      return 1;
    }
    endpoint = *server;
    NESKO_INFO(kTarget, fmt::format("metrics and health endpoint for all worker procs on http://{}:{}/metrics",
                                    at->host.empty() ? "0.0.0.0" : at->host, endpoint->port()),
               {log::field("port", static_cast<std::uint64_t>(endpoint->port()))});
  }

  if (!sup.start_all(Clock::now())) return 1;
  link.started(sup);

  int status = 1;
  asio::co_spawn(*io, forward_signals(*signals, sup, link),
                 [](std::exception_ptr e) { escaped("signal forwarder", e); });
  asio::co_spawn(*io, tick(sup, *io, status, link), [](std::exception_ptr e) { escaped("ticker", e); });
  asio::co_spawn(*io, link.listen(*io, sup), [](std::exception_ptr e) { escaped("notification relay", e); });
  asio::co_spawn(*io, link.keep_watchdog(*io, sup), [](std::exception_ptr e) { escaped("watchdog relay", e); });
  if (endpoint) {
    asio::co_spawn(*io, endpoint->run(), [](std::exception_ptr e) { escaped("metrics endpoint", e); });
  }
  io->run();
  return status;
}

}  // namespace nesko
