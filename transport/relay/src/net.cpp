// The only translation unit of the relay library that includes Beast.
#include "tessarel/relay/net.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <variant>

namespace tessarel::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Completions return their error code as the first tuple element instead of throwing, which is why
// every network await below is followed by a check.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// 1,048,576 bytes, well above the protocol's 64 KiB frame body.
constexpr std::size_t kMaxMessage = 1 << 20;

Error net_error(std::string what, const boost::system::error_code& ec) {
  return Error::context(std::move(what), Error(ec.message()));
}

// Parses only; no name lookup takes place.
bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Resolves and connects with one overall deadline.
asio::awaitable<Result<void>> connect_tcp(beast::tcp_stream& stream, const HttpUrl& url) {
  tcp::resolver resolver(stream.get_executor());
  // Resolved without a trailing dot: the host file knows no absolute names.
  auto [rec, results] = co_await resolver.async_resolve(url.tls_name(), url.port, use_tuple);
  if (rec) co_return fail(net_error("resolve " + url.host, rec));
  // One timer spans the attempts on all the resolved addresses, rather than starting again for
  // each.
  stream.expires_after(CONNECT_TIMEOUT);
  auto [cec, ep] = co_await stream.async_connect(results, use_tuple);
  if (cec) co_return fail(net_error("connect to " + url.host_header(), cec));
  // Without this, small writes could be held back to be merged with later ones, delaying
  // datagrams.
  stream.socket().set_option(tcp::no_delay(true));
  co_return Result<void>{};
}

// The system trust store (SSL_CERT_FILE / SSL_CERT_DIR honoured), the host
// name checked against the certificate.
Result<std::shared_ptr<ssl::context>> client_tls_context(const HttpUrl& url) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return fail(net_error("load the system trust store", ec));
  // An OpenSSL client otherwise completes the handshake even when verification failed, and the
  // name check below would have no effect.
  ctx->set_verify_mode(ssl::verify_peer);
  ctx->set_verify_callback(ssl::host_name_verification(url.tls_name()));
  return ctx;
}

asio::awaitable<Result<void>> tls_handshake(ssl::stream<beast::tcp_stream>& stream, const HttpUrl& url) {
  const std::string name = url.tls_name();
  // The server name extension carries DNS names only, so it is left out for IP addresses; the
  // certificate is still checked against the address.
  if (!is_ip_literal(name) && !SSL_set_tlsext_host_name(stream.native_handle(), name.c_str())) {
    co_return fail("set the TLS server name");
  }
  // Armed afresh, so the handshake gets its full time and not what connecting left over.
  beast::get_lowest_layer(stream).expires_after(CONNECT_TIMEOUT);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (ec) co_return fail(net_error("TLS handshake with " + url.host_header(), ec));
  co_return Result<void>{};
}

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

}  // namespace

std::string HttpUrl::tls_name() const {
  // Certificates list names without the final dot, so "relay." is checked as "relay". Only one dot
  // is removed.
  if (!host.empty() && host.back() == '.') return host.substr(0, host.size() - 1);
  return host;
}

std::string HttpUrl::host_header() const {
  // The host is stored without brackets, so a colon in it can only mean an IPv6 address, which
  // needs them back before a port can follow.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : tls_name();
  // The default depends on the scheme: port 443 is left out under TLS but written as ":443" for
  // plain HTTP.
  const bool default_port = (tls && port == "443") || (!tls && port == "80");
  if (!default_port) h += ":" + port;
  return h;
}

Result<HttpUrl> parse_http_url(std::string_view text) {
  // An absolute URI must have a scheme and cannot have a fragment, so text with a "#" part is
  // refused here.
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return fail("invalid URL \"" + std::string(text) + "\"");
  HttpUrl url;
  std::string scheme = parsed->scheme();
  // Schemes are case-insensitive. The cast to unsigned char is needed because `tolower` is
  // undefined for negative values.
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "https" || scheme == "wss") {
    url.tls = true;
  } else if (scheme == "http" || scheme == "ws") {
    url.tls = false;
  } else {
    return fail("unsupported URL scheme in \"" + std::string(text) + "\"");
  }
  // The encoded host of an IPv6 URL includes its brackets; the host address does not, as the
  // resolver and the certificate check need it.
  if (parsed->host_type() == boost::urls::host_type::ipv6) {
    url.host = parsed->host_address();
  } else {
    url.host = parsed->encoded_host();
  }
  if (url.host.empty()) return fail("URL without a host: \"" + std::string(text) + "\"");
  url.port = parsed->has_port() ? std::string(parsed->port()) : (url.tls ? "443" : "80");
  // Path and query stay percent-encoded, as the request line needs them. An empty path with the
  // query "x=1" gives "/?x=1".
  url.target = parsed->encoded_path();
  if (url.target.empty()) url.target = "/";
  if (parsed->has_query()) url.target += "?" + std::string(parsed->encoded_query());
  return url;
}

