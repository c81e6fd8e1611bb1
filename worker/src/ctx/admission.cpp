#include "ctx/admission.h"

#include <boost/asio/as_tuple.hpp>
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
      tokens_(executor, channel_capacity(capacity_)) {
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
}

asio::awaitable<void> IoAdmission::wait_available(std::uint64_t want,
                                                  std::chrono::milliseconds timeout) {
  // Polls in short steps: only a saturated gate waits here, and a poll never
  // has to cancel a channel receive (which loses track of the operation in
  // this Asio).
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (available() < want) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    timer.expires_at(std::min(deadline, now + std::chrono::milliseconds(1)));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace nesko::ctx
