/*
 * Runs the CPU pool. A fork-server parent process is started behind a private Unix socket, and
 * forked children connect back, pass a peer-credential and ready-line handshake, and queue up for
 * the slots; if the fork server cannot start, stdio slots are used instead. Callers submit through
 * a permit semaphore and a bounded request channel shared by all slots. The control task serves
 * fork requests one at a time and respawns the parent when its pipe breaks, while the accept loop
 * starts one handshake task per connection. Every child and parent pid goes into pool.pids, which
 * rss_mb and kill_all_children walk.
 */
#include "cpu/pool.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/host.h"
#include "base/saturating.h"
#include "cpu/forked_book.h"
#include "cpu/line_reader.h"
#include "cpu/state.h"
#include "rt/job_thread.h"
#include "rt/spawn.h"
#include "logsink/log.h"

// The process environment, copied into each child's command by child_command.
extern char** environ;

namespace nesko::cpu {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Bounds the parent's ready line, each fork reply, and a connecting child's ready line.
constexpr auto kHandshakeTimeout = seconds(30);

// Places for in-flight submissions: workers × (max(child_threads, 1) + prefetch), saturating and
// at least 1. For example, 4 workers with 0 child threads and prefetch 2 give 4 × 3 = 12.
std::uint64_t permit_count(const PoolConfig& c) {
  return std::max<std::uint64_t>(
      sat_mul(c.workers, sat_add(std::max<std::uint64_t>(c.child_threads, 1), c.prefetch)), 1);
}

// Request channel size: twice workers × max(child_threads, 1), saturating and at least 1. With 4
// workers and 2 threads that is 16.
std::uint64_t channel_capacity(const PoolConfig& c) {
  return std::max<std::uint64_t>(sat_mul(2, sat_mul(c.workers, std::max<std::uint64_t>(c.child_threads, 1))), 1);
}

// Turns an errno value into an Error carrying the system's message text for it.
Error os_error(int err) { return Error(std::generic_category().message(err)); }

}  // namespace

// The channel capacity is capped at AsyncQueue's kUnbounded before narrowing to size_t, so a
// saturated product cannot wrap.
PoolState::PoolState(PoolConfig c, stats::Stats& s, rt::Gate& b)
    : config(std::move(c)),
      stats(s),
      backlog(b),
      permits(permit_count(config)),
      requests(rt::AsyncQueue<CpuRequest>::make(
          static_cast<std::size_t>(std::min<std::uint64_t>(channel_capacity(config), rt::AsyncQueue<CpuRequest>::kUnbounded)))) {}

// Builds the python command for a child. Without socket_path it runs the app over stdio. With one,
// it adds fork-server arguments naming the socket and the child thread count, which is at least 1.
std::unique_ptr<process::Command> child_command(const PoolConfig& config,
                                                const std::optional<std::string>& socket_path) {
  std::vector<std::string> args = {"-m", "nesko._exec", "--app", config.app};
  if (socket_path) {
    args.insert(args.end(), {"--fork-server", "--connect", *socket_path, "--child-threads",
                             std::to_string(std::max<std::uint64_t>(config.child_threads, 1))});
  }
  // The inherited environment is copied minus any PYTHONUNBUFFERED entry, and exactly one
  // PYTHONUNBUFFERED=1 is appended. The child's Python output is then unbuffered whatever this
  // process had set.
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("PYTHONUNBUFFERED=")) continue;
    env.emplace_back(entry);
  }
  env.emplace_back("PYTHONUNBUFFERED=1");
  return std::make_unique<process::Command>(config.python, std::move(args), std::move(env));
}

