// The Asio side of a Connection: dialling (TCP, TLS, Unix socket), AUTH and
// SELECT, a writer and a reader coroutine per live connection, and one
// deadline coroutine. Everything here runs on the connection's strand; the
// protocol decisions are Multiplexer's.
#include "redis/connection.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <tuple>

#include "redis/errors.h"
#include "redis/handshake.h"
#include "redis/protocol.h"
#include "redis/sentinel.h"
#include "redis/tcp_options.h"

namespace nesko::redis {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

namespace {

// Every await yields its error_code in a tuple rather than throwing, so each caller checks the
// code itself.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The size of each Session's `in` buffer: one read hands the multiplexer at most this many bytes.
constexpr std::size_t kReadBufferSize = 16 * 1024;
// A sentinel that does not answer within this is passed over for the next.
constexpr milliseconds kSentinelTimeout{1000};
// Through sentinels, a failed dial is tried again after this while the
// connect time-out lasts: during a failover the sentinels name no primary,
// or one that is still a replica, for a moment.
constexpr milliseconds kSentinelRetryDelay{250};

// Whether a reply (or a pipeline's replies) refuses a write as a replica
// does (READONLY), or as a primary cut off from its replicas does when the
// server sets min-replicas-to-write (NOREPLICAS): a failover is under way.
bool says_not_primary(const Reply& reply) {
  // An error reply whose code is READONLY or NOREPLICAS.
  const auto refused = [](const Reply& r) {
    return r.is_error() && (r.error_code() == "READONLY" || r.error_code() == "NOREPLICAS");
  };
  if (refused(reply)) return true;
  // For a pipeline's array reply one refused element is enough, e.g. [OK, READONLY error] counts.
  return reply.is_array() && std::any_of(reply.elements().begin(), reply.elements().end(), refused);
}

// End of stream and TLS truncation get fixed texts; any other message has its first ASCII capital
// lowered so it reads inside a longer error.
std::string describe(const error_code& ec) {
  if (ec == asio::error::eof) return "connection closed by the server";
  if (ec == asio::ssl::error::stream_truncated) {
    return "connection closed by the server (TLS stream truncated)";
  }
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

Error connection_error(std::string text) { return Error(std::move(text), codes::connection); }
Error closed_error() { return Error("redis connection closed", codes::closed); }

// Completion for every co_spawn here: an exception escaping a connection coroutine ends the
// process.
void on_coroutine_end(std::exception_ptr e) {
  if (e) fatal_exception("redis connection coroutine", e);
}

// Used by the TLS handshake to choose between SNI with host-name checks and IP-address checks.
bool is_ip_address(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

using Strand = asio::strand<asio::any_io_executor>;

// One dialled connection: its socket, its writer's wake-up timer and the
// connect time-out. A new one is made for every dial.
struct Session {
  // Every I/O object is bound to the connection's strand, so their handlers never run in parallel
  // with the Impl.
  explicit Session(const Strand& strand)
      : resolver(strand), wake(strand), connect_timer(strand), in(kReadBufferSize) {}

  tcp::resolver resolver;
  // dial emplaces one of the three sockets by transport; read_some and write_all try tls, then
  // plain, then local.
  std::optional<tcp::socket> plain;
  std::optional<asio::ssl::stream<tcp::socket>> tls;
  std::optional<asio::local::stream_protocol::socket> local;
  asio::steady_timer wake;           // wakes the idle writer
  asio::steady_timer connect_timer;  // aborts a dial that takes too long
  // lose acts only when life.end() returns true, so a session is torn down and its requests failed
  // once even when reader, writer and deadline loop all notice the loss.
  SessionLife life;
  // True only while write_loop waits on `wake`; on_submit cancels the timer only then.
  bool writer_idle = false;
  std::string out;  // the write in progress
  std::vector<char> in;

  // Ends every socket operation in progress; the caller moves `life` first.
  void close_socket() {
    // For TLS only the underlying TCP socket is closed; no TLS shutdown is sent.
    error_code ignored;
    resolver.cancel();
    if (tls) tls->next_layer().close(ignored);
    if (plain) plain->close(ignored);
    if (local) local->close(ignored);
    connect_timer.cancel();
    wake.cancel();
  }

  // Reads into the whole `in` buffer; the byte count in the tuple says how much of it is valid.
  asio::awaitable<std::tuple<error_code, std::size_t>> read_some() {
    auto buffer = asio::buffer(in);
    if (tls) co_return co_await tls->async_read_some(buffer, use_tuple);
    if (plain) co_return co_await plain->async_read_some(buffer, use_tuple);
    co_return co_await local->async_read_some(buffer, use_tuple);
  }

  // async_write completes only when every byte is written or an error ends it.
  asio::awaitable<std::tuple<error_code, std::size_t>> write_all(std::string_view bytes) {
    auto buffer = asio::buffer(bytes.data(), bytes.size());
    if (tls) co_return co_await asio::async_write(*tls, buffer, use_tuple);
    if (plain) co_return co_await asio::async_write(*plain, buffer, use_tuple);
    co_return co_await asio::async_write(*local, buffer, use_tuple);
  }
};

}  // namespace

// Shared with every posted lambda and coroutine through shared_from_this, so it outlives the
// Connection object while work is pending.
class Connection::Impl : public std::enable_shared_from_this<Impl> {
 public:
  using SingleHandler = asio::any_completion_handler<void(Result<Reply>)>;
  using ManyHandler = asio::any_completion_handler<void(Result<std::vector<Reply>>)>;

  // Who waits for a request: a command or a pipeline caller. Handlers are
  // only ever move-constructed (README: toolchain traps).
  struct Waiter {
    // A single-command waiter: its handler takes one Reply.
    Waiter(asio::any_io_executor executor, SingleHandler handler)
        : executor(std::move(executor)), single(std::in_place, std::move(handler)) {}
    // A pipeline waiter; one_command_pipeline marks a pipeline of one command, whose single reply
    // comes back unwrapped.
    Waiter(asio::any_io_executor executor, ManyHandler handler, bool one_command_pipeline)
        : executor(std::move(executor)),
          many(std::in_place, std::move(handler)),
          one_command_pipeline(one_command_pipeline) {}
    Waiter(Waiter&&) = default;
    Waiter& operator=(Waiter&&) = delete;

    asio::any_io_executor executor;  // where the caller resumes
    std::optional<SingleHandler> single;
    std::optional<ManyHandler> many;
    bool one_command_pipeline = false;
  };

  Impl(asio::any_io_executor executor, Endpoint endpoint, Config config)
      : endpoint_(std::move(endpoint)),
        config_(config),
        strand_(asio::make_strand(std::move(executor))),
        mux_(config.read_limits, config.response_timeout),
        retry_timer_(strand_),
        deadline_timer_(strand_) {
    if (endpoint_.sentinel) {
      roster_ = config_.sentinel_roster ? config_.sentinel_roster
                                        : std::make_shared<SentinelRoster>(endpoint_.sentinel->nodes);
    }
  }

  const Endpoint endpoint_;

  // Relaxed loads: these values are readings for metrics and readiness and order no other memory.
  bool up() const { return up_.load(std::memory_order_relaxed); }
  std::uint64_t sessions_opened() const { return sessions_opened_.load(std::memory_order_relaxed); }
  std::optional<Clock::time_point> last_heard() const {
    const Clock::rep ns = last_heard_ns_.load(std::memory_order_relaxed);
    // Zero is kept for "never heard", so no real reading is taken for it.
    if (ns == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(ns));
  }
  const Config config_;

  // Where a caller resumes: its handler's executor, else the I/O executor.
  template <class Handler>
  asio::any_io_executor caller_executor(const Handler& handler) const {
    // Falls back to the strand's inner executor, so a handler with no executor of its own resumes
    // off the strand.
    return asio::get_associated_executor(handler, strand_.get_inner_executor());
  }

  // Any thread. `bytes` must stay valid until the waiter is answered.
  void submit(Waiter waiter, std::string_view bytes, std::uint32_t count, milliseconds timeout) {
    // Runs inline when already on the strand, otherwise queued there. Only the view is captured,
    // so the caller's Command or Pipeline must outlive the request.
    asio::dispatch(strand_, [self = shared_from_this(), waiter = std::move(waiter), bytes, count,
                             timeout]() mutable {
      self->on_submit(std::move(waiter), bytes, count, timeout);
    });
  }

  // Any thread: answers a waiter without touching the connection.
  void reject(Waiter waiter, Result<Reply> result) {
    // Used for empty requests: the answer still goes through the strand and post_answer, so it is
    // never delivered inside the caller's own call.
    asio::dispatch(strand_, [self = shared_from_this(), waiter = std::move(waiter),
                             result = std::move(result)]() mutable {
      self->answer(std::move(waiter), std::move(result));
    });
  }

  void close() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->on_close(); });
  }

