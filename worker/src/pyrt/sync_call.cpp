#include "pyrt/sync_call.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/result.h"

namespace nesko::pyrt {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace detail {

class SyncCallState {
 public:
  using Handler = asio::any_completion_handler<void(SyncReceived)>;

  explicit SyncCallState(SyncInputs in) : inputs(std::move(in)) {}

  const SyncInputs inputs;

  bool take() {
    std::lock_guard lock(mu_);
    if (phase_ != Phase::queued) return false;
    phase_ = Phase::running;
    started_at_ = SteadyClock::now();
    return true;
  }

  // True when the waiter is to be resumed through a delivery; with no wait
  // started yet, the wait finds the outcome itself.
  bool finish(Outcome&& outcome) {
    std::lock_guard lock(mu_);
    if (phase_ != Phase::running) return false;  // the waiter gave up
    phase_ = Phase::done;
    finished_at_ = SteadyClock::now();
    outcome_.emplace(std::move(outcome));
    return handler_.has_value();
  }

  void close() {
    std::optional<Handler> h;
    std::optional<SteadyClock::time_point> started;
    {
      std::lock_guard lock(mu_);
      if (phase_ != Phase::queued && phase_ != Phase::running) return;
      phase_ = Phase::ended;
      started = started_at_;
      h = take_handler();
    }
    // A job that a thread took and lost still counts its run time.
    if (h) post_result(std::move(*h), SyncReceived{SyncWaitStatus::closed, std::nullopt, started});
  }

  void abandon() {
    std::optional<Outcome> dropped;  // destroyed after the lock is released
    std::optional<Handler> h;
    std::lock_guard lock(mu_);
    if (phase_ == Phase::queued || phase_ == Phase::running || phase_ == Phase::done) {
      phase_ = Phase::abandoned;
      dropped = std::move(outcome_);
      outcome_.reset();
    }
    h = take_handler();
  }

  bool started() const {
    std::lock_guard lock(mu_);
    return started_at_.has_value();
  }

  bool given_up() const {
    std::lock_guard lock(mu_);
    return phase_ == Phase::abandoned;
  }

  void start_wait(Handler handler, const asio::any_io_executor& executor, std::uint64_t limit_ms,
                  const std::shared_ptr<SyncCallState>& self) {
    std::optional<SyncReceived> now;
    {
      std::lock_guard lock(mu_);
      executor_ = executor;
      switch (phase_) {
        case Phase::done:
          phase_ = Phase::ended;
          now.emplace(take_outcome(std::chrono::milliseconds(std::min<std::uint64_t>(limit_ms, 1'000'000'000'000))));
          break;
        case Phase::queued:
        case Phase::running: {
          // Far beyond any real limit, and small enough not to overflow.
          limit_ = std::chrono::milliseconds(std::min<std::uint64_t>(limit_ms, 1'000'000'000'000));
          handler_.emplace(std::move(handler));
          const auto from = phase_ == Phase::running ? *started_at_ : SteadyClock::now();
          timer_.emplace(executor, from + limit_);
          arm(self);
          break;
        }
        default:
          now.emplace(SyncReceived{SyncWaitStatus::closed, std::nullopt, started_at_});
          break;
      }
    }
    if (now) post_result(std::move(handler), std::move(*now));
  }

  void resume() {
    std::optional<Handler> h;
    SyncReceived r;
    {
      std::lock_guard lock(mu_);
      if (phase_ != Phase::done || !handler_) return;
      phase_ = Phase::ended;
      h = take_handler();
      r = take_outcome(limit_);
    }
    (*h)(std::move(r));
  }

  const asio::any_io_executor& executor() const { return executor_; }

 private:
  enum class Phase : unsigned char { queued, running, done, ended, abandoned };

  // The finished job's result, lock held. A job that ran past its limit is
  // over it whatever the deadline timer did: a late timer (a busy runtime)
  // must not let a late outcome through.
  SyncReceived take_outcome(std::chrono::milliseconds limit) {
    SyncReceived r{SyncWaitStatus::value, std::move(outcome_), started_at_};
    outcome_.reset();
    if (started_at_ && finished_at_ && *finished_at_ - *started_at_ > limit) {
      r.status = SyncWaitStatus::over_limit;
      r.value.reset();
    }
    return r;
  }

  // Called with the lock held: the timer is only ever touched under it.
  void arm(const std::shared_ptr<SyncCallState>& self) {
    timer_->async_wait([self](boost::system::error_code ec) {
      if (!ec) self->expire(self);
    });
  }

