#include "serve/service.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "serve/connection.hpp"
#include "serve/options.hpp"
#include "tessarel/common/identity.hpp"
#include "tessarel/http/client.hpp"
#include "tessarel/runtime/race.hpp"
#include "tessarel/runtime/spawn.hpp"

namespace tessarel::serve {

namespace asio = boost::asio;

void set_service_state(ServiceShared& status, ServiceState state) {
  std::lock_guard lock(status.mutex);
  status.state = std::move(state);
}

namespace {

// Reading the transport's settings is part of binding: a malformed setting
// is a bind error.
asio::awaitable<Result<transport::Endpoint>> bind_endpoint(asio::any_io_executor ex, const common::ServiceKey& key,
                                                           const std::optional<transport::EndpointConfig>& given) {
  Result<transport::EndpointConfig> config =
      given ? Result<transport::EndpointConfig>(*given) : transport::EndpointConfig::from_environment();
  if (!config) co_return fail(config.error());
  co_return co_await transport::Endpoint::bind(std::move(ex), key.seed(), std::string(SERVICE_ALPN),
                                               std::move(*config));
}

}  // namespace

asio::awaitable<Result<void>> run_service(ServiceConfig config, runtime::StopReceiver stop, LogSink log,
                                          SharedStatus status) {
  co_return co_await run_service(std::move(config), std::move(stop), std::move(log), std::move(status),
                                 ServiceOptions{});
}

asio::awaitable<Result<void>> run_service(ServiceConfig config, runtime::StopReceiver stop, LogSink log,
                                          SharedStatus status, ServiceOptions options) {
  const std::string& alias = config.alias;
  // Every line begins with the alias in brackets.
  auto say = [&](std::string_view rest) { (*log)("[" + alias + "] " + std::string(rest)); };

  set_service_state(*status, ServiceState::connecting());
  say("starting iroh endpoint…");
  const common::ServiceKey key = common::derive_endpoint_key(config.alias, config.password);
  auto executor = co_await asio::this_coro::executor;

  auto bound = co_await runtime::race(stop.changed(), bind_endpoint(executor, key, options.endpoint_config));
  if (bound.index() == 0) {
    say("stopped during startup");
    set_service_state(*status, ServiceState::offline());
    co_return Result<void>{};
  }
  if (!std::get<1>(bound)) {
    set_service_state(*status, ServiceState::offline());
    co_return fail_with_context("failed to bind iroh endpoint", std::get<1>(bound).error());
  }
  transport::Endpoint endpoint = std::move(*std::get<1>(bound));
  if (options.on_bound) options.on_bound(endpoint.bound_addresses());
  say("endpoint id: " + key.public_key().to_text());
  say("connecting to iroh relay servers…");

  const auto deadline = std::chrono::steady_clock::now() + options.online_timeout;
  auto online = co_await runtime::race(stop.changed(), runtime::with_deadline(endpoint.online(), deadline));
  if (online.index() == 0) {
    say("stopped during startup");
    co_await endpoint.close();
    set_service_state(*status, ServiceState::offline());
    co_return Result<void>{};
  }
  if (!std::get<1>(online)) {
    endpoint = transport::Endpoint();  // released without the close operation
    set_service_state(*status, ServiceState::offline());
    co_return fail("timed out waiting to come online (no internet?)");
  }
  say("online — reachable from anywhere via iroh");
  {
    std::lock_guard lock(status->mutex);
    status->state = ServiceState::online();
  }

  auto client = http::Client::create(executor);
  if (!client) {
    endpoint = transport::Endpoint();
    set_service_state(*status, ServiceState::offline());
    co_return fail_with_context("failed to build http client", client.error());
  }

  for (;;) {
    auto next = co_await runtime::race(stop.changed(), endpoint.accept());
    if (next.index() == 0) break;
    auto& incoming = std::get<1>(next);
    if (!incoming) break;  // the endpoint accepts no more
    // The handshake completes here, before the next accept.
    auto connection = co_await incoming->handshake();
    if (!connection) {
      say("incoming connection failed: " + connection.error().message());
      continue;
    }
    runtime::spawn_detached(executor, handle_connection(std::move(*connection), key, config, log, *client,
                                                        options.connection));
  }

  say("shutting down…");
  co_await endpoint.close();
  set_service_state(*status, ServiceState::offline());
  co_return Result<void>{};
}

}  // namespace tessarel::serve