  void leave_unless(SentinelAddress primary) {
    asio::dispatch(strand_, [self = shared_from_this(), primary = std::move(primary)] {
      // Acts only through sentinels with a live session on a different primary; lose fails what is
      // queued and the next request asks the sentinels again.
      if (!self->roster_ || !self->session_ || self->session_primary_ == primary) return;
      self->lose(self->session_, connection_error("the sentinels named another primary (" +
                                                  format_address(primary) + "): dialling it"));
    });
  }

 private:
  enum class State { idle, connecting, connected };

  // ----- requests and answers (strand) -----

  void on_submit(Waiter waiter, std::string_view bytes, std::uint32_t count, milliseconds timeout) {
    // After close every new request fails at once with the closed error.
    if (closed_) {
      answer(std::move(waiter), closed_error());
      return;
    }
    // The waiter is stored first so the multiplexer carries only its tag; watch_deadlines then
    // pulls the timer forward if this timeout is the earliest.
    mux_.submit(store(std::move(waiter)), bytes, count, Clock::now(), timeout);
    watch_deadlines();
    // Idle dials; while connecting the request waits, as the writer takes unwritten bytes once
    // started; when connected an idle writer is woken by cancelling its timer.
    switch (state_) {
      case State::idle: start_session(); break;
      case State::connecting: break;
      case State::connected:
        if (session_->writer_idle) {
          session_->writer_idle = false;
          session_->wake.cancel();
        }
        break;
    }
  }

