/*
 * Waits for one SIGINT through a signal set local to the coroutine, so the handler lives no longer
 * than the wait.
 */
#ifndef _WIN32

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "main/ctrl_c.hpp"

namespace tessarel::daemon {

boost::asio::awaitable<void> wait_for_ctrl_c() {
  boost::asio::signal_set signals(co_await boost::asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (ec) co_return;
  // as_tuple delivers a wait error as a value, so it ends the wait instead of throwing.
  auto [wait_ec, signal_number] = co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)wait_ec;
  (void)signal_number;
  // Leaving the scope removes the handler again (asio restores SIG_DFL).
}

}  // namespace tessarel::daemon

#endif
