// The test relay. Beast's server side lives only here.
#include "relay_fixture.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "tessarel/relay/protocol.hpp"

namespace tessarel::relay::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {
// Runs a small HTTP and WebSocket relay on one background thread and lets a test thread watch and
// disturb it. A connection passes from accept_loop through serve, which adds TLS if configured, to
// serve_http, which answers plain requests and hands upgrades to serve_relay. There a client
// proves its key by signing a challenge and takes the key's slot in current; its datagrams are
// queued on the destination's Conn, whose writer sends them. The test thread reads copies and
// counters under mutex, waits on changed, and posts closing work through run_on_loop.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// One authenticated client as the registry sees it.
struct Peer {
  // Conn is a template over the stream type, so this base lets plain and TLS connections share one
  // registry.
  virtual ~Peer() = default;
  virtual void push(std::vector<std::uint8_t> frame) = 0;
  virtual void close() = 0;
};
}  // namespace

// Every piece of state below is touched only from the fixture's one thread,
// except the counters read by the test thread (under `mutex`).
struct RelayFixture::Impl : std::enable_shared_from_this<RelayFixture::Impl> {
  RelayFixtureOptions options;
  asio::io_context io;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{io};
  std::thread thread;

  // Holds at most one connection per key, the newest. Datagrams are routed through this map alone.
  std::map<crypto::Bytes32, std::shared_ptr<Peer>> current;             // fixture thread
  // Keeps replaced connections reachable too, so drop and the destructor can close them. The
  // pointers are weak, so an entry does not prolong a connection's life; expired entries stay and
  // are skipped.
  std::multimap<crypto::Bytes32, std::weak_ptr<Peer>> all_connections;  // fixture thread

  // Guards the fields from here to put_status. It is mutable so that const getters and waits can
  // lock it.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<crypto::Bytes32, unsigned> auth_count;
  std::map<crypto::Bytes32, unsigned> forward_count;
  std::map<crypto::Bytes32, std::string> protocols;
  std::vector<crypto::Bytes32> registered_keys;
  std::vector<PutRequest> put_log;
  unsigned put_status = 204;

  // Copies the keys of current into registered_keys so the test thread need not touch the map
  // itself. Call it on the fixture thread after every change to current, and without holding
  // mutex, which it locks. Its notify also wakes wait_authentications.
  void publish_registered() {
    std::lock_guard lock(mutex);
    registered_keys.clear();
    for (auto& [k, p] : current) registered_keys.push_back(k);
    changed.notify_all();
  }