  // Freed slots are reused so tags stay small, e.g. with three slots and slot 1 freed the next
  // waiter gets tag 1.
  std::uint64_t store(Waiter waiter) {
    if (free_waiters_.empty()) {
      waiters_.emplace_back(std::in_place, std::move(waiter));
      return waiters_.size() - 1;
    }
    auto tag = free_waiters_.back();
    free_waiters_.pop_back();
    waiters_[tag].emplace(std::move(waiter));
    return tag;
  }

  Waiter take(std::uint64_t tag) {
    // A tag the multiplexer never issued, or one already answered, ends the process.
    if (tag >= waiters_.size() || !waiters_[tag]) {
      fatal("redis::Connection: completion for an unknown request");
    }
    // The slot is emptied and its tag freed before the answer is posted.
    Waiter waiter = std::move(*waiters_[tag]);
    waiters_[tag].reset();
    free_waiters_.push_back(tag);
    return waiter;
  }

  // Moves every finished request out of the multiplexer, answers each one, then reuses done_'s
  // storage.
  void deliver() {
    mux_.take_completions(done_);
    bool not_primary = false;
    for (auto& c : done_) {
      // Only meaningful through sentinels; without a roster a READONLY reply is just passed to its
      // caller.
      if (roster_ && c.result.ok() && says_not_primary(*c.result)) not_primary = true;
      answer(take(c.tag), std::move(c.result));
    }
    done_.clear();
    // A primary demoted by a failover refuses every write: ask the
    // sentinels for the new one now instead of failing writes until the
    // connection happens to drop.
    if (not_primary && session_) {
      lose(session_, connection_error("redis refused a write as no primary (a failover): asking the sentinels"));
    }
  }

  // Answers are always queued, never run inline: a caller resumed here could
  // submit again while the multiplexer is mid-update. Deferred: the caller
  // continues on this thread rather than waking another.
  template <class Handler, class Value>
  static void post_answer(const asio::any_io_executor& executor, Handler handler, Value value) {
    // The handler and value are moved into the posted function, and only there invoked.
    asio::defer(executor, [handler = std::move(handler), value = std::move(value)]() mutable {
      std::move(handler)(std::move(value));
    });
  }

  void answer(Waiter waiter, Result<Reply> result) {
    if (waiter.single) {
      // For a single command a Redis error reply becomes an error result; inside a pipeline error
      // replies stay as elements.
      if (result.ok() && result->is_error()) result = result->to_error();
      post_answer(waiter.executor, std::move(*waiter.single), std::move(result));
      return;
    }
    if (!waiter.many) fatal("redis::Connection: a request without a waiter");
    Result<std::vector<Reply>> replies = std::vector<Reply>();
    if (!result.ok()) {
      // A connection or timeout failure fails the whole pipeline.
      replies = std::move(result).error();
    } else if (waiter.one_command_pipeline) {
      // A one-command pipeline's reply is not an array, so it is wrapped into a list of one.
      replies->push_back(std::move(*result));
    } else {
      // Otherwise the multiplexer's combined reply is an array holding one element per command.
      replies = std::move(result->elements());
    }
    post_answer(waiter.executor, std::move(*waiter.many), std::move(replies));
  }

  // ----- time-outs (strand) -----

  void watch_deadlines() {
    // The first request only starts the loop, which arms the timer itself.
    if (!deadline_loop_started_) {
      deadline_loop_started_ = true;
      asio::co_spawn(strand_, deadline_loop(shared_from_this()), on_coroutine_end);
      return;
    }
    // Only an earlier deadline re-arms: expires_at cancels the pending wait, the loop wakes with
    // an ignored abort error and reads the earliest deadline again.
    if (mux_.earliest_deadline() < armed_) {
      armed_ = mux_.earliest_deadline();
      deadline_timer_.expires_at(armed_);  // wakes the loop, which re-arms
    }
  }

