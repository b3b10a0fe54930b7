#pragma once
// run_service over any transport with the endpoint's shape. The binder gives
//   bind(executor, key) -> awaitable<Result<Endpoint>>
// and the endpoint
//   online() -> awaitable<void>, accept() -> awaitable<optional<Incoming>>,
//   close() -> awaitable<void>; Incoming::handshake() -> awaitable<Result<Conn>>.
// The service runs it over the peer transport; tests over in-memory ones.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "serve/connection_impl.hpp"
#include "serve/limits.hpp"
#include "serve/service.hpp"
#include "tessarel/common/identity.hpp"
#include "tessarel/http/client.hpp"
#include "tessarel/runtime/race.hpp"
#include "tessarel/runtime/spawn.hpp"

namespace tessarel::serve::detail {

struct RunLimits {
  Duration online_timeout = ONLINE_TIMEOUT;
  ConnectionLimits connection;
};

template <class Binder>
boost::asio::awaitable<Result<void>> run_service_on(Binder& binder, ServiceConfig config, runtime::StopReceiver stop,
                                                    LogSink log, SharedStatus status, RunLimits limits) {
  const std::string& alias = config.alias;
  // Every line begins with the alias in brackets.
  auto say = [&](std::string_view rest) { (*log)("[" + alias + "] " + std::string(rest)); };

  set_service_state(*status, ServiceState::connecting());
  say("starting iroh endpoint…");
  const common::ServiceKey key = common::derive_endpoint_key(config.alias, config.password);
  auto executor = co_await boost::asio::this_coro::executor;

  auto bound = co_await runtime::race(stop.changed(), binder.bind(executor, key));
  if (bound.index() == 0) {
    say("stopped during startup");
    set_service_state(*status, ServiceState::offline());
    co_return Result<void>{};
  }
  if (!std::get<1>(bound)) {
    set_service_state(*status, ServiceState::offline());
    co_return fail_with_context("failed to bind iroh endpoint", std::get<1>(bound).error());
  }
  auto endpoint = std::move(*std::get<1>(bound));
  using Endpoint = decltype(endpoint);
  say("endpoint id: " + key.public_key().to_text());
  say("connecting to iroh relay servers…");

  const auto deadline = std::chrono::steady_clock::now() + limits.online_timeout;
  auto online = co_await runtime::race(stop.changed(), runtime::with_deadline(endpoint.online(), deadline));
  if (online.index() == 0) {
    say("stopped during startup");
    co_await endpoint.close();
    set_service_state(*status, ServiceState::offline());
    co_return Result<void>{};
  }
  if (!std::get<1>(online)) {
    endpoint = Endpoint();  // released without the close operation
    set_service_state(*status, ServiceState::offline());
    co_return fail("timed out waiting to come online (no internet?)");
  }
  say("online — reachable from anywhere via iroh");
  {
    std::lock_guard lock(status->mutex);
    status->state = ServiceState::online();
  }

  auto client = binder.build_client(executor);
  if (!client) {
    endpoint = Endpoint();
    set_service_state(*status, ServiceState::offline());
    co_return fail_with_context("failed to build http client", client.error());
  }

  for (;;) {
    auto next = co_await runtime::race(stop.changed(), endpoint.accept());
    if (next.index() == 0) break;
    auto& incoming = std::get<1>(next);
    if (!incoming) break;  // the endpoint accepts no more
    // The handshake completes here, before the next accept; the stop signal
    // is not watched meanwhile.
    auto connection = co_await incoming->handshake();
    if (!connection) {
      say("incoming connection failed: " + connection.error().message());
      continue;
    }
    runtime::spawn_detached(executor, serve_connection(std::move(*connection), key, config, log, *client,
                                                       limits.connection));
  }

  say("shutting down…");
  co_await endpoint.close();
  set_service_state(*status, ServiceState::offline());
  co_return Result<void>{};
}

}  // namespace tessarel::serve::detail