// The spawn runs on a dedicated job thread and is awaited, so process creation does not happen on
// the awaiting coroutine's executor.
asio::awaitable<Result<process::Spawned>> spawn_child(const process::Command& command) {
  const process::SpawnOptions options{.parent_death_signal = SIGKILL, .pipe_stdin = true, .pipe_stdout = true};
  // Started on first use and never destroyed: its thread lives as long as
  // the process, and so do the children it forks.
  static rt::JobThread* const spawner = rt::JobThread::start("nesko-spawn").release();
  if (spawner == nullptr) co_return process::spawn(command, options);  // no thread: here, as a last resort
  // Named before the co_await (README: toolchain traps).
  auto job = [&command, options] { return process::spawn(command, options); };
  rt::Received<Result<process::Spawned>> got = co_await rt::run_on<Result<process::Spawned>>(*spawner, std::move(job));
  // Any status other than value means the job thread produced no result. This is returned as an
  // error, not retried.
  if (got.status != rt::OneShotStatus::value) co_return Error("the spawner thread dropped the spawn");
  co_return std::move(*got.value);
}

// Polls for exit with a growing pause. The loop continues only while poll_exit succeeds and
// reports the process as still running.
asio::awaitable<void> reap(pid_t pid) {
  // A killed process is usually gone at once; one stuck in the kernel is
  // waited for without holding a thread.
  auto pause = milliseconds(1);
  for (;;) {
    Result<std::optional<int>> st = process::poll_exit(pid);
    // A failing poll ends the wait as well as a reported exit, so an error cannot keep the loop
    // going.
    if (!st || st->has_value()) co_return;
    co_await rt::sleep_for(pause);
    // Pauses run 1, 2, 4, 8, 16, 32 and 64 ms, then stay at 100 ms.
    pause = std::min(pause * 2, milliseconds(100));
  }
}

// The pid leaves the registry only after reap returns, so rss_mb and kill_all_children keep seeing
// the process until then.
asio::awaitable<void> kill_and_reap(PoolState& pool, pid_t pid) {
  process::kill_hard(pid);
  co_await reap(pid);
  pool.pids.remove(pid);
}

// Any failure of the send is ignored; delivery is best effort.
void deliver(ReplySender& sender, CpuReply::Kind kind, std::string line) {
  (void)sender.send(CpuReply{kind, std::move(line)});
}

// Formats a delay for logs: 100 ms gives "100ms", 2000 ms gives "2s" and 1500 ms gives "1.5s".
std::string delay_text(milliseconds d) {
  const auto ms = d.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}s", static_cast<double>(ms) / 1000.0);
}