  // Coroutines hold the Impl alive through an unnamed parameter.
  asio::awaitable<void> deadline_loop(std::shared_ptr<Impl> /*keep_alive*/) {
    // Each pass expires what is due, checks for a stall and delivers; when nothing is pending
    // armed_ is whatever earliest_deadline returns.
    while (!closed_) {
      armed_ = mux_.earliest_deadline();
      deadline_timer_.expires_at(armed_);
      co_await deadline_timer_.async_wait(use_tuple);
      if (closed_) break;
      const Clock::time_point now = Clock::now();
      // Requests past their deadline are completed as failures by the multiplexer and answered by
      // deliver below.
      mux_.expire(now);
      // A server that keeps the connection but never answers: dial again
      // rather than time out every command from now on.
      if (session_ && mux_.stalled(now)) {
        lose(session_, connection_error("redis connection stalled: no reply within two response time-outs"));
      }
      deliver();
    }
  }

  // ----- connection lifecycle (strand) -----

  void start_session() {
    // connecting_ is kept so on_close can abort the dial in progress.
    state_ = State::connecting;
    connecting_ = std::make_shared<Session>(strand_);
    asio::co_spawn(strand_, run_session(shared_from_this(), connecting_), on_coroutine_end);
  }

  asio::awaitable<void> run_session(std::shared_ptr<Impl> self, std::shared_ptr<Session> s) {
    // One deadline covers every attempt through the sentinels, retries included.
    const Clock::time_point deadline = Clock::now() + config_.connect_timeout;
    Status opened = co_await open(s, deadline);
    // Retries only through sentinels, not when they all said the master name is unknown, and only
    // with time for the pause, e.g. connect timeout 1000 ms: a failure at 600 ms retries (850 <
    // 1000), one at 800 ms gives up.
    while (!opened && !closed_ && roster_ && !is_unknown_master(opened.error()) &&
           Clock::now() + kSentinelRetryDelay < deadline) {
      // The failed attempt's sockets and timer are ended before the pause, so nothing from it
      // fires later.
      s->life.end();
      s->close_socket();
      retry_timer_.expires_after(kSentinelRetryDelay);
      co_await retry_timer_.async_wait(use_tuple);
      if (closed_) break;
      // Each attempt gets a fresh Session, and connecting_ follows it so on_close reaches the
      // current one.
      s = std::make_shared<Session>(strand_);
      connecting_ = s;
      opened = co_await open(s, deadline);
    }
    connecting_.reset();
    // Everything queued fails with the dial's own error, or the closed error if close came during
    // the dial.
    if (closed_ || !opened) {
      s->life.end();
      s->close_socket();
      state_ = State::idle;
      mux_.fail_all(closed_ ? closed_error() : opened.error());
      deliver();
      co_return;
    }
    state_ = State::connected;
    session_ = s;
    up_.store(true, std::memory_order_relaxed);
    sessions_opened_.fetch_add(1, std::memory_order_relaxed);
    // The writer runs as its own coroutine; the reader runs in this one, which keeps the Impl
    // alive through `self`.
    asio::co_spawn(strand_, write_loop(self, s), on_coroutine_end);
    co_await read_loop(s);
  }

  // The connection is gone: everything queued fails with `error`, and the
  // next request dials again.
  void lose(std::shared_ptr<Session> s, const Error& error) {
    // A second loss report for the same session is ignored.
    if (!s->life.end()) return;
    s->close_socket();
    // A session already replaced leaves the current state alone, yet queued requests still fail
    // below.
    if (session_ == s) {
      session_.reset();
      state_ = State::idle;
      up_.store(false, std::memory_order_relaxed);
    }
    mux_.fail_all(error);
    deliver();
  }

  void on_close() {
    // Closing twice does nothing; the flag also stops the deadline loop and any dial retry.
    if (closed_) return;
    closed_ = true;
    deadline_timer_.cancel();
    retry_timer_.cancel();
    if (probe_) {  // a sentinel being asked
      probe_->life.end();
      probe_->close_socket();
    }
    if (connecting_) {  // run_session fails what waits
      connecting_->life.end();
      connecting_->close_socket();
    }
    // lose fails requests on a live session; the next fail_all covers what was queued with none
    // live.
    if (session_) lose(session_, closed_error());
    mux_.fail_all(closed_error());
    deliver();
  }

