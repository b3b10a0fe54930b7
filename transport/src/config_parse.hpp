#pragma once
// Parsers behind EndpointConfig::from_environment, exposed for tests.

#include <boost/asio/ip/udp.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tessarel/transport/endpoint.hpp"

namespace tessarel::transport::detail {

Result<boost::asio::ip::udp::endpoint> parse_socket_address(std::string_view text);
Result<std::string> parse_server_url(std::string_view text);
Result<std::vector<std::string>> parse_relay_urls(std::string_view text);
// Applies the three settings (nullptr: unset) over `config`.
Result<EndpointConfig> apply_environment(EndpointConfig config, const char* bind_addr, const char* relay_urls,
                                         const char* pkarr_url);

}  // namespace tessarel::transport::detail