namespace {

using Descriptor = asio::posix::stream_descriptor;

// The fork-server parent as the control task holds it.
struct Parent {
  // -1 until spawn_parent fills it from a successful spawn.
  pid_t pid = -1;
  // The parent's stdin, where fork commands are written.
  std::unique_ptr<Descriptor> in;
  // The parent's stdout, read only through reader.
  std::unique_ptr<Descriptor> out;
  // Declared after out, so it is destroyed first while the stream it references still exists.
  std::unique_ptr<LineReader<Descriptor>> reader;
};

// Starts a fork-server parent (registered at once, so a shutdown while it
// starts kills it too).
asio::awaitable<Result<Parent>> spawn_parent(PoolState& pool, const process::Command& command) {
  // The descriptors are bound to the caller's executor, the one that later reads and writes them.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  Result<process::Spawned> spawned = co_await spawn_child(command);
  if (!spawned) co_return spawned.error().wrap("spawn fork-server parent");
  Parent p;
  p.pid = spawned->pid;
  pool.pids.add(p.pid);
  p.in = std::make_unique<Descriptor>(ex, spawned->stdin_fd);
  p.out = std::make_unique<Descriptor>(ex, spawned->stdout_fd);
  p.reader = std::make_unique<LineReader<Descriptor>>(*p.out);
  co_return std::move(p);
}

// Reads a new parent's ready line; a parent that fails it is killed.
asio::awaitable<Status> await_ready(PoolState& pool, Parent& parent) {
  // A timeout, close or read error comes back as a LineRead just like a line does. Only a line is
  // checked against the ready format; the other endings become a server_ready timed-read error.
  LineRead r = co_await parent.reader->read_line(std::chrono::steady_clock::now() + kHandshakeTimeout);
  Status ready = r.kind == LineRead::Kind::line
                     ? check_server_ready(r.line)
                     : Status(timed_read_error(TimedRead::server_ready, r.end(), r.error));
  // A parent that failed is killed and reaped here, so callers only need to drop it.
  if (!ready) co_await kill_and_reap(pool, parent.pid);
  co_return ready;
}

// One fork command and its reply.
asio::awaitable<Result<ForkReply>> fork_once(Parent& parent) {
  // async_write completes only when the whole fork command is written or an error occurs.
  auto [ec, n] = co_await asio::async_write(*parent.in, asio::buffer(kForkCommand.data(), kForkCommand.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error(ec.message()).wrap("write fork command");
  // The reply gets the same 30 s limit. A read that ends without a line becomes a fork_reply
  // error, and run_control treats that as a broken channel.
  LineRead r = co_await parent.reader->read_line(std::chrono::steady_clock::now() + kHandshakeTimeout);
  if (r.kind != LineRead::Kind::line) co_return timed_read_error(TimedRead::fork_reply, r.end(), r.error);
  co_return read_fork_reply(r.line);
}

// The control task: owns the fork-server parent, serves the slots' fork
// requests one at a time, and replaces the parent when its channel breaks.
asio::awaitable<void> run_control(std::shared_ptr<PoolState> pool, std::unique_ptr<process::Command> command,
                                  Parent parent) {
  for (;;) {
    rt::AsyncQueue<char>::Popped next = co_await pool->fork_requests->pop();
    // Any pop end other than a value, such as the queue closing after the last slot ended, kills
    // the parent and ends the task.
    if (next.end != rt::AsyncQueue<char>::PopEnd::value) {
      co_await kill_and_reap(*pool, parent.pid);
      co_return;
    }
    // Back-off for refusals restarts at 100 ms with each fork request and doubles up to 2 s.
    auto delay = kFirstBackoff;
    for (;;) {
      Result<ForkReply> reply = co_await fork_once(parent);
      if (reply) {
        // A Forked reply ends this request. The child itself arrives later through the accept loop
        // and the connected queue, not through this reply.
        if (const auto* forked = std::get_if<Forked>(&*reply)) {
          NESKO_INFO(kTarget, fmt::format("cpu: fork-server forked child pid={}", forked->pid));
          break;
        }
        // A refusal keeps the same parent and retries the same request after the delay.
        NESKO_WARN(kTarget, fmt::format("cpu: fork refused by a healthy parent ({}); retrying in {}",
                                        std::get<Refused>(*reply).text, delay_text(delay)));
        co_await rt::sleep_for(delay);
        delay = next_backoff(delay);
        continue;
      }
      // Once stopping is set, a failed channel ends the task without a respawn; the parent's pid
      // is in pool.pids, where kill_all_children reaches it.
      if (pool->stopping.load()) co_return;
      NESKO_WARN(kTarget, fmt::format("cpu: fork-server control channel failed ({}); respawning parent",
                                      reply.error().display()));
      co_await kill_and_reap(*pool, parent.pid);
      // The same fork request is served by the new parent.
      for (;;) {
        // A one-second pause comes before every attempt, so repeated spawn or readiness failures
        // retry at most about once a second.
        co_await rt::sleep_for(seconds(1));
        Result<Parent> fresh = co_await spawn_parent(*pool, *command);
        if (!fresh) {
          NESKO_WARN(kTarget, fmt::format("cpu: fork-server parent respawn failed ({}); retrying",
                                          fresh.error().display()));
          continue;
        }
        if (Status ready = co_await await_ready(*pool, *fresh); !ready) {
          NESKO_WARN(kTarget, fmt::format("cpu: fork-server parent respawn not ready ({}); retrying",
                                          ready.error().display()));
          continue;
        }
        NESKO_INFO(kTarget, fmt::format("cpu: fork-server parent respawned pid={}", fresh->pid));
        // The old parent was already killed and reaped. The replacement takes over the pid, pipes
        // and reader, and the inner loop retries the fork on it.
        parent = std::move(fresh).value();
        break;
      }
    }
  }
}

// Peer check and ready line of one accepted connection.
// Ends a connection whose handshake failed: the peer sees end of input.
struct ShutdownUnlessTaken {
  // The socket inside handshake's parameter; the guard lives in the same frame, so it cannot
  // outlive the socket.
  stream_protocol::socket& socket;
  // Set only once the socket has been handed into a ConnectedChild.
  bool taken = false;
  ~ShutdownUnlessTaken() {
    if (taken) return;
    boost::system::error_code ignored;
    socket.shutdown(stream_protocol::socket::shutdown_send, ignored);
    socket.close(ignored);
  }
};

// Checks the peer and reads its ready line, then wraps the socket, the kernel-verified pid and the
// concurrency into a ConnectedChild.
asio::awaitable<Result<std::unique_ptr<ConnectedChild>>> handshake(stream_protocol::socket socket,
                                                                   std::uint64_t child_threads) {
  ShutdownUnlessTaken guard{socket};
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // SO_PEERCRED reports the connecting process's uid and pid as the kernel recorded them,
  // independent of anything the peer sends.
  if (getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    co_return os_error(errno).wrap("read peer credentials");
  }
  // Only processes running as this worker's own user are accepted.
  if (cred.uid != getuid()) {
    co_return Error(fmt::format("rejected connection from uid {} (expected {})", cred.uid, getuid()));
  }
  LineReader<stream_protocol::socket> reader(socket);
  LineRead r = co_await reader.read_line(std::chrono::steady_clock::now() + kHandshakeTimeout);
  // A missing, late or broken ready line ends the handshake as a child_ready timed-read error.
  if (r.kind != LineRead::Kind::line) co_return timed_read_error(TimedRead::child_ready, r.end(), r.error);
  // The child writes nothing after its ready line until it gets a request,
  // so nothing is left in the reader's buffer.
  Result<ChildIdentity> id = read_child_ready(r.line, cred.pid, child_threads);
  if (!id) co_return id.error();
  // claimed_pid is present when the ready line named a pid other than the kernel's. The child is
  // still accepted, under the kernel pid.
  if (id->claimed_pid) {
    NESKO_WARN(kTarget, fmt::format("cpu: forked child claimed pid={} but kernel reports pid={}; using the "
                                    "kernel-verified value",
                                    *id->claimed_pid, id->pid));
  }
  process::ProcessHandle handle(id->pid);
  // Set after the last step that can fail, so every earlier co_return leaves the guard to close
  // the socket.
  guard.taken = true;
  co_return std::make_unique<ConnectedChild>(
      ConnectedChild{std::move(socket), id->pid, id->concurrency, std::move(handle)});
}

// One task per accepted connection, so a slow or silent peer delays only its own handshake,
// bounded by the 30 s ready timeout.
asio::awaitable<void> run_handshake(std::shared_ptr<PoolState> pool, stream_protocol::socket socket) {
  Result<std::unique_ptr<ConnectedChild>> child =
      co_await handshake(std::move(socket), pool->config.child_threads);
  if (!child) {
    // The socket was moved into handshake(), which shut it down and closed
    // it on return.
    NESKO_WARN(kTarget, fmt::format("cpu: forked child handshake failed: {}", child.error().display()));
    co_return;
  }
  std::unique_ptr<ConnectedChild> c = std::move(child).value();
  (void)pool->connected->try_push(c);  // unbounded
}

asio::awaitable<void> run_accept_loop(std::shared_ptr<PoolState> pool,
                                      std::shared_ptr<stream_protocol::acceptor> acceptor) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    // An accept error pauses 100 ms before retrying, so a persistent error does not spin the loop.
    if (ec) {
      NESKO_WARN(kTarget, fmt::format("cpu: unix accept failed: {}", ec.message()));
      co_await rt::sleep_for(milliseconds(100));
      continue;
    }
    // Handshakes run on the acceptor's executor as separate tasks, so accepting continues while
    // they wait.
    rt::spawn_task(acceptor->get_executor(), "cpu child handshake", run_handshake(pool, std::move(socket)));
  }
}

// $TMPDIR when it is set and non-empty, else /tmp.
std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

// Each path is removed only if it was recorded, and errors are ignored. The socket goes first
// because rmdir only removes an empty directory. socket_mu keeps this consistent with
// socket_path() readers.
void remove_socket_dir(PoolState& pool) {
  std::lock_guard lock(pool.socket_mu);
  if (pool.socket_path) (void)unlink(pool.socket_path->c_str());
  if (pool.socket_dir) (void)rmdir(pool.socket_dir->c_str());
}

// What start_fork_server hands to CpuPool::start: the listener, the ready parent, and the command
// kept for respawning it.
struct ForkServer {
  std::shared_ptr<stream_protocol::acceptor> acceptor;
  Parent parent;
  std::unique_ptr<process::Command> command;
};

// Directory, socket, parent, ready line: the first failure is the error.
asio::awaitable<Result<ForkServer>> start_fork_server(PoolState& pool, const asio::any_io_executor& ex) {
  // The pid and a nanosecond timestamp make the directory name distinct per process and start.
  // mkdir fails rather than reuse an existing directory.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::string dir = fmt::format("{}/nesko-cpu-{}-{}", temp_dir(), getpid(), nanos);
  if (mkdir(dir.c_str(), 0700) != 0) co_return os_error(errno).wrap("create " + dir);
  {
    std::lock_guard lock(pool.socket_mu);
    // Recorded right after creation, so remove_socket_dir cleans up even if a later step fails.
    pool.socket_dir = dir;
  }
  // mkdir's mode is reduced by the umask, so 0700 is applied again explicitly.
  if (chmod(dir.c_str(), 0700) != 0) co_return os_error(errno).wrap("chmod 0700 " + dir);

  const std::string path = dir + "/cpu.sock";
  auto acceptor = std::make_shared<stream_protocol::acceptor>(ex);
  boost::system::error_code ec;
  // A Unix socket path has a fixed room (Asio would throw past it).
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    co_return os_error(ENAMETOOLONG).wrap("bind unix listener at " + path);
  }
  acceptor->open(stream_protocol(), ec);
  if (!ec) acceptor->bind(stream_protocol::endpoint(path), ec);
  if (!ec) {
    std::lock_guard lock(pool.socket_mu);
    // Recorded as soon as bind has created the socket file, so cleanup unlinks it even if listen
    // or a later step fails.
    pool.socket_path = path;
  }
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor->non_blocking(true, ec);
  if (ec) co_return Error(ec.message()).wrap("bind unix listener at " + path);
  // The socket file is narrowed to owner-only access, inside the owner-only directory.
  if (chmod(path.c_str(), 0600) != 0) co_return os_error(errno).wrap("chmod 0600 " + path);