  template <class F>
  void run_on_loop(F f) {
    // Blocks the caller until f has run, which is why the lambda may capture locals by reference.
    // Calling this from the fixture thread would deadlock, as the loop would be waiting for
    // itself.
    std::promise<void> done;
    asio::post(io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      // Closing the acceptor makes the pending accept fail, which ends this loop.
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      // Each connection gets its own coroutine, so a slow client does not delay the next accept.
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    if (tls) {
      auto stream = std::make_shared<ssl::stream<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), *tls);
      auto [ec] = co_await stream->async_handshake(ssl::stream_base::server, use_tuple);
      if (ec) co_return;
      co_await serve_http(std::move(stream));
    } else {
      co_await serve_http(std::make_shared<beast::tcp_stream>(std::move(socket)));
    }
  }

  template <class Stream>
  asio::awaitable<void> serve_http(std::shared_ptr<Stream> stream) {
    // Declared outside the loop because a read may take in bytes of the next request on a
    // kept-alive connection.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(*stream, buffer, req, use_tuple);
      if (ec) co_return;
      if (websocket::is_upgrade(req)) {
        co_await serve_relay(stream, std::move(req));
        // The relay has moved the stream's contents into a WebSocket by now, or has refused the
        // upgrade, so no further HTTP request is read.
        co_return;
      }
      http::response<http::string_body> res;
      res.version(11);
      res.keep_alive(req.keep_alive());
      if (req.method() == http::verb::put) {
        unsigned status;
        {
          // The block ends the lock before the response is written, so mutex is not held across a
          // suspension. Logging and reading the status under one lock means a status change
          // applies either fully before or fully after this request.
          std::lock_guard lock(mutex);
          put_log.push_back({std::string(req.target()), std::vector<std::uint8_t>(req.body().begin(), req.body().end())});
          status = put_status;
          changed.notify_all();
        }
        res.result(status);
      } else if (req.target() == "/ping") {
        res.result(http::status::ok);
      } else if (req.target() == "/generate_204") {
        res.result(http::status::no_content);
      } else {
        res.result(http::status::not_found);
      }
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(*stream, res, use_tuple);
      if (wec || !req.keep_alive()) co_return;
    }
  }

  // Per-connection writer: Beast allows one write at a time.
  template <class Ws>
  struct Conn : Peer {
    Conn(std::shared_ptr<Ws> w, asio::io_context& io) : ws(std::move(w)), wake(io) {}
    std::shared_ptr<Ws> ws;
    asio::steady_timer wake;
    std::deque<std::vector<std::uint8_t>> queue;
    bool closed = false;
    void push(std::vector<std::uint8_t> frame) override {
      // Like the real relay: a bounded queue, the excess dropped.
      if (closed || queue.size() >= 512) return;
      queue.push_back(std::move(frame));
      // Ends the writer's timer wait so it looks at the queue again. If the writer is busy
      // sending, there is no wait to cancel and it finds the frame on its next pass.
      wake.cancel();
    }
    // Closes the TCP socket without a WebSocket close handshake. The pending read in serve_relay
    // then fails, and that coroutine does the deregistering. A second call does no harm, since the
    // error is ignored.
    void close() override {
      closed = true;
      boost::system::error_code ignored;
      beast::get_lowest_layer(*ws).socket().close(ignored);
      wake.cancel();
    }
    // Holds its connection: the reader may finish first.
    static asio::awaitable<void> writer(std::shared_ptr<Conn> self) {
      auto& closed = self->closed;
      auto& queue = self->queue;
      auto& wake = self->wake;
      auto& ws = self->ws;
      while (!closed) {
        if (queue.empty()) {
          // The timer serves as a wake-up signal: it is set never to expire, and push or close
          // cancels it. The resulting error is expected, so the loop just checks closed and queue
          // again.
          wake.expires_at(asio::steady_timer::time_point::max());
          auto [ec] = co_await wake.async_wait(use_tuple);
          (void)ec;
          continue;
        }
        // Moved into the coroutine frame before sending, because asio::buffer does not own the
        // bytes and they must stay valid until the write completes.
        auto frame = std::move(queue.front());
        queue.pop_front();
        auto [ec, n] = co_await ws->async_write(asio::buffer(frame), use_tuple);
        if (ec) {
          self->close();
          co_return;
        }
      }
    }
  };

  template <class Stream>
  asio::awaitable<void> serve_relay(std::shared_ptr<Stream> stream, http::request<http::string_body> req) {
    // The highest version both sides know.
    std::string offered(req[http::field::sec_websocket_protocol]);
    std::string chosen;
    // The outer loop follows the fixture's order, so its preference wins over the client's. With
    // the default options and an offer of "iroh-relay-v1, iroh-relay-v2", the first pass looks for
    // v2: the item before the comma at 13 does not match, and the one from 14, trimmed of its
    // space, does. A missing header gives an empty offer and no match.
    for (const auto& p : options.protocols) {
      std::size_t pos = 0;
      while (pos <= offered.size() && chosen.empty()) {
        std::size_t comma = offered.find(',', pos);
        std::string item = offered.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        while (!item.empty() && item.front() == ' ') item.erase(item.begin());
        while (!item.empty() && item.back() == ' ') item.pop_back();
        if (item == p) chosen = p;
        if (comma == std::string::npos) break;
        pos = comma + 1;
      }
      if (!chosen.empty()) break;
    }
    // Refused while the stream is still plain HTTP, before its contents are moved into the
    // WebSocket.
    if (req.target() != RELAY_PATH || chosen.empty()) {
      http::response<http::string_body> res{http::status::bad_request, 11};
      res.prepare_payload();
      co_await http::async_write(*stream, res, use_tuple);
      co_return;
    }
    using Ws = websocket::stream<Stream>;
    // The WebSocket takes over the stream's contents, so the old pointer must not be used for I/O
    // from here on.
    auto ws = std::make_shared<Ws>(std::move(*stream));
    auto decorate = [chosen](websocket::response_type& res) {
      res.set(http::field::sec_websocket_protocol, chosen);
    };
    ws->set_option(websocket::stream_base::decorator(decorate));
    // A message above 1048576 bytes makes the read fail, which ends the connection.
    ws->read_message_max(1 << 20);
    beast::get_lowest_layer(*ws).expires_never();
    auto [aec] = co_await ws->async_accept(req, use_tuple);
    if (aec) co_return;
    ws->binary(true);
    const int version = chosen == PROTOCOL_V2 ? 2 : 1;

    // Fresh random bytes for each connection, so a signature made for an earlier one does not
    // verify here.
    std::array<std::uint8_t, 16> challenge;
    crypto::random_bytes(challenge);
    auto challenge_frame = encode_challenge(challenge);
    auto [cec, cn] = co_await ws->async_write(asio::buffer(challenge_frame), use_tuple);
    if (cec) co_return;
    beast::flat_buffer in;
    auto [rec, rn] = co_await ws->async_read(in, use_tuple);
    if (rec) co_return;
    std::vector<std::uint8_t> auth_bytes(static_cast<const std::uint8_t*>(in.data().data()),
                                         static_cast<const std::uint8_t*>(in.data().data()) + in.size());
    auto auth = decode_client_frame(auth_bytes);
    const ClientAuthFrame* client_auth = auth ? std::get_if<ClientAuthFrame>(&*auth) : nullptr;
    // Covers an undecodable frame, a frame of another kind and a bad signature. All get the same
    // denial, and nothing has been registered yet.
    if (client_auth == nullptr ||
        !crypto::ed25519_verify(client_auth->key, client_auth->signature, challenge_message(challenge))) {
      auto deny = encode_denies_auth("signature invalid");
      co_await ws->async_write(asio::buffer(deny), use_tuple);
      co_return;
    }
    const crypto::Bytes32 key = client_auth->key;
    // Registered and counted before the client hears it is confirmed: a test
    // that acts once the client is online (dropping it, dialling it, asking
    // for its protocol) must find it.
    auto conn = std::make_shared<Conn<Ws>>(ws, io);
    // The newest connection of a key takes its slot; the older one is told.
    if (auto old = current.find(key); old != current.end()) {
      if (version == 2) old->second->push(encode_status(RelayStatus::SameEndpointIdConnected));
    }
    current[key] = conn;
    all_connections.emplace(key, conn);
    {
      std::lock_guard lock(mutex);
      ++auth_count[key];
      protocols[key] = chosen;
    }
    publish_registered();
    auto confirm = encode_confirms_auth();
    // Written directly, before the writer starts. The connection is already in current, so frames
    // for it may arrive meanwhile; they wait in its queue, which keeps the confirmation first and
    // avoids two writes at once.
    auto [fec, fn] = co_await ws->async_write(asio::buffer(confirm), use_tuple);
    if (fec) {
      // Removes the slot only if it is still ours, since a newer connection of the same key may
      // have taken it during the write. The authentication count is left as it is.
      if (auto it = current.find(key); it != current.end() && it->second == conn) {
        current.erase(it);
        publish_registered();
      }
      co_return;
    }
    asio::co_spawn(io, Conn<Ws>::writer(conn), asio::detached);

    for (;;) {
      // A read appends to the buffer, so without this the next message would be decoded together
      // with the previous one.
      in.clear();
      auto [ec, n] = co_await ws->async_read(in, use_tuple);
      if (ec) break;
      std::vector<std::uint8_t> bytes(static_cast<const std::uint8_t*>(in.data().data()),
                                      static_cast<const std::uint8_t*>(in.data().data()) + in.size());
      auto frame = decode_client_frame(bytes);
      if (!frame) break;
      if (auto* d = std::get_if<DatagramsFrame>(&*frame)) {
        auto dst = current.find(d->peer);
        if (dst == current.end()) continue;  // unknown destination: dropped silently
        // The frame is rewritten to carry the sender's key, because the client named only the
        // destination.
        dst->second->push(encode_relay_datagrams(key, *d));
        std::lock_guard lock(mutex);
        // Counts one per frame handed to push, whatever number of datagrams it carries and even if
        // a full queue discards it. Frames for unknown destinations were skipped above. No waiter
        // is notified.
        ++forward_count[d->peer];
      } else if (auto* ping = std::get_if<PingFrame>(&*frame)) {
        // The reply goes through the queue because the writer may be in the middle of a write.
        // With answers off the ping is ignored and the connection stays open.
        if (options.answer_pings) conn->push(encode_pong(ping->data));
      } else if (std::holds_alternative<PongFrame>(*frame)) {
      } else {
        break;  // a second ClientAuth
      }
    }
    conn->close();
    // An older connection that ends after being replaced must not evict its successor, hence the
    // comparison with conn.
    if (auto it = current.find(key); it != current.end() && it->second == conn) {
      current.erase(it);
      publish_registered();
    }
  }
};

