// A one-shot hand-over of one value from any thread to an Asio coroutine.
//
//   auto [tx, rx] = make_oneshot<Outcome>();
//   // some thread:          bool delivered = tx.send(outcome);
//   // a coroutine:          Received<Outcome> r = co_await rx.wait_until(deadline);
//
// Contract:
// - send() never blocks (one short mutex hold, which may cancel the waiter's
//   timer, and one defer) and may run on any thread, also one that is not
//   running the receiver's executor. It returns true when the receiver has
//   the value or will get it from its next wait, false when the receiver
//   stopped waiting (abandoned, timed out or destroyed); the value is then
//   dropped.
// - Destroying an unsent sender closes the one-shot: the receiver's wait
//   ends with status closed.
// - wait() ends with the value or closed. wait_until() also ends with
//   timed_out when the deadline passes first, and a time-out abandons the
//   one-shot in the same step: no value is ever delivered after a time-out,
//   and a send that loses that race returns false. A value sent before the
//   deadline is never lost: for a receiver that waits, exactly one of "the
//   wait got the value" and "send() returned false" holds.
// - abandon() or destroying the receiver makes later sends return false.
// - One wait at a time per receiver, from a coroutine whose executor is an
//   I/O executor; the wait resumes there and keeps that executor's work
//   count up until it ends, so a wait without deadline on a sender that
//   never finishes keeps io_context::run() from returning. The io_context
//   must outlive every wait on it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nesko::rt {

enum class OneShotStatus : unsigned char { value, closed, timed_out };

template <class T>
struct Received {
  OneShotStatus status = OneShotStatus::closed;
  std::optional<T> value;  // set exactly when status is value
};

// The value of a start signal.
struct Fired {};

namespace detail {

template <class T>
class OneShotState {
 public:
  using Handler = boost::asio::any_completion_handler<void(Received<T>)>;
  using Timer = boost::asio::steady_timer;

  bool send(T&& value) {
    Waiter w;
    {
      std::lock_guard lock(mu_);
      if (phase_ != Phase::open) return false;  // abandoned (or a fault: sent twice)
      if (!waiter_.handler) {
        phase_ = Phase::filled;
        value_.emplace(std::move(value));
        return true;
      }
      phase_ = Phase::done;
      w = take_waiter();
    }
    finish(std::move(w), Received<T>{OneShotStatus::value, std::move(value)});
    return true;
  }

  void close() {
    Waiter w;
    {
      std::lock_guard lock(mu_);
      if (phase_ != Phase::open) return;
      phase_ = Phase::closed;
      if (!waiter_.handler) return;
      w = take_waiter();
    }
    finish(std::move(w), Received<T>{OneShotStatus::closed, std::nullopt});
  }

  void abandon() {
    std::optional<T> dropped;  // destroyed after the lock is released
    std::lock_guard lock(mu_);
    if (phase_ == Phase::open || phase_ == Phase::filled) {
      phase_ = Phase::abandoned;
      dropped = std::move(value_);
      value_.reset();
    }
  }

  // Starts one wait; the handler runs on `executor`, and so does the
  // deadline timer when there is a deadline.
  void start_wait(Handler handler, const boost::asio::any_io_executor& executor,
                  std::optional<std::chrono::steady_clock::time_point> deadline,
                  const std::shared_ptr<OneShotState>& self) {
    std::optional<Received<T>> now;
    {
      std::lock_guard lock(mu_);
      switch (phase_) {
        case Phase::filled:
          phase_ = Phase::done;
          now.emplace(Received<T>{OneShotStatus::value, std::move(value_)});
          value_.reset();
          break;
        case Phase::open:
          waiter_.executor = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
          put(waiter_.handler, std::move(handler));
          if (deadline) {
            // The timer is only touched under the lock (here and in
            // take_waiter), never from two threads at once.
            auto timer = std::make_shared<Timer>(executor, *deadline);
            timer->async_wait([self, t = timer.get()](boost::system::error_code ec) {
              if (!ec) self->expire(t);
            });
            waiter_.timer = std::move(timer);
          }
          break;
        default:  // closed, or waited on after the value was taken or given up
          now.emplace(Received<T>{OneShotStatus::closed, std::nullopt});
          break;
      }
    }
    if (now) {
      Waiter w;
      put(w.handler, std::move(handler));
      w.executor = executor;
      finish(std::move(w), std::move(*now));
    }
  }