  // The same command serves for this parent and for every respawn in run_control.
  auto command = child_command(pool.config, path);
  Result<Parent> parent = co_await spawn_parent(pool, *command);
  if (!parent) co_return parent.error();
  if (Status ready = co_await await_ready(pool, *parent); !ready) co_return ready.error();
  co_return ForkServer{std::move(acceptor), std::move(parent).value(), std::move(command)};
}

}  // namespace

CpuPool::CpuPool(PoolConfig config, stats::Stats& stats, rt::Gate& backlog)
    : state_(std::make_shared<PoolState>(std::move(config), stats, backlog)) {}

CpuPool::~CpuPool() = default;

// Called for every cpu attempt: a plain read once the pool has started.
bool CpuPool::claim_start() {
  // A closed pool never starts: it would fork children nobody asks for.
  if (state_->requests->closed()) return false;
  // The acquire load lets calls after the first skip the exchange. exchange(true) returns false
  // for exactly one caller, and that caller is the one told to run start.
  return !state_->start_claimed.load(std::memory_order_acquire) && !state_->start_claimed.exchange(true);
}

bool CpuPool::started() const { return state_->started.load(); }

asio::awaitable<void> CpuPool::start(asio::any_io_executor ex) {
  std::shared_ptr<PoolState> pool = state_;
  const PoolConfig& c = pool->config;
  bool forked = false;
  if (!c.no_fork_server) {
    Result<ForkServer> server = co_await start_fork_server(*pool, ex);
    if (server) {
      ForkServer& s = *server;
      NESKO_INFO(kTarget, fmt::format("cpu: fork-server parent ready pid={} (children: {} x {} threads)",
                                      s.parent.pid, c.workers, std::max<std::uint64_t>(c.child_threads, 1)));
      // Holds up to 2 × workers + 4 pending fork requests, which is 12 with 4 workers. Both queues
      // are created before any task that uses them is spawned.
      pool->fork_requests = rt::AsyncQueue<char>::make(static_cast<std::size_t>(sat_add(sat_mul(2, c.workers), 4)));
      pool->connected = rt::AsyncQueue<std::unique_ptr<ConnectedChild>>::make(
          rt::AsyncQueue<std::unique_ptr<ConnectedChild>>::kUnbounded);
      rt::spawn_task(ex, "cpu control", run_control(pool, std::move(s.command), std::move(s.parent)));
      rt::spawn_task(ex, "cpu accept loop", run_accept_loop(pool, std::move(s.acceptor)));
      // Set before any slot is spawned, so an early-ending slot's decrement cannot reach zero and
      // close fork_requests while others still run.
      pool->live_forked_slots.store(c.workers);
      for (std::uint64_t i = 0; i < c.workers; ++i) rt::spawn_task(ex, "cpu slot", run_forked_slot(pool, i));
      forked = true;
    } else {
      NESKO_WARN(kTarget, fmt::format("cpu: fork-server startup failed ({}); falling back to stdio mode",
                                      server.error().display()));
      // A failed start may have left the directory and socket behind. They are removed and the
      // paths cleared, so socket_path() reports none in stdio mode.
      remove_socket_dir(*pool);
      std::lock_guard lock(pool->socket_mu);
      pool->socket_path.reset();
      pool->socket_dir.reset();
    }
  }
  // Stdio slots are the mode when the fork server is disabled by config and also when it failed to
  // start.
  if (!forked) {
    for (std::uint64_t i = 0; i < c.workers; ++i) rt::spawn_task(ex, "cpu slot", run_stdio_slot(pool, i));
  }
  // Set only after every slot task has been spawned, in either mode.
  pool->started.store(true);
}