Result<std::string> normalize_relay_url(std::string_view text) {
  auto url = parse_http_url(text);
  if (!url) return fail(url.error());
  auto parsed = boost::urls::parse_absolute_uri(text);
  // The same text has just been parsed successfully, so the result is used unchecked. The slash
  // can be appended only when nothing follows the path; after a query it would become part of the
  // query.
  if (parsed->encoded_path().empty() && !parsed->has_query() && !parsed->has_fragment()) {
    return std::string(text) + "/";
  }
  return std::string(text);
}

struct WebSocket::Impl {
  // Holds a null plain stream until `connect()` moves the finished one in. The other methods
  // dereference it unchecked, so an `Impl` must not be wrapped in a `WebSocket` before that.
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  std::shared_ptr<ssl::context> tls;  // outlives the stream that uses it
  std::string subprotocol;
  beast::flat_buffer buffer;
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

const std::string& WebSocket::subprotocol() const { return impl_->subprotocol; }

namespace {

template <class Ws>
asio::awaitable<Result<std::string>> ws_handshake(Ws& ws, const HttpUrl& url, const std::string& target,
                                                  const std::vector<std::string>& subprotocols) {
  std::string offer;
  for (const auto& p : subprotocols) offer += (offer.empty() ? "" : ", ") + p;
  // `offer` is captured by value because the stream stores the decorator.
  auto decorate = [offer](websocket::request_type& req) {
    req.set(http::field::sec_websocket_protocol, offer);
    req.set(http::field::user_agent, "tessarel");
  };
  ws.set_option(websocket::stream_base::decorator(decorate));
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = CONNECT_TIMEOUT;
  // A quiet connection is not closed here, and Beast sends no pings of its own; liveness is left
  // to the relay protocol's Ping and Pong frames.
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  // A longer message makes the read fail, which ends the connection for the caller.
  ws.read_message_max(kMaxMessage);
  // Each message goes out as a single WebSocket frame.
  ws.auto_fragment(false);
  // The WebSocket layer keeps its own timers. The deadline left from connecting or from TLS would
  // otherwise still be running and could cut off the live connection.
  beast::get_lowest_layer(ws).expires_never();
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, url.host_header(), target, use_tuple);
  if (ec) co_return fail(net_error("WebSocket upgrade at " + url.host_header() + target, ec));
  // A missing header gives an empty string, which matches none of the offered names and so fails
  // below.
  std::string chosen(res[http::field::sec_websocket_protocol]);
  for (const auto& p : subprotocols) {
    if (chosen == p) {
      // Outgoing messages are text by default, and the relay protocol uses binary ones.
      ws.binary(true);
      co_return chosen;
    }
  }
  co_return fail("relay answered with an unknown protocol version \"" + chosen + "\"");
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<WebSocket>>> WebSocket::connect(asio::any_io_executor ex, const HttpUrl& url,
                                                                      std::string target,
                                                                      std::vector<std::string> subprotocols) {
  // `url` is held by reference across every suspension, so the caller must keep it alive until the
  // connect completes. The target and subprotocols are the coroutine's own copies.
  auto impl = std::make_unique<Impl>();
  if (url.tls) {
    auto ctx = client_tls_context(url);
    if (!ctx) co_return fail(ctx.error());
    // Stored before the stream is built, because the stream is constructed from a reference to
    // this context.
    impl->tls = *ctx;
    auto ws = std::make_unique<TlsWs>(ex, *impl->tls);
    // The layers come up from the bottom: TCP, then TLS, then the upgrade, each running over the
    // one before. A failure at any step returns early and destroys the half-open stream.
    auto tcp_ok = co_await connect_tcp(beast::get_lowest_layer(*ws), url);
    if (!tcp_ok) co_return fail(tcp_ok.error());
    auto tls_ok = co_await tls_handshake(ws->next_layer(), url);
    if (!tls_ok) co_return fail(tls_ok.error());
    auto chosen = co_await ws_handshake(*ws, url, target, subprotocols);
    if (!chosen) co_return fail(chosen.error());
    impl->subprotocol = *chosen;
    impl->ws = std::move(ws);
  } else {
    auto ws = std::make_unique<PlainWs>(ex);
    auto tcp_ok = co_await connect_tcp(beast::get_lowest_layer(*ws), url);
    if (!tcp_ok) co_return fail(tcp_ok.error());
    auto chosen = co_await ws_handshake(*ws, url, target, subprotocols);
    if (!chosen) co_return fail(chosen.error());
    impl->subprotocol = *chosen;
    impl->ws = std::move(ws);
  }
  co_return std::make_unique<WebSocket>(std::move(impl));
}

asio::awaitable<Result<std::vector<std::uint8_t>>> WebSocket::read() {
  for (;;) {
    // Beast appends to the buffer, so without this a skipped text message would end up in front of
    // the next binary one.
    impl_->buffer.clear();
    boost::system::error_code ec;
    bool binary = false;
    if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&impl_->ws)) {
      auto [e, n] = co_await (*plain)->async_read(impl_->buffer, use_tuple);
      ec = e;
      binary = (*plain)->got_binary();
    } else {
      auto& tls = std::get<std::unique_ptr<TlsWs>>(impl_->ws);
      auto [e, n] = co_await tls->async_read(impl_->buffer, use_tuple);
      ec = e;
      binary = tls->got_binary();
    }
    if (ec) co_return fail(net_error("relay connection lost", ec));
    if (!binary) continue;
    auto data = impl_->buffer.data();
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    // Copied out because the next read reuses the buffer. An empty binary message gives an empty
    // vector, not an error.
    co_return std::vector<std::uint8_t>(p, p + data.size());
  }
}