RelayFixture::RelayFixture(RelayFixtureOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.tls) {
    // The context is set up before any connection is accepted, as serve decides between TLS and
    // plain by whether it exists. A file that cannot be loaded throws here, before the thread
    // starts.
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(impl_->options.tls->cert_chain_pem);
    impl_->tls->use_private_key_file(impl_->options.tls->private_key_pem, ssl::context::pem);
  }
  // Port 0 asks the system for a free port, which port() reads back, so several fixtures can run
  // side by side.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Queued before the thread starts: io.run returns at once when it has no work, and the pending
  // accept is what keeps it running.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

RelayFixture::~RelayFixture() {
  // Sockets are closed on the loop thread because the connection state belongs to it. This must
  // come before stop, since run_on_loop would wait forever on a stopped loop.
  impl_->run_on_loop([&] {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    for (auto& [k, weak] : impl_->all_connections) {
      if (auto p = weak.lock()) p->close();
    }
  });
  impl_->io.stop();
  // Joining is required before the members go away: destroying a joinable std::thread terminates
  // the program.
  impl_->thread.join();
}

std::uint16_t RelayFixture::port() const { return impl_->acceptor.local_endpoint().port(); }

// Ends in a slash, so a caller can append a path directly, as in url() + "pkarr".
std::string RelayFixture::url() const {
  if (impl_->options.tls) return "https://localhost:" + std::to_string(port()) + "/";
  return "http://127.0.0.1:" + std::to_string(port()) + "/";
}

