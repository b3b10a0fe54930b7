#pragma once
// Parsing of absolute http URLs by the WHATWG URL Standard, for the one shape
// the service host builds: "http://" host ":" port, then a request target.
// Paths, queries and fragments are percent-encoded with the standard's sets
// (upper-case hex) and never decoded; dot segments are resolved.
//
// Hosts are ASCII domains and IPv4 addresses; IPv6 literals and
// internationalised domain names are refused (the service host never
// builds them).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessarel/runtime/error.hpp"

namespace tessarel::http {

struct Url {
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  std::string host;      // serialised: a lower-case domain or dotted IPv4
  std::optional<std::uint16_t> port;  // absent for the default port 80
  std::string path;      // serialised, always begins with "/"
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  // The whole serialisation, fragment included.
  std::string href() const;
  // The serialisation without the fragment: what goes on the wire.
  std::string href_without_fragment() const;
  // Path and query, as an HTTP/1.1 request line carries them.
  std::string request_target() const;
  // host[:port], as a Host header carries it.
  std::string authority() const;
  std::uint16_t port_or_default() const { return port.value_or(80); }
};

// Fails for anything that is not an absolute http URL the standard accepts.
Result<Url> parse_url(std::string_view input);

}  // namespace tessarel::http
