// EndpointConfig: the built-in defaults and the environment overrides.
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cstdlib>

#include "config_parse.hpp"
#include "tessarel/transport/endpoint.hpp"

namespace tessarel::transport {

namespace {

// Removes spaces and tabs only; other whitespace stays. The result points into the caller's text
// and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

namespace detail {

// Brackets are required around IPv6 and refused around IPv4. "[::1]:4433" gives host "::1" and
// port "4433".
Result<boost::asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
  const auto bad = [&] {
    return fail("invalid socket address \"" + std::string(text) + "\" (expected ip:port or [ipv6]:port)");
  };
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return bad();
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    // A second colon means an IPv6 address without brackets, where the start of the port would be
    // ambiguous.
    if (colon == std::string_view::npos || text.find(':') != colon) return bad();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so comparing end rejects "80x". A value such as 70000
  // fits in unsigned and needs the explicit range check; port 0 is accepted.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) return bad();
  boost::system::error_code aec;
  const auto address = boost::asio::ip::make_address(std::string(host), aec);
  if (aec) return bad();
  if (text.starts_with('[') != address.is_v6()) return bad();
  return boost::asio::ip::udp::endpoint(address, static_cast<std::uint16_t>(value));
}

// Checks the form only and returns the text unchanged, without adding a slash or changing case.
// The scheme must be lower case.
Result<std::string> parse_server_url(std::string_view text) {
  const auto bad = [&] { return fail("invalid URL \"" + std::string(text) + "\" (expected http:// or https://)"); };
  std::string_view rest;
  if (text.starts_with("https://")) {
    rest = text.substr(8);
  } else if (text.starts_with("http://")) {
    rest = text.substr(7);
  } else {
    return bad();
  }
  const auto host_end = rest.find_first_of("/?#");
  const auto authority = rest.substr(0, host_end);
  if (authority.empty() || authority.front() == ':' || authority.find_first_of(" @\t") != std::string_view::npos) {
    return bad();
  }
  return std::string(text);
}

Result<std::vector<std::string>> parse_relay_urls(std::string_view text) {
  std::vector<std::string> urls;
  if (trim(text).empty()) return urls;
  while (true) {
    const auto comma = text.find(',');
    const auto item = trim(text.substr(0, comma));
    auto url = parse_server_url(item);
    if (!url) return fail(url.error());
    urls.push_back(std::move(*url));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return urls;
}

// A null pointer means the variable is unset and leaves the setting alone. A blank value keeps the
// bind addresses but clears the relay list or the publication URL. Errors carry the variable's
// name.
Result<EndpointConfig> apply_environment(EndpointConfig config, const char* bind_addr, const char* relay_urls,
                                         const char* pkarr_url) {
  // An empty bind address means the default (all interfaces).
  if (bind_addr != nullptr && !trim(bind_addr).empty()) {
    auto address = parse_socket_address(trim(bind_addr));
    if (!address) return fail_with_context("TESSAREL_BIND_ADDR", address.error());
    // Replaces the whole list, so the override leaves a single bind address.
    config.bind_addresses = {*address};
  }
  if (relay_urls != nullptr) {
    auto urls = parse_relay_urls(relay_urls);
    if (!urls) return fail_with_context("TESSAREL_RELAY_URLS", urls.error());
    config.relay_urls = std::move(*urls);
  }
  if (pkarr_url != nullptr) {
    const auto text = trim(pkarr_url);
    if (text.empty()) {
      config.pkarr_url.clear();
    } else {
      auto url = parse_server_url(text);
      if (!url) return fail_with_context("TESSAREL_PKARR_URL", url.error());
      config.pkarr_url = std::move(*url);
    }
  }
  return config;
}

}  // namespace detail

// Sets the relay and publication URLs; the other fields keep their initial values.
Result<EndpointConfig> EndpointConfig::defaults() {
  EndpointConfig config;
  // The public network's production relays (with their trailing dots: the
  // URL is published exactly as dialled) and its publication service.
  config.relay_urls = {
      "https://use1-1.relay.n0.iroh.link./",
      "https://usw1-1.relay.n0.iroh.link./",
      "https://euc1-1.relay.n0.iroh.link./",
      "https://aps1-1.relay.n0.iroh.link./",
  };
  config.pkarr_url = "https://dns.iroh.link/pkarr";
  return config;
}

// Overrides are applied on top of the defaults, so with none of the three variables set the result
// equals defaults().
Result<EndpointConfig> EndpointConfig::from_environment() {
  auto config = defaults();
  if (!config) return config;
  return detail::apply_environment(std::move(*config), std::getenv("TESSAREL_BIND_ADDR"),
                                   std::getenv("TESSAREL_RELAY_URLS"), std::getenv("TESSAREL_PKARR_URL"));
}

}  // namespace tessarel::transport