  asio::awaitable<void> write_loop(std::shared_ptr<Impl> /*keep_alive*/, std::shared_ptr<Session> s) {
    for (;;) {
      // The wake timer is set to never expire, so only a cancel from on_submit or close_socket
      // resumes the writer.
      while (s->life.alive() && !mux_.has_unwritten()) {
        s->writer_idle = true;
        s->wake.expires_at(asio::steady_timer::time_point::max());
        co_await s->wake.async_wait(use_tuple);
        s->writer_idle = false;
      }
      if (!s->life.alive()) co_return;
      // All unwritten bytes go out in one write, so requests queued meanwhile share it.
      s->out.clear();
      mux_.take_unwritten(s->out);
      auto [ec, n] = co_await s->write_all(s->out);
      // The session may have been lost during the write; its error would then be stale and is
      // dropped.
      if (!s->life.alive()) co_return;
      if (ec) {
        lose(s, connection_error(describe(ec)).wrap("redis connection lost"));
        co_return;
      }
    }
  }

  asio::awaitable<void> read_loop(std::shared_ptr<Session> s) {
    for (;;) {
      auto [ec, n] = co_await s->read_some();
      if (!s->life.alive()) co_return;
      if (ec) {
        lose(s, connection_error(describe(ec)).wrap("redis connection lost"));
        co_return;
      }
      // Stamped on every read that returned data, before parsing, so a partial reply also counts
      // as heard.
      last_heard_ns_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      Status fed = mux_.feed(std::string_view(s->in.data(), n));
      // Replies parsed before a protocol error are answered before the connection drops.
      deliver();  // replies before a protocol error are good
      if (!fed) {
        lose(s, fed.error().wrap("redis connection dropped"));
        co_return;
      }
    }
  }

  // ----- dialling (strand) -----

  asio::awaitable<Status> open(std::shared_ptr<Session> s, Clock::time_point deadline) {
    // Through sentinels the primary is looked up first; otherwise the configured endpoint is
    // dialled directly.
    if (roster_) co_return co_await open_through_sentinels(std::move(s), deadline);
    Handshake handshake(endpoint_);
    co_return co_await open_at(std::move(s), endpoint_, handshake, deadline);
  }

  // Asks the sentinels for the primary, then dials it and checks its role.
  asio::awaitable<Status> open_through_sentinels(std::shared_ptr<Session> s, Clock::time_point deadline) {
    Result<SentinelAddress> primary = co_await ask_sentinels(deadline);
    if (closed_) co_return closed_error();
    if (!primary) co_return std::move(primary).error();
    // The roster is told the named primary before the dial and again once its role check passes.
    roster_->named(*primary);
    const Endpoint target = primary_endpoint(endpoint_, *primary);
    Handshake handshake(target, role_query());
    Status st = co_await open_at(s, target, handshake, deadline);
    // A node that accepts the connection but reports a role other than primary fails the attempt.
    if (st.ok()) st = require_primary_role(handshake.query_reply());
    if (!st.ok()) co_return std::move(st).error().wrap("redis primary " + format_address(*primary));
    // Remembered so leave_unless can tell whether the sentinels now name somewhere else.
    session_primary_ = *primary;
    roster_->connected(*primary);
    co_return st;
  }

  // The sentinels in the roster's order, each on a connection of its own
  // under kSentinelTimeout, until one names the primary.
  asio::awaitable<Result<SentinelAddress>> ask_sentinels(Clock::time_point deadline) {
    const Sentinels& sentinels = *endpoint_.sentinel;
    std::string failures;
    bool all_unknown = true;
    for (const SentinelAddress& node : roster_->order()) {
      auto probe = std::make_shared<Session>(strand_);
      probe_ = probe;
      // Each sentinel gets at most kSentinelTimeout, cut to what remains of the overall deadline,
      // e.g. 300 ms left gives 300 ms.
      const Clock::time_point limit = std::min(deadline, Clock::now() + kSentinelTimeout);
      probe->connect_timer.expires_at(limit);
      // The handler holds the probe alive and closes its socket only if the timer fired before the
      // session ended, making pending operations fail.
      probe->connect_timer.async_wait([probe](error_code ec) {
        if (!ec && probe->life.connect_timer_fired()) probe->close_socket();
      });
      const Endpoint target = sentinel_endpoint(endpoint_, node);
      Handshake handshake(target, primary_query(sentinels));
      Status st = co_await dial(*probe, target);
      if (st.ok()) st = co_await hello(*probe, handshake);
      // Read before end(), which would leave the timed-out phase behind.
      const bool timed_out = probe->life.phase() == SessionLife::Phase::timed_out;
      probe->life.end();
      probe->close_socket();
      probe_.reset();
      if (closed_) co_return closed_error();
      // A timed-out probe reports this instead of the socket error its closing caused.
      Result<SentinelAddress> primary = connection_error("no answer in time");
      if (!timed_out) {
        primary = st.ok() ? primary_from_reply(handshake.query_reply(), sentinels.master_name)
                          : Result<SentinelAddress>(std::move(st).error());
      }
      if (primary) {
        roster_->answered(node);
        co_return primary;
      }
      // The result carries unknown_master only when every sentinel asked said so; run_session then
      // stops retrying. With no sentinel in the roster's order it stays true.
      all_unknown = all_unknown && is_unknown_master(primary.error());
      if (!failures.empty()) failures += "; ";
      failures += "sentinel " + format_address(node) + ": " + primary.error().display();
    }
    std::string why = "no sentinel named the primary of \"";
    why += sentinels.master_name;
    why += "\" (";
    why += failures;
    why += ')';
    co_return Error(std::move(why), all_unknown ? codes::unknown_master : codes::connection);
  }

