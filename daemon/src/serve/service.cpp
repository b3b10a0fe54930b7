/*
 * Runs a service over the real transport: TransportBinder supplies the endpoint and the HTTP
 * client, and detail::run_service_on drives them from start to stop. The overload without options
 * passes on the defaults.
 */
#include "serve/service.hpp"

#include "serve/options.hpp"
#include "serve/service_impl.hpp"

namespace tessarel::serve {

namespace asio = boost::asio;

namespace {

struct TransportBinder {
  // Only a reference, so the options must outlive the binder; in run_service both live in the same
  // coroutine frame until run_service_on has finished.
  const ServiceOptions& options;

  // Reading the transport's settings is part of binding: a malformed setting
  // is a bind error.
  asio::awaitable<Result<transport::Endpoint>> bind(asio::any_io_executor ex, const common::ServiceKey& key) {
    Result<transport::EndpointConfig> config = options.endpoint_config
                                                   ? Result<transport::EndpointConfig>(*options.endpoint_config)
                                                   : transport::EndpointConfig::from_environment();
    if (!config) co_return fail(config.error());
    auto endpoint =
        co_await transport::Endpoint::bind(std::move(ex), key.seed(), std::string(SERVICE_ALPN), std::move(*config));
    // Runs before the endpoint is returned, so the callback has the addresses before
    // run_service_on goes on to wait for online; a failed bind does not call it.
    if (endpoint && options.on_bound) options.on_bound(endpoint->bound_addresses());
    co_return endpoint;
  }

  Result<std::shared_ptr<http::Client>> build_client(asio::any_io_executor ex) { return http::Client::create(ex); }
};

}  // namespace

asio::awaitable<Result<void>> run_service(ServiceConfig config, runtime::StopReceiver stop, LogSink log,
                                          SharedStatus status) {
  co_return co_await run_service(std::move(config), std::move(stop), std::move(log), std::move(status),
                                 ServiceOptions{});
}

asio::awaitable<Result<void>> run_service(ServiceConfig config, runtime::StopReceiver stop, LogSink log,
                                          SharedStatus status, ServiceOptions options) {
  TransportBinder binder{options};
  detail::RunLimits limits{options.online_timeout, options.connection};
  co_return co_await detail::run_service_on(binder, std::move(config), std::move(stop), std::move(log),
                                            std::move(status), limits);
}

}  // namespace tessarel::serve