asio::awaitable<std::optional<rt::Permit>> CpuPool::submit(CpuRequest request) {
  std::shared_ptr<PoolState> pool = state_;
  // Only an attempt that really waits counts in the backlog: a passing
  // count would pause fetching for nothing.
  if (!pool->permits.try_acquire()) {
    pool->backlog.enter();
    co_await pool->permits.acquire();
    pool->backlog.leave();
  }
  rt::Permit permit(pool->permits);
  // nullopt means the request channel refused the request, so nothing was queued for a slot.
  if (!co_await pool->requests->push(std::move(request))) co_return std::nullopt;
  co_return std::optional<rt::Permit>(std::move(permit));
}

std::uint64_t CpuPool::backlog() const { return state_->backlog.count(); }

// Sums the resident size of every registered pid, the fork-server parent included, saturating.
std::uint64_t CpuPool::rss_mb() const {
  std::uint64_t total = 0;
  for (pid_t pid : state_->pids.copy()) total = sat_add(total, nesko::rss_mb(pid));
  return total;
}

void CpuPool::kill_all_children() {
  // stopping is set before the kills, so slots that then see their connection close end as
  // stopped, and the control task does not respawn a parent.
  state_->stopping.store(true);
  for (pid_t pid : state_->pids.copy()) process::kill_hard(pid);
  remove_socket_dir(*state_);
}

// Slots that find the channel empty and closed end with Reason::shutdown, and claim_start refuses
// to start a closed pool.
void CpuPool::close() { state_->requests->close(); }

std::optional<std::string> CpuPool::socket_path() const {
  // Returns a copy taken under socket_mu, since start and cleanup set and clear the path.
  std::lock_guard lock(state_->socket_mu);
  return state_->socket_path;
}

}  // namespace nesko::cpu
