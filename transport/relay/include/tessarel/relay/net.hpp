#pragma once
// The network clients of the relay path: one WebSocket to a relay server and
// the HTTP PUT of address publication, over TLS (system trust store, host
// name checked) for https URLs and plain TCP for http URLs.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessarel/runtime/error.hpp"

namespace tessarel::relay {

struct HttpUrl {
  bool tls = false;
  std::string host;         // as written, without IPv6 brackets
  std::string port;         // explicit or the scheme's default
  std::string target;       // path and query; "/" when empty
  std::string tls_name() const;     // host without a trailing dot (SNI, certificate check)
  std::string host_header() const;  // Host: value
};

// http/ws are plain, https/wss are TLS; nothing else is accepted.
Result<HttpUrl> parse_http_url(std::string_view url);

// A relay URL in the form it is dialled and published: an empty path becomes "/".
Result<std::string> normalize_relay_url(std::string_view url);

constexpr std::chrono::seconds CONNECT_TIMEOUT{10};

// One client WebSocket carrying binary messages. Every call, the destructor
// included, must come from the executor it was connected on.
class WebSocket {
public:
  struct Impl;
  // Connects to `url`'s host and upgrades `target` offering `subprotocols`
  // in order of preference; fails unless the server picked one of them.
  static boost::asio::awaitable<Result<std::unique_ptr<WebSocket>>> connect(
      boost::asio::any_io_executor ex, const HttpUrl& url, std::string target,
      std::vector<std::string> subprotocols);
  explicit WebSocket(std::unique_ptr<Impl> impl);
  ~WebSocket();

  const std::string& subprotocol() const;
  // The next binary message (text messages are skipped).
  boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read();
  boost::asio::awaitable<Result<void>> write(std::span<const std::uint8_t> message);
  // Aborts pending reads and writes and drops the connection.
  void abort();

private:
  std::unique_ptr<Impl> impl_;
};

// PUTs `body` to `url`; the HTTP status of the answer.
boost::asio::awaitable<Result<unsigned>> http_put(boost::asio::any_io_executor ex, const HttpUrl& url,
                                                 std::vector<std::uint8_t> body);

}  // namespace tessarel::relay
