#pragma once
// One client connection: the access handshake on its first stream, then one
// request task per further stream, at most ConnectionLimits::max_streams at once.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "serve/auth.hpp"
#include "serve/forward.hpp"
#include "serve/limits.hpp"
#include "serve/service.hpp"
#include "tessarel/common/identity.hpp"
#include "tessarel/transport/endpoint.hpp"

namespace tessarel::serve {

// The task body for one established connection. Its outcome shows only in
// log lines and in what the client receives.
boost::asio::awaitable<void> handle_connection(transport::Connection connection, common::ServiceKey key,
                                               ServiceConfig config, LogSink log, HttpClient client,
                                               ConnectionLimits limits = {});

}  // namespace tessarel::serve