asio::awaitable<Result<void>> WebSocket::write(std::span<const std::uint8_t> message) {
  // The bytes are sent from the caller's memory, so they must stay valid until this completes.
  // Beast allows one write at a time on a stream, though a read may be pending beside it.
  boost::system::error_code ec;
  if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&impl_->ws)) {
    auto [e, n] = co_await (*plain)->async_write(asio::buffer(message.data(), message.size()), use_tuple);
    ec = e;
  } else {
    auto& tls = std::get<std::unique_ptr<TlsWs>>(impl_->ws);
    auto [e, n] = co_await tls->async_write(asio::buffer(message.data(), message.size()), use_tuple);
    ec = e;
  }
  if (ec) co_return fail(net_error("relay write failed", ec));
  co_return Result<void>{};
}

void WebSocket::abort() {
  // Closes the TCP socket directly, with no WebSocket close frame or TLS shutdown to wait for.
  // Pending operations then complete with an error, so a waiting `read()` returns a failure.
  // Errors are ignored, as the connection is being given up anyway.
  boost::system::error_code ignored;
  if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&impl_->ws)) {
    beast::get_lowest_layer(**plain).socket().close(ignored);
  } else {
    beast::get_lowest_layer(*std::get<std::unique_ptr<TlsWs>>(impl_->ws)).socket().close(ignored);
  }
}

namespace {

template <class Stream>
asio::awaitable<Result<unsigned>> put_over(Stream& stream, const HttpUrl& url, std::vector<std::uint8_t> body) {
  http::request<http::vector_body<std::uint8_t>> req{http::verb::put, url.target, 11};
  req.set(http::field::host, url.host_header());
  req.set(http::field::user_agent, "tessarel");
  // The stream serves this one request, so the server is told not to keep it open.
  req.set(http::field::connection, "close");
  req.body() = std::move(body);
  // Sets the content length from the body, so it must come after the body is in place.
  req.prepare_payload();
  // Set once for sending and reading together: if the send takes 4 of the 10 seconds, 6 remain for
  // the answer.
  beast::get_lowest_layer(stream).expires_after(CONNECT_TIMEOUT);
  auto [wec, wn] = co_await http::async_write(stream, req, use_tuple);
  if (wec) co_return fail(net_error("send to " + url.host_header(), wec));
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  auto [rec, rn] = co_await http::async_read(stream, buffer, res, use_tuple);
  if (rec) co_return fail(net_error("read the answer of " + url.host_header(), rec));
  // Any status counts as success here, 404 included; only transport failures are errors, and the
  // caller judges the number.
  co_return res.result_int();
}

}  // namespace

asio::awaitable<Result<unsigned>> http_put(asio::any_io_executor ex, const HttpUrl& url,
                                           std::vector<std::uint8_t> body) {
  if (url.tls) {
    auto ctx = client_tls_context(url);
    if (!ctx) co_return fail(ctx.error());
    // Declared after the context, so the stream is destroyed before the context it was built from.
    ssl::stream<beast::tcp_stream> stream(ex, **ctx);
    auto tcp_ok = co_await connect_tcp(beast::get_lowest_layer(stream), url);
    if (!tcp_ok) co_return fail(tcp_ok.error());
    auto tls_ok = co_await tls_handshake(stream, url);
    if (!tls_ok) co_return fail(tls_ok.error());
    // Awaited here rather than handed on, because `put_over` works on a reference to this
    // coroutine's local stream.
    co_return co_await put_over(stream, url, std::move(body));
  }
  beast::tcp_stream stream(ex);
  auto tcp_ok = co_await connect_tcp(stream, url);
  if (!tcp_ok) co_return fail(tcp_ok.error());
  co_return co_await put_over(stream, url, std::move(body));
}

}  // namespace tessarel::relay
