// An io_context run by two threads for the life of a test, with helpers to
// run coroutines on it and wait for their results.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace nesko::testing {

class Runtime {
 public:
  explicit Runtime(int threads = 2) : guard_(boost::asio::make_work_guard(ctx_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::any_io_executor executor() { return ctx_.get_executor(); }

  // Starts `work` on a new strand and gives its result as a future.
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> work) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    auto body = [promise, work = std::move(work)]() mutable -> boost::asio::awaitable<void> {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(work);
        promise->set_value();
      } else {
        promise->set_value(co_await std::move(work));
      }
    };
    boost::asio::co_spawn(boost::asio::make_strand(ctx_), std::move(body),
                          [promise](std::exception_ptr e) {
                            if (e) promise->set_exception(e);
                          });
    return future;
  }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return start(std::move(work)).get();
  }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace nesko::testing
