#pragma once
// The console's Ctrl-C, intercepted only while it is awaited.

#include <boost/asio/awaitable.hpp>

namespace tessarel::daemon {

// Completes at the next Ctrl-C. The listener exists only during the wait:
// before and after it, Ctrl-C gets the default handling (the process ends).
// When the listener cannot be set up the wait completes at once.
boost::asio::awaitable<void> wait_for_ctrl_c();

}  // namespace tessarel::daemon
