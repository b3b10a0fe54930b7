#pragma once
// The service host's interface to the rest of the program: one exposed
// service runs from start to stop in run_service.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tessarel/runtime/error.hpp"
#include "tessarel/runtime/stop_signal.hpp"

namespace tessarel::serve {

// The host of every service, and so the only host a forwarded request may reach.
inline constexpr std::string_view LOCAL_SERVICE_HOST = "127.0.0.1";
inline constexpr std::uint16_t DEFAULT_PORT = 1122;

struct ServiceConfig {
  std::string alias;
  std::string password;
  std::string host{LOCAL_SERVICE_HOST};
  std::uint16_t port = DEFAULT_PORT;
};

struct ServiceState {
  enum class Kind { Offline, Connecting, Online, Error };
  Kind kind = Kind::Offline;
  std::string message;  // Error only

  static ServiceState offline() { return {Kind::Offline, {}}; }
  static ServiceState connecting() { return {Kind::Connecting, {}}; }
  static ServiceState online() { return {Kind::Online, {}}; }
  static ServiceState error(std::string message) { return {Kind::Error, std::move(message)}; }
  friend bool operator==(const ServiceState&, const ServiceState&) = default;
};

// The per-service record shared by the window, the worker and run_service.
struct ServiceShared {
  std::mutex mutex;
  ServiceState state;

  ServiceState snapshot() {
    std::lock_guard lock(mutex);
    return state;
  }
};
using SharedStatus = std::shared_ptr<ServiceShared>;

// A shared, thread-safe callback taking one finished log line (no line terminator).
using LogFn = std::function<void(std::string)>;
using LogSink = std::shared_ptr<const LogFn>;

inline LogSink make_log_sink(LogFn fn) { return std::make_shared<const LogFn>(std::move(fn)); }

// Replaces the state whatever it holds.
void set_service_state(ServiceShared& status, ServiceState state);

// The one application protocol identifier of a service's endpoint.
inline constexpr std::string_view SERVICE_ALPN = "iroh-tessarel/2";

// Limits and transport settings for tests: serve/options.hpp.
struct ServiceOptions;

// The whole life of one service. Success after a stop (or when the endpoint
// stopped accepting); an error when the service failed to start.
boost::asio::awaitable<Result<void>> run_service(ServiceConfig config, runtime::StopReceiver stop, LogSink log,
                                                 SharedStatus status);
boost::asio::awaitable<Result<void>> run_service(ServiceConfig config, runtime::StopReceiver stop, LogSink log,
                                                 SharedStatus status, ServiceOptions options);

}  // namespace tessarel::serve