  // Dial, TLS, AUTH, SELECT and any query of the handshake, until `deadline`.
  asio::awaitable<Status> open_at(std::shared_ptr<Session> s, const Endpoint& target, Handshake& handshake,
                                  Clock::time_point deadline) {
    // The timer closes the socket at the deadline so that dial or hello fails instead of hanging.
    s->connect_timer.expires_at(deadline);
    s->connect_timer.async_wait([s](error_code ec) {
      if (!ec && s->life.connect_timer_fired()) s->close_socket();
    });
    Status st = co_await dial(*s, target);
    if (st.ok()) st = co_await hello(*s, handshake);
    s->connect_timer.cancel();
    // A timeout is reported as such, not as the error the closed socket produced.
    if (s->life.phase() == SessionLife::Phase::timed_out) {
      co_return connection_error("redis connect timed out after " +
                                 format_duration(config_.connect_timeout));
    }
    // Ended from outside, by on_close or lose, during the dial.
    if (s->life.aborted()) co_return closed_error();
    if (!st.ok()) {
      // A failed attempt ends its life here; callers still close its sockets.
      s->life.end();
      co_return st;
    }
    s->life.opened();
    co_return st;
  }

  asio::awaitable<Status> dial(Session& s, const Endpoint& target) {
    if (target.transport == Endpoint::Transport::unix_socket) {
      s.local.emplace(strand_);
      asio::local::stream_protocol::endpoint where;
      // The endpoint constructor throws when the path does not fit a socket address.
      try {
        where = asio::local::stream_protocol::endpoint(target.socket_path);
      } catch (const std::exception&) {
        co_return connection_error("unix socket path is too long");
      }
      auto [ec] = co_await s.local->async_connect(where, use_tuple);
      if (ec) co_return connection_error(describe(ec));
      co_return Status();
    }

    // The port is passed as a service string; each resolve result is tried in turn by
    // async_connect.
    auto [rec, results] = co_await s.resolver.async_resolve(
        target.host, std::to_string(target.port), use_tuple);
    // Checked after every await: a close during the wait must win over the operation's own result.
    if (s.life.aborted()) co_return closed_error();
    if (rec) co_return connection_error("cannot resolve " + target.host + ": " + describe(rec));

    tcp::socket* socket = nullptr;
    if (target.transport == Endpoint::Transport::tls) {
      // The TLS context is built once per connection and shared by every TLS dial.
      auto ctx = tls_context();
      if (!ctx) co_return std::move(ctx).error();
      // The TCP connect runs on the stream's lower layer; the TLS handshake follows once it
      // succeeds.
      s.tls.emplace(strand_, **ctx);
      socket = &s.tls->next_layer();
    } else {
      s.plain.emplace(strand_);
      socket = &*s.plain;
    }
    auto [cec, peer] = co_await asio::async_connect(*socket, results, use_tuple);
    if (s.life.aborted()) co_return closed_error();
    if (cec) co_return connection_error(describe(cec));
    tune_tcp(*socket, config_.response_timeout);
    if (s.tls) co_return co_await tls_handshake(s, target);
    co_return Status();
  }

  // A failure is returned uncached, so the next dial tries to build the context again.
  Result<std::shared_ptr<asio::ssl::context>> tls_context() {
    if (tls_context_) return tls_context_;
    try {
      auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
      // Protocol versions below TLS 1.2 are refused.
      SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
      error_code ec;
      if (endpoint_.tls_verify) {
        ctx->set_verify_mode(asio::ssl::verify_peer, ec);
        if (!endpoint_.tls_ca_file.empty()) {
          ctx->load_verify_file(endpoint_.tls_ca_file, ec);
          if (ec) {
            return connection_error("cannot load TLS CA file " + endpoint_.tls_ca_file + ": " +
                                    describe(ec));
          }
        } else {
          // Without a CA file the system's trust store is used.
          ctx->set_default_verify_paths(ec);
          if (ec) return connection_error("cannot load the system's TLS trust store: " + describe(ec));
        }
      } else {
        // Verification off: any server certificate is accepted.
        ctx->set_verify_mode(asio::ssl::verify_none, ec);
      }
      if (!endpoint_.tls_cert_file.empty()) {
        // An encrypted key fails to load instead of OpenSSL asking for its
        // passphrase on the terminal from a runtime thread.
        ctx->set_password_callback(
            [](std::size_t, asio::ssl::context::password_purpose) { return std::string(); }, ec);
        ctx->use_certificate_chain_file(endpoint_.tls_cert_file, ec);
        if (ec) {
          return connection_error("cannot load TLS client certificate " + endpoint_.tls_cert_file +
                                  ": " + describe(ec));
        }
        // The key file is loaded as PEM; a failure here is reported apart from the certificate's.
        ctx->use_private_key_file(endpoint_.tls_key_file, asio::ssl::context::pem, ec);
        if (ec) {
          return connection_error("cannot load TLS client key " + endpoint_.tls_key_file + ": " +
                                  describe(ec));
        }
      }
      tls_context_ = ctx;
      return ctx;
    } catch (const std::exception& ex) {
      return connection_error(std::string("cannot create a TLS context: ") + ex.what());
    }
  }

