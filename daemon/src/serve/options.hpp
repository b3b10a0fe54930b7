#pragma once
// Limits and transport settings of run_service. The defaults are the shipped
// behaviour; tests shorten limits and bind to loopback without relays.

#include <boost/asio/ip/udp.hpp>
#include <functional>
#include <optional>
#include <vector>

#include "serve/limits.hpp"
#include "serve/service.hpp"
#include "tessarel/transport/endpoint.hpp"

namespace tessarel::serve {

struct ServiceOptions {
  Duration online_timeout = ONLINE_TIMEOUT;
  ConnectionLimits connection;
  // Absent: transport::EndpointConfig::from_environment().
  std::optional<transport::EndpointConfig> endpoint_config;
  // Called with the endpoint's local addresses once it is bound.
  std::function<void(std::vector<boost::asio::ip::udp::endpoint>)> on_bound;
};

}  // namespace tessarel::serve
