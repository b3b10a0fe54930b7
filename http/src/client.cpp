// The only translation unit that includes Beast.
#include "tessarel/http/client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <deque>
#include <mutex>

#include "tessarel/http/vocab.hpp"

namespace tessarel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Pairs the socket with the bytes read from it but not yet parsed. The two must travel together,
// since reading a header may already pull in the start of the body, which the next read takes from
// the buffer.
struct Connection {
  // Beast reads as much as the buffer has room for: without room it reads
  // 512 bytes at a time.
  explicit Connection(asio::any_io_executor ex) : socket(std::move(ex)) { buffer.reserve(64 * 1024); }
  tcp::socket socket;
  beast::flat_buffer buffer;
};

using Parser = bhttp::response_parser<bhttp::buffer_body>;

// Builds everything up to and including the blank line. An accept header from the caller, in any
// letter case, suppresses the default one. The body is not copied in here; send passes it to the
// socket as a second buffer.
std::string request_head(const Request& request) {
  std::string head;
  head.reserve(256);
  head += request.method;
  head += ' ';
  head += request.url.request_target();
  head += " HTTP/1.1\r\nhost: ";
  head += request.url.authority();
  head += "\r\n";
  bool has_accept = false;
  for (const auto& [name, value] : request.headers) {
    if (iequals_ascii(name, "accept")) has_accept = true;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (!has_accept) head += "accept: */*\r\n";
  if (request.body) {
    head += "content-length: ";
    head += std::to_string(request.body->size());
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace

// Held by shared pointer because each answer from send keeps a reference as well: it can still
// hand its connection back after the Client object is gone. The mutex guards idle and is never
// held across a co_await.
struct Client::Impl {
  asio::any_io_executor executor;
  ClientOptions options;
  mutable std::mutex mutex;
  std::deque<std::unique_ptr<Connection>> idle;

  std::unique_ptr<Connection> take_idle() {
    std::lock_guard lock(mutex);
    if (idle.empty()) return nullptr;
    // The connection returned last is taken first, so it is the one that has been idle for the
    // shortest time.
    auto conn = std::move(idle.back());
    idle.pop_back();
    return conn;
  }

  void give_back(std::unique_ptr<Connection> conn) {
    std::lock_guard lock(mutex);
    // With the pool full, conn is destroyed on return, which closes its socket.
    if (idle.size() < options.max_idle_connections) idle.push_back(std::move(conn));
  }
};

struct Response::Impl {
  std::shared_ptr<Client::Impl> client;
  std::unique_ptr<Connection> conn;
  std::unique_ptr<Parser> parser;
  std::uint16_t status = 0;
  Headers headers;
  // The spans from next_chunk point into this vector. It lives behind the impl pointer, so moving
  // the Response leaves them valid.
  std::vector<std::uint8_t> chunk;
  bool finished = false;

  // The message is complete: a clean keep-alive connection goes back to the pool.
  void finish() {
    finished = true;
    // Bytes left in the buffer after a complete message would be taken for the start of the next
    // answer, so such a connection is closed instead of pooled.
    if (conn && parser->keep_alive() && conn->buffer.size() == 0) client->give_back(std::move(conn));
    conn.reset();
  }
};

Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// These members are defaulted here and not in the header because unique_ptr needs the complete
// Impl to destroy it.
Response::Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::uint16_t Response::status() const { return impl_->status; }
const Headers& Response::headers() const { return impl_->headers; }

asio::awaitable<Result<std::span<const std::uint8_t>>> Response::next_chunk() {
  Impl& r = *impl_;
  if (r.finished) co_return std::span<const std::uint8_t>{};
  // An earlier call failed and dropped the connection, so later calls keep reporting the same
  // error.
  if (!r.conn) co_return fail("error decoding response body");
  // True at once for an answer without a body, and otherwise on the call after the last data. The
  // connection therefore returns to the pool only when the caller reads on to the empty span.
  if (r.parser->is_done()) {
    r.finish();
    co_return std::span<const std::uint8_t>{};
  }
  r.chunk.resize(r.client->options.chunk_size);
  auto& body = r.parser->get().body();
  body.data = r.chunk.data();
  body.size = r.chunk.size();
  beast::error_code ec;
  co_await bhttp::async_read(r.conn->socket, r.conn->buffer, *r.parser, asio::redirect_error(asio::use_awaitable, ec));
  // need_buffer only says that the chunk is full while more body follows; the next call offers the
  // space again.
  if (ec == bhttp::error::need_buffer) ec = {};
  if (ec) {
    r.conn.reset();  // a broken or cancelled exchange never goes back to the pool
    co_return fail("error decoding response body");
  }
  // Beast lowers body.size by what it stores: with 65536 bytes offered and 65526 left over, 10
  // bytes arrived.
  const std::size_t got = r.chunk.size() - body.size;
  // The end can arrive without data, as with the closing zero-length chunk of a chunked body.
  if (got == 0 && r.parser->is_done()) {
    r.finish();
    co_return std::span<const std::uint8_t>{};
  }
  co_return std::span<const std::uint8_t>(r.chunk.data(), got);
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

Result<std::shared_ptr<Client>> Client::create(asio::any_io_executor ex, ClientOptions options) {
  // With no room for data each span would be empty, which callers take for the end of the body.
  if (options.chunk_size == 0) return fail("chunk size must not be zero");
  auto impl = std::make_shared<Impl>();
  impl->executor = std::move(ex);
  impl->options = options;
  // The constructor is private, so make_shared could not call it.
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

std::size_t Client::idle_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->idle.size();
}

asio::awaitable<Result<Response>> Client::send(Request request) {
  const std::string sending_error = "error sending request for url (" + request.url.href_without_fragment() + ")";
  beast::error_code ec;
  // Only a dotted IPv4 host passes; a domain name that parse_url accepted ends here as a sending
  // error.
  auto address = asio::ip::make_address_v4(request.url.host, ec);
  if (ec) co_return fail(sending_error);
  const tcp::endpoint remote(address, request.url.port_or_default());

  const std::string head = request_head(request);
  // The buffers only refer to head and request.body. Both live in this coroutine's frame, so they
  // stay valid for a second attempt.
  std::vector<asio::const_buffer> out{asio::buffer(head)};
  if (request.body && !request.body->empty()) out.push_back(asio::buffer(*request.body));
  const bool is_head = request.method == "HEAD";

  std::unique_ptr<Connection> conn = impl_->take_idle();
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool reused = conn != nullptr;
    if (!conn) {
      conn = std::make_unique<Connection>(impl_->executor);
      co_await conn->socket.async_connect(remote, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail(sending_error);
      // Turns off Nagle's algorithm so that small writes go out at once. The write below sets ec
      // anew, so a failure here does not end the exchange.
      conn->socket.set_option(tcp::no_delay(true), ec);
    }
    co_await asio::async_write(conn->socket, out, asio::redirect_error(asio::use_awaitable, ec));
    auto parser = std::make_unique<Parser>();
    if (!ec) {
      for (;;) {
        // A new parser starts with Beast's own limits, 8 MB for a response body and 8 KB for the
        // header, so these settings are repeated for each one before it reads. For HEAD, skip
        // stops the parser from waiting for the body that content-length announces.
        parser->body_limit(boost::none);
        parser->header_limit(static_cast<std::uint32_t>(impl_->options.header_limit));
        if (is_head) parser->skip(true);
        co_await bhttp::async_read_header(conn->socket, conn->buffer, *parser,
                                          asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        // Interim answers (100 Continue and the like) are skipped; 101 is final.
        const unsigned code = parser->get().result_int();
        if (code >= 200 || code == 101) break;
        parser = std::make_unique<Parser>();
      }
    }
    if (ec) {
      // A pooled connection the server already closed: try once more, fresh.
      const bool nothing_received = conn->buffer.size() == 0 && !parser->got_some();
      conn.reset();
      // conn is empty by now, so the second pass connects afresh with reused false and cannot
      // retry again. A cancelled exchange must end here and not open another connection.
      if (reused && nothing_received && ec != asio::error::operation_aborted) continue;
      co_return fail(sending_error);
    }
    auto impl = std::make_unique<Response::Impl>();
    impl->client = impl_;
    impl->status = static_cast<std::uint16_t>(parser->get().result_int());
    // Beast keeps repeated names next to each other, which gives the grouping that headers()
    // promises.
    for (const auto& field : parser->get()) {
      impl->headers.emplace_back(to_lower_ascii(field.name_string()), std::string(field.value()));
    }
    impl->conn = std::move(conn);
    impl->parser = std::move(parser);
    co_return Response(std::move(impl));
  }
  co_return fail(sending_error);
}

}  // namespace tessarel::http