 private:
  enum class Phase : unsigned char { open, filled, done, closed, abandoned };

  // Handlers are only ever move-constructed and swapped here (README: toolchain traps).
  static void put(Handler& dst, Handler&& src) {
    Handler tmp(std::move(src));
    dst.swap(tmp);
  }

  struct Waiter {
    Handler handler;
    boost::asio::any_io_executor executor;  // where the handler runs; counts as work while it waits
    std::shared_ptr<Timer> timer;

    Waiter() = default;
    Waiter(Waiter&& o) noexcept
        : handler(std::move(o.handler)), executor(std::move(o.executor)), timer(std::move(o.timer)) {}
    Waiter& operator=(Waiter&& o) noexcept {
      put(handler, std::move(o.handler));
      executor = std::move(o.executor);
      timer = std::move(o.timer);
      return *this;
    }
  };

  // Moves the waiter out and stops its timer. Called with the lock held.
  Waiter take_waiter() {
    Waiter w = std::move(waiter_);
    if (w.timer) w.timer->cancel();
    return w;
  }

  void expire(const Timer* timer) {
    Waiter w;
    {
      std::lock_guard lock(mu_);
      // A value, a close or a cancel got there first.
      if (!waiter_.handler || waiter_.timer.get() != timer) return;
      phase_ = Phase::abandoned;
      w = std::move(waiter_);
    }
    finish(std::move(w), Received<T>{OneShotStatus::timed_out, std::nullopt});
  }

  // Runs the waiter's handler on its own executor: deferred, so a sender on
  // a runtime thread hands over without waking another one (from any other
  // thread this is a post).
  static void finish(Waiter w, Received<T> r) {
    boost::asio::defer(w.executor, [h = std::move(w.handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
  }

  std::mutex mu_;
  Phase phase_ = Phase::open;
  std::optional<T> value_;
  Waiter waiter_;
};

}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneShotSender() { close(); }

  // Delivers `value`; false when the receiver is gone. Sends at most once:
  // a second call, like a call on an empty sender, returns false.
  bool send(T value) {
    if (!state_) return false;
    const bool delivered = state_->send(std::move(value));
    state_.reset();
    return delivered;
  }

  bool valid() const { return state_ != nullptr; }

 private:
  void close() {
    if (state_) state_->close();
    state_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      abandon();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { abandon(); }

  // The value, or closed when the sender went away without sending.
  boost::asio::awaitable<Received<T>> wait() { return wait_impl(std::nullopt); }

  // As wait(), or timed_out (and abandoned) when `deadline` passes first.
  boost::asio::awaitable<Received<T>> wait_until(std::chrono::steady_clock::time_point deadline) {
    return wait_impl(deadline);
  }

  // Stops waiting for good: later sends return false.
  void abandon() {
    if (state_) state_->abandon();
    state_.reset();
  }

 private:
  boost::asio::awaitable<Received<T>> wait_impl(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::shared_ptr<detail::OneShotState<T>> st = state_;
    if (!st) co_return Received<T>{OneShotStatus::closed, std::nullopt};
    const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
    // Named before the co_await (README: toolchain traps).
    auto initiation = [st, ex, deadline](auto handler) {
      st->start_wait(typename detail::OneShotState<T>::Handler(std::move(handler)), ex, deadline, st);
    };
    boost::asio::awaitable<Received<T>> op =
        boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Received<T>)>(std::move(initiation),
                                                                                              boost::asio::use_awaitable);
    Received<T> r = co_await std::move(op);
    co_return r;
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace nesko::rt
