#include "rt/shutdown.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nesko::rt {

Shutdown::Shutdown(boost::asio::any_io_executor executor) : channel_(executor, 0) {}

void Shutdown::request() {
  if (!requested_.exchange(true, std::memory_order_acq_rel)) channel_.close();
}

boost::asio::awaitable<void> Shutdown::wait() {
  if (requested()) co_return;
  // Receives end with an error once the channel is closed; nothing is ever
  // sent on it.
  co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace nesko::rt
