/*
 * Instantiates the serve_connection template for transport::Connection behind a plain function, so
 * callers that include only connection.hpp do not pull in the handshake and stream-loop templates.
 */
#include "serve/connection.hpp"

#include "serve/connection_impl.hpp"

namespace tessarel::serve {

boost::asio::awaitable<void> handle_connection(transport::Connection connection, common::ServiceKey key,
                                               ServiceConfig config, LogSink log, HttpClient client,
                                               ConnectionLimits limits) {
  co_await detail::serve_connection(std::move(connection), std::move(key), std::move(config), std::move(log),
                                    std::move(client), limits);
}

}  // namespace tessarel::serve
