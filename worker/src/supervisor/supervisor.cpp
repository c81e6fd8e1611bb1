#include "supervisor/supervisor.h"

#include <csignal>
#include <exception>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "logsink/log.h"
#include "process/process.h"
#include "supervisor/command.h"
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

void escaped(const char* task, std::exception_ptr e) {
  if (e) fatal_exception(fmt::format("supervisor {}", task).c_str(), e);
}

asio::awaitable<void> forward_signals(asio::signal_set& signals, Supervision& sup) {
  for (;;) {
    auto [ec, signo] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // cancelled at the end
    sup.on_signal(signo);
  }
}

asio::awaitable<void> tick(Supervision& sup, asio::io_context& io, int& status) {
  asio::steady_timer timer(io);
  for (;;) {
    if (auto done = sup.tick(Clock::now())) {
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
  // Workers must stay ours to reap: an inherited SIG_IGN would have the
  // kernel reap them and every wait fail.
  std::signal(SIGCHLD, SIG_DFL);

  const process::Command command(*exe, worker_arguments(args, plan),
                        worker_environment(environ, args, cli::runtime_threads(cores, plan)));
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
  if (!sup.start_all(Clock::now())) return 1;

  int status = 1;
  asio::co_spawn(*io, forward_signals(*signals, sup),
                 [](std::exception_ptr e) { escaped("signal forwarder", e); });
  asio::co_spawn(*io, tick(sup, *io, status), [](std::exception_ptr e) { escaped("ticker", e); });
  io->run();
  return status;
}

}  // namespace nesko
