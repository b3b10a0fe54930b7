#pragma once
// The HTTP/1.1 client through which a service reaches its local web server.
// One per running service, shared by all of its request tasks.
//
// - Connects straight to the URL's IPv4 address (no resolver, no proxy).
// - Never follows redirects and imposes no time limit of its own: callers
//   race each exchange against their own deadline. An exchange that is
//   cancelled or fails never returns its connection to the idle pool.
// - Request headers go out in the given order, repeated names kept.
// - Keeps a few idle keep-alive connections; a request whose reused
//   connection fails before any answer byte is retried once on a fresh one.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tessarel/http/url.hpp"
#include "tessarel/runtime/error.hpp"

namespace tessarel::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  Url url;
  Headers headers;
  // Absent: no body and no content-length. Present (even empty): sent with
  // its content-length.
  std::optional<std::vector<std::uint8_t>> body;
};

struct ClientOptions {
  std::size_t max_idle_connections = 64;
  std::size_t chunk_size = 64 * 1024;
  std::size_t header_limit = 1024 * 1024;
};

class Response {
public:
  // An empty response (for holders that need a default); only a response
  // from Client::send may be used.
  Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  std::uint16_t status() const;
  // Names in lower case. Repeated names follow their first occurrence.
  const Headers& headers() const;
  // The next piece of the body, or an empty span once the body is complete.
  // The span is valid until the next call. Errors: "error decoding response body".
  boost::asio::awaitable<Result<std::span<const std::uint8_t>>> next_chunk();

  struct Impl;

private:
  friend class Client;
  explicit Response(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Client {
public:
  static Result<std::shared_ptr<Client>> create(boost::asio::any_io_executor ex, ClientOptions options = {});
  ~Client();

  // Sends the request and waits for the answer head. Errors:
  // "error sending request for url ({url})".
  boost::asio::awaitable<Result<Response>> send(Request request);

  // Idle connections currently pooled.
  std::size_t idle_connections() const;

  struct Impl;

private:
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tessarel::http
