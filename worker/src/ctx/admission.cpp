#include "ctx/admission.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "base/result.h"

namespace nesko::ctx {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
std::size_t channel_capacity(std::uint64_t permits) {
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(permits, std::numeric_limits<std::size_t>::max() / 2));
}
}  // namespace

IoAdmission::IoAdmission(asio::any_io_executor executor, std::uint64_t permits)
    : capacity_(permits == 0 ? 1 : permits),
      free_(capacity_),
      tokens_(executor, channel_capacity(capacity_)),
      released_(executor, 1) {
  for (std::uint64_t i = 0; i < capacity_; ++i) {
    if (!tokens_.try_send(error_code())) fatal("io admission: cannot fill the permit channel");
  }
}

asio::awaitable<void> IoAdmission::acquire() {
  auto [ec] = co_await tokens_.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) fatal("io admission: the permit channel closed");
  free_.fetch_sub(1, std::memory_order_acq_rel);
}

void IoAdmission::release() {
  free_.fetch_add(1, std::memory_order_acq_rel);
  if (!tokens_.try_send(error_code())) fatal("io admission: more permits released than taken");
  released_.try_send(error_code());  // a full signal already says the same
}

asio::awaitable<void> IoAdmission::wait_available(std::uint64_t want,
                                                  std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (available() < want && std::chrono::steady_clock::now() < deadline) {
    // A stale "released" signal only costs one extra look at the count.
    timer.expires_at(deadline);
    co_await asio::experimental::make_parallel_group(released_.async_receive(asio::deferred),
                                                     timer.async_wait(asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  }
}

}  // namespace nesko::ctx