  asio::awaitable<Status> tls_handshake(Session& s, const Endpoint& target) {
    SSL* ssl = s.tls->native_handle();
    const std::string& host = target.host;
    const bool ip = is_ip_address(host);
    // SNI is sent for host names only; an IP literal is not sent.
    if (!ip) SSL_set_tlsext_host_name(ssl, const_cast<char*>(host.c_str()));
    if (endpoint_.tls_verify) {
      // With verification on, the certificate must match the host name or, for an IP literal, the
      // address.
      int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str())
                  : SSL_set1_host(ssl, host.c_str());
      if (ok != 1) co_return connection_error("cannot set the TLS host name to verify");
    }
    auto [ec] = co_await s.tls->async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (s.life.aborted()) co_return closed_error();
    if (ec) {
      std::string why = describe(ec);
      // A failed certificate check yields a clearer reason than the handshake's own error text.
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        why = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
      }
      co_return connection_error("TLS handshake failed: " + why);
    }
    co_return Status();
  }

  // AUTH, SELECT and the handshake's query, before any caller's command.
  asio::awaitable<Status> hello(Session& s, Handshake& handshake) {
    // With nothing to authenticate, select or query, no bytes are exchanged.
    if (!handshake.needed()) co_return Status();
    auto [wec, written] = co_await s.write_all(handshake.request());
    if (s.life.aborted()) co_return closed_error();
    if (wec) co_return connection_error(describe(wec));
    for (;;) {
      auto [rec, n] = co_await s.read_some();
      if (s.life.aborted()) co_return closed_error();
      if (rec) co_return connection_error(describe(rec));
      // The reply may arrive over several reads; feed reports true once every expected reply is
      // in.
      Result<bool> done = handshake.feed(std::string_view(s.in.data(), n));
      if (!done) co_return std::move(done).error();
      if (*done) co_return Status();
    }
  }

  Strand strand_;
  Multiplexer mux_;
  State state_ = State::idle;
  // Read from any thread (metrics, readiness); written on the strand.
  std::atomic<bool> up_{false};
  std::atomic<std::uint64_t> sessions_opened_{0};
  // When the server last sent anything (steady clock); 0 before it has.
  std::atomic<Clock::rep> last_heard_ns_{0};
  bool closed_ = false;
  std::shared_ptr<Session> connecting_;  // the dial in progress
  std::shared_ptr<Session> session_;     // the live connection
  std::shared_ptr<asio::ssl::context> tls_context_;
  std::shared_ptr<SentinelRoster> roster_;  // set when the endpoint is reached through sentinels
  std::shared_ptr<Session> probe_;          // the sentinel being asked
  SentinelAddress session_primary_;         // where the live session (if any) is open
  asio::steady_timer retry_timer_;          // the pause before dialling through sentinels again

  // A slot is empty while its tag is free; free_waiters_ lists those tags.
  std::vector<std::optional<Waiter>> waiters_;  // indexed by the multiplexer's tags
  std::vector<std::uint64_t> free_waiters_;
  std::vector<Multiplexer::Completion> done_;

  asio::steady_timer deadline_timer_;
  // max means no deadline is armed, so any real deadline compares earlier.
  Clock::time_point armed_ = Clock::time_point::max();
  bool deadline_loop_started_ = false;
};

// ---------------------------------------------------------------------------

Connection::Connection(asio::any_io_executor executor, Endpoint endpoint, Config config)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(endpoint), config)) {}

// The Impl lives on through its pending work; close fails what is queued with the closed error.
Connection::~Connection() { close(); }

Connection::Connection(Connection&&) noexcept = default;

// The object's own connection is closed before it takes the other's.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

void Connection::leave_unless(const SentinelAddress& primary) {
  if (impl_) impl_->leave_unless(primary);
}