  // Takes the handler and drops the timer (which cancels its wait): once a
  // wait is over the state never touches its io_context again, which may be
  // gone by the time the job or the waiter is destroyed. Lock held.
  std::optional<Handler> take_handler() {
    timer_.reset();
    if (!handler_) return std::nullopt;
    std::optional<Handler> h;
    h.emplace(std::move(*handler_));
    handler_.reset();
    return h;
  }

  void expire(const std::shared_ptr<SyncCallState>& self) {
    std::optional<Handler> h;
    SyncReceived r;
    {
      std::lock_guard lock(mu_);
      if (!handler_) return;
      if (phase_ == Phase::queued) {
        r.status = SyncWaitStatus::queue_timeout;
      } else if (phase_ == Phase::running) {
        // The deadline was set while the job was queued; the hard limit
        // counts from the moment a thread took it.
        const auto hard = *started_at_ + limit_;
        if (SteadyClock::now() < hard) {
          timer_->expires_at(hard);
          arm(self);
          return;
        }
        r.status = SyncWaitStatus::hard_timeout;
        r.started_at = started_at_;
      } else {
        return;  // done: the delivery is on its way
      }
      phase_ = Phase::abandoned;
      h = take_handler();
    }
    (*h)(std::move(r));
  }

  void post_result(Handler h, SyncReceived r) {
    asio::defer(executor_, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
  }

  mutable std::mutex mu_;
  Phase phase_ = Phase::queued;
  std::optional<SteadyClock::time_point> started_at_;
  std::optional<SteadyClock::time_point> finished_at_;
  std::optional<Outcome> outcome_;
  std::optional<Handler> handler_;
  asio::any_io_executor executor_;
  std::optional<asio::steady_timer> timer_;
  std::chrono::milliseconds limit_{0};
};

}  // namespace detail

bool SyncJobProbe::given_up() const { return state_ && state_->given_up(); }

const asio::any_io_executor& SyncDelivery::executor() const { return state_->executor(); }

void SyncDelivery::resume() { state_->resume(); }

SyncJob& SyncJob::operator=(SyncJob&& o) noexcept {
  if (this != &o) {
    close();
    state_ = std::move(o.state_);
  }
  return *this;
}

SyncJob::~SyncJob() { close(); }

void SyncJob::close() {
  if (state_) state_->close();
  state_.reset();
}

const SyncInputs& SyncJob::inputs() const { return state_->inputs; }

bool SyncJob::take() { return state_ && state_->take(); }

std::optional<SyncDelivery> SyncJob::finish(Outcome outcome) {
  if (!state_) return std::nullopt;
  std::shared_ptr<detail::SyncCallState> s = std::move(state_);
  if (!s->finish(std::move(outcome))) return std::nullopt;
  return SyncDelivery(std::move(s));
}

SyncWaiter& SyncWaiter::operator=(SyncWaiter&& o) noexcept {
  if (this != &o) {
    if (state_) state_->abandon();
    state_ = std::move(o.state_);
  }
  return *this;
}

SyncWaiter::~SyncWaiter() {
  if (state_) state_->abandon();
}

bool SyncWaiter::started() const { return state_ && state_->started(); }

asio::awaitable<SyncReceived> SyncWaiter::wait(std::uint64_t limit_ms) {
  std::shared_ptr<detail::SyncCallState> st = state_;
  if (!st) co_return SyncReceived{};
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Named before the co_await (README: toolchain traps).
  auto initiation = [st, ex, limit_ms](auto handler) {
    st->start_wait(detail::SyncCallState::Handler(std::move(handler)), ex, limit_ms, st);
  };
  asio::awaitable<SyncReceived> op =
      asio::async_initiate<decltype(asio::use_awaitable), void(SyncReceived)>(std::move(initiation),
                                                                              asio::use_awaitable);
  SyncReceived r = co_await std::move(op);
  co_return r;
}

SyncHandoff make_sync_job(std::string task, json::Value args, json::Value kwargs,
                          std::optional<std::uint64_t> soft_timeout_ms, std::optional<TaskMeta> meta) {
  if (args.is_null()) args = json::Value(json::Array{});
  if (kwargs.is_null()) kwargs = json::Value(json::Object{});
  auto s = std::make_shared<detail::SyncCallState>(
      SyncInputs{std::move(task), std::move(args), std::move(kwargs), soft_timeout_ms, std::move(meta)});
  return SyncHandoff{SyncJob(s), SyncWaiter(s)};
}

}  // namespace nesko::pyrt
