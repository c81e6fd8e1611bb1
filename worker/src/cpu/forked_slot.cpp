// A forked slot: takes a forked child from the connected-child queue and
// keeps up to c + P requests written to it, routing responses by id.
//
// One serve loop owns the child's bookkeeping. Everything it waits for (a
// line read, a write's progress, a request in the channel, a deadline)
// only wakes it; the loop then looks at what happened. All of it runs on
// the slot's strand.
#include <sys/socket.h>

#include <deque>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cli/args.h"
#include "cpu/forked_book.h"
#include "cpu/line_reader.h"
#include "cpu/state.h"
#include "rt/spawn.h"
#include "logsink/log.h"

namespace nesko::cpu {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;
using std::chrono::milliseconds;

namespace {

constexpr auto kChildWait = std::chrono::seconds(60);

// A coroutine's wake-up: notify() ends the current or next wait; wait()
// also ends at its deadline. Strand-only.
class Wake {
 public:
  explicit Wake(const asio::any_io_executor& ex) : timer_(ex) {}
  void notify() {
    pending_ = true;
    timer_.cancel();
  }
  asio::awaitable<void> wait(std::optional<SteadyClock::time_point> until) {
    if (!pending_) {
      timer_.expires_at(until.value_or(SteadyClock::time_point::max()));
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    pending_ = false;
  }

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
};

// The request being written.
struct CurrentWrite {
  std::string id;
  std::string bytes;  // the line and its "\n"
  std::size_t written = 0;
  ReplySender reply;
  std::uint64_t timeout_ms = 0;
  milliseconds budget{0};
};

// One child in service: what the loop and its helpers share.
struct Session {
  Session(stream_protocol::socket s, const asio::any_io_executor& strand)
      : socket(std::move(s)), wake(strand) {}
  stream_protocol::socket socket;
  Wake wake;
  std::deque<LineRead> inbox;  // filled by the reader
  bool write_in_flight = false;
  std::optional<std::pair<boost::system::error_code, std::size_t>> write_result;
  bool watching_requests = false;
  bool ended = false;
};

asio::awaitable<void> read_lines(std::shared_ptr<Session> s) {
  LineReader<stream_protocol::socket> reader(s->socket);
  for (;;) {
    LineRead r = co_await reader.read_line();
    if (s->ended) co_return;
    const bool last = r.kind != LineRead::Kind::line;
    s->inbox.push_back(std::move(r));
    s->wake.notify();
    if (last) co_return;
  }
}

asio::awaitable<void> watch_requests(std::shared_ptr<Session> s, std::shared_ptr<rt::AsyncQueue<CpuRequest>> requests) {
  co_await requests->wait_nonempty(std::nullopt);
  s->watching_requests = false;
  if (!s->ended) s->wake.notify();
}

// stopped: the worker killed its children (shutdown); the child is gone.
enum class Reason : std::uint8_t { connection_closed, hard_timeout, write_failure, recycle, shutdown, stopped };

std::string rid_text(const std::optional<std::string>& id) {
  return id ? fmt::format("Some({})", cli::debug_quoted(*id)) : std::string("None");
}

// Serves one child until it is given up; returns why.
asio::awaitable<Reason> serve(PoolState& pool, std::uint64_t slot, ConnectedChild& child) {
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  const pid_t pid = child.pid;
  auto s = std::make_shared<Session>(std::move(child.socket), strand);
  ForkedBook<ReplySender> book(child.concurrency, pool.config.prefetch, pool.config.max_tasks_per_child);
  StallClock stall;
  std::optional<CurrentWrite> current;
  rt::spawn_sequential_task(strand, "cpu child reader", read_lines(s));

  std::optional<Reason> reason;
  while (!reason) {
    auto now = SteadyClock::now();
    // The write's progress first, so a request is in the table before its
    // answer is looked up.
    if (s->write_result) {
      auto [ec, n] = *s->write_result;
      s->write_result.reset();
      s->write_in_flight = false;
      if (ec) {
        NESKO_WARN(kTarget, fmt::format("cpu[{}] pid={}: write failed: {}", slot, pid, ec.message()));
        reason = Reason::write_failure;
        break;
      }
      if (n == 0) {
        NESKO_WARN(kTarget, fmt::format("cpu[{}] pid={}: write returned 0 bytes, treating as closed", slot, pid));
        reason = Reason::write_failure;
        break;
      }
      current->written += n;
      if (current->written == current->bytes.size()) {
        book.written(std::move(current->id), std::move(current->reply), current->timeout_ms, now);
        pool.stats.inflight_cpu.fetch_add(1);
        current.reset();
      }
    }

    // Lines from the child.
    while (!reason && !s->inbox.empty()) {
      LineRead r = std::move(s->inbox.front());
      s->inbox.pop_front();
      if (r.kind != LineRead::Kind::line) {
        if (pool.stopping.load()) {
          reason = Reason::stopped;
          break;
        }
        NESKO_WARN(kTarget, fmt::format("cpu[{}] pid={}: child connection closed ({} in flight -> WorkerLost)", slot,
                                        pid, book.size()));
        reason = Reason::connection_closed;
        break;
      }
      std::optional<std::string> id = response_id(r.line);
      if (id && current && s->write_in_flight && *id == current->id) {
        // The answer to the line being written: the child has it all, but
        // the write's completion, run on another thread, has not reached
        // this strand yet. The line waits for it.
        s->inbox.push_front(std::move(r));
        break;
      }
      std::optional<ReplySender> reply = id ? book.answered(*id, now) : std::nullopt;
      if (!reply) {
        NESKO_WARN(kTarget, fmt::format("cpu[{}] pid={}: response with unknown or missing id (rid={} len={})", slot,
                                        pid, rid_text(id), r.line.size()));
        continue;
      }
      pool.stats.inflight_cpu.fetch_sub(1);
      deliver(*reply, CpuReply::Kind::response, std::move(r.line));
      if (book.recycle_due()) {
        NESKO_INFO(kTarget, fmt::format("cpu[{}] pid={}: recycled after {} tasks (--cpu-max-tasks-per-child {})",
                                        slot, pid, book.completed(), pool.config.max_tasks_per_child));
        reason = Reason::recycle;
      }
    }
    if (reason) break;

    // Hard limits and the write stall clock.
    if (auto d = book.earliest_deadline(); d && *d <= now) {
      NESKO_WARN(kTarget, fmt::format("cpu[{}] pid={}: hard timeout with {} in flight; SIGKILL + replacement fork",
                                      slot, pid, book.size()));
      reason = Reason::hard_timeout;
      break;
    }
    stall.update(current.has_value(), book.any_armed(), current ? current->budget : milliseconds(0), now);
    if (auto e = stall.expires_at(); e && *e <= now) {
      NESKO_WARN(kTarget, fmt::format("cpu[{}] pid={}: write stalled past budget with nothing else in flight ({} in "
                                      "flight); SIGKILL + replacement fork",
                                      slot, pid, book.size()));
      reason = Reason::write_failure;
      break;
    }

    // A new request, when there is room for one.
    if (!current && book.accepts()) {
      if (std::optional<CpuRequest> req = pool.requests->try_pop()) {
        current.emplace();
        current->id = std::move(req->id);
        current->bytes = std::move(req->line);
        current->bytes.push_back('\n');
        current->reply = std::move(req->reply);
        current->timeout_ms = req->timeout_ms;
        current->budget = write_budget(req->timeout_ms);
        stall.update(true, book.any_armed(), current->budget, now);
      } else if (pool.requests->closed()) {
        reason = Reason::shutdown;
        break;
      } else if (!s->watching_requests) {
        s->watching_requests = true;
        rt::spawn_sequential_task(strand, "cpu request watch", watch_requests(s, pool.requests));
      }
    }
    if (current && !s->write_in_flight) {
      s->write_in_flight = true;
      s->socket.async_write_some(
          asio::buffer(current->bytes.data() + current->written, current->bytes.size() - current->written),
          asio::bind_executor(strand, [s](boost::system::error_code ec, std::size_t n) {
            s->write_result.emplace(ec, n);
            s->wake.notify();
          }));
    }

    std::optional<SteadyClock::time_point> next = book.earliest_deadline();
    if (auto e = stall.expires_at(); e && (!next || *e < *next)) next = e;
    co_await s->wake.wait(next);
  }

  // Give the child up.
  const auto now = SteadyClock::now();
  if (*reason != Reason::connection_closed && *reason != Reason::stopped) child.handle.kill_hard();
  if (current) deliver(current->reply, CpuReply::Kind::child_died);
  for (auto& [reply, loss] : book.give_up(*reason == Reason::hard_timeout, now)) {
    deliver(reply, loss == Loss::hard_timeout ? CpuReply::Kind::hard_timeout : CpuReply::Kind::child_died);
    pool.stats.inflight_cpu.fetch_sub(1);
  }
  pool.pids.remove(pid);
  s->ended = true;
  boost::system::error_code ignored;
  s->socket.shutdown(stream_protocol::socket::shutdown_send, ignored);
  s->socket.close(ignored);
  co_return *reason;
}

// Asks for a fork and takes the next connected child; nothing when the
// pool's queues are closed.
asio::awaitable<std::unique_ptr<ConnectedChild>> acquire(PoolState& pool, std::uint64_t slot) {
  for (;;) {
    if (!co_await pool.fork_requests->push('f')) co_return nullptr;
    auto got = co_await pool.connected->pop(SteadyClock::now() + kChildWait);
    using End = rt::AsyncQueue<std::unique_ptr<ConnectedChild>>::PopEnd;
    if (got.end == End::value) co_return std::move(*got.value);
    if (got.end == End::closed) co_return nullptr;
    NESKO_WARN(kTarget, fmt::format("cpu[{}]: no forked child connected within 60s; re-requesting", slot));
  }
}

}  // namespace

asio::awaitable<void> run_forked_slot(std::shared_ptr<PoolState> pool, std::uint64_t slot) {
  milliseconds delay = kFirstBackoff;
  for (;;) {
    std::unique_ptr<ConnectedChild> child = co_await acquire(*pool, slot);
    if (!child) break;
    NESKO_INFO(kTarget,
               fmt::format("cpu[{}]: fork child serving pid={} concurrency={}", slot, child->pid, child->concurrency));
    pool->pids.add(child->pid);
    const Reason reason = co_await serve(*pool, slot, *child);
    if (reason == Reason::shutdown || reason == Reason::stopped) break;
    if (reason == Reason::recycle) {
      delay = kFirstBackoff;
      continue;
    }
    co_await rt::sleep_for(delay);
    delay = next_backoff(delay);
  }
  // The last slot to end stops the control task.
  if (pool->live_forked_slots.fetch_sub(1) == 1) pool->fork_requests->close();
}

}  // namespace nesko::cpu