std::vector<crypto::Bytes32> RelayFixture::registered() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->registered_keys;
}

// A key that has not been seen gives zero and adds no entry to the map.
unsigned RelayFixture::authentications(const crypto::Bytes32& key) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->auth_count.find(key);
  return it == impl_->auth_count.end() ? 0 : it->second;
}

unsigned RelayFixture::forwarded_to(const crypto::Bytes32& key) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->forward_count.find(key);
  return it == impl_->forward_count.end() ? 0 : it->second;
}

std::string RelayFixture::protocol_of(const crypto::Bytes32& key) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->protocols.find(key);
  return it == impl_->protocols.end() ? std::string() : it->second;
}

// Goes through all_connections so that a replaced connection is closed as well. When it returns
// the sockets are closed, but the key may still be listed by registered() until each reader
// notices.
void RelayFixture::drop(const crypto::Bytes32& key) {
  impl_->run_on_loop([&] {
    auto range = impl_->all_connections.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
      if (auto p = it->second.lock()) p->close();
    }
  });
}

bool RelayFixture::wait_authentications(const crypto::Bytes32& key, unsigned n,
                                        std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // The condition is checked before sleeping, so a count already reached returns at once. Counts
  // do not reset: to wait for a reconnect after one authentication, pass 2.
  return impl_->changed.wait_for(lock, limit, [&] {
    auto it = impl_->auth_count.find(key);
    return it != impl_->auth_count.end() && it->second >= n;
  });
}

std::vector<PutRequest> RelayFixture::puts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->put_log;
}

bool RelayFixture::wait_puts(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // Woken by serve_http, which logs the request before answering it, so the client may not have
  // its response yet.
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->put_log.size() >= n; });
}

// Applies to PUT requests logged from now on, until changed again.
void RelayFixture::set_put_status(unsigned status) {
  std::lock_guard lock(impl_->mutex);
  impl_->put_status = status;
}

}  // namespace tessarel::relay::testing