void Connection::close() {
  if (impl_) impl_->close();
}

const Endpoint& Connection::endpoint() const {
  if (!impl_) fatal("redis::Connection used after move");
  return impl_->endpoint_;
}

const Config& Connection::config() const {
  if (!impl_) fatal("redis::Connection used after move");
  return impl_->config_;
}

bool Connection::connected() const { return impl_ && impl_->up(); }

// False before the server has sent anything.
bool Connection::heard_within(std::chrono::milliseconds window) const {
  if (!impl_) return false;
  const auto heard = impl_->last_heard();
  return heard && Clock::now() - *heard <= window;
}

// The first session is not a reconnection, e.g. 3 sessions opened give 2.
std::uint64_t Connection::reconnections() const {
  const std::uint64_t opened = impl_ ? impl_->sessions_opened() : 0;
  return opened > 0 ? opened - 1 : 0;
}

namespace {

Error empty_command_error() { return Error("empty redis command", codes::protocol); }

}  // namespace

Connection::Awaitable<Result<Reply>> Connection::command(const Command& command,
                                                         milliseconds timeout) {
  if (!impl_) fatal("redis::Connection used after move");
  // encoded() is a view into `command`, so the Command must outlive the await, as submit requires.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Reply>)>(
      [impl = impl_](auto handler, const Command* command, milliseconds timeout) {
        auto executor = impl->caller_executor(handler);
        Impl::Waiter waiter(std::move(executor), std::move(handler));
        // An empty command is refused without touching the connection, since it would wait for a
        // reply that never comes.
        if (command->word_count() == 0) {
          impl->reject(std::move(waiter), empty_command_error());
        } else {
          impl->submit(std::move(waiter), command->encoded(), 1, timeout);
        }
      },
      asio::use_awaitable, &command, timeout);
}

Connection::Awaitable<Result<Reply>> Connection::command(const Command& command) {
  return this->command(command, config().response_timeout);
}

Connection::Awaitable<Result<Reply>> Connection::blocking_command(const Command& command,
                                                                  milliseconds block) {
  // The wait covers the server-side block plus the usual response time, e.g. a 5 s block with a 1
  // s response time-out waits 6 s.
  return this->command(command, block + config().response_timeout);
}

Connection::Awaitable<Result<std::vector<Reply>>> Connection::pipeline(const Pipeline& pipeline,
                                                                       milliseconds timeout) {
  if (!impl_) fatal("redis::Connection used after move");
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<std::vector<Reply>>)>(
      [impl = impl_](auto handler, const Pipeline* pipeline, milliseconds timeout) {
        auto executor = impl->caller_executor(handler);
        // An empty pipeline is answered with an empty array reply, which answer turns into an
        // empty list.
        Impl::Waiter waiter(std::move(executor), std::move(handler), pipeline->size() == 1);
        if (pipeline->empty()) {
          impl->reject(std::move(waiter), Reply::make_array({}));
        } else {
          impl->submit(std::move(waiter), pipeline->encoded(),
                       static_cast<std::uint32_t>(pipeline->size()), timeout);
        }
      },
      asio::use_awaitable, &pipeline, timeout);
}

Connection::Awaitable<Result<std::vector<Reply>>> Connection::pipeline(const Pipeline& pipeline) {
  return this->pipeline(pipeline, config().response_timeout);
}

Connection::Awaitable<Status> Connection::connect() {
  // The dial's own time-out, not the PING's, should be what a failed dial reports.
  const Command ping("PING");
  // The dial's time-out plus one response time-out, so a failing dial reports its own time-out
  // before the PING's expires.
  auto reply = co_await command(ping, config().connect_timeout + config().response_timeout);
  if (!reply) co_return std::move(reply).error();
  co_return Status();
}

Connection::Awaitable<Result<Reply>> Connection::eval_script(const Script& script,
                                                             std::span<const std::string_view> keys,
                                                             std::span<const std::string_view> args) {
  // EVALSHA takes the number of keys right after the hash, then the keys, then the other
  // arguments.
  Command evalsha("EVALSHA", script.sha1(), keys.size());
  for (auto k : keys) evalsha.arg(k);
  for (auto a : args) evalsha.arg(a);
  auto reply = co_await command(evalsha);
  // Only a missing-script error leads to loading the script; any other result goes straight back.
  if (reply.ok() || !is_no_script(reply.error())) co_return reply;
  const Command load("SCRIPT", "LOAD", script.text());
  auto loaded = co_await command(load);
  if (!loaded) co_return std::move(loaded).error().wrap("SCRIPT LOAD failed");
  // The same EVALSHA is sent once more after the load; a second failure is returned as it is.
  co_return co_await command(evalsha);
}

}  // namespace nesko::redis
