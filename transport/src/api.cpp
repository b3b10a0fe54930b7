// The public handles: each call hops onto the endpoint strand, where the
// QUIC state lives, and waits there on per-stream or per-connection
// readiness. Every wait honours cancellation.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "impl.hpp"
#include "tessarel/runtime/spawn.hpp"

namespace tessarel::transport {

namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;

// A reset by the peer is more specific than the connection's own error, so it wins. Without a
// reset the text comes from the connection, so callers use this when one of the two has happened.
std::string stream_error(const StreamImpl& s) {
  if (s.rx_reset) return "stream reset by peer (code " + std::to_string(*s.rx_reset) + ")";
  return s.conn->error_text();
}

// Runs on the strand and copies out as much buffered data as fits, waiting only when nothing is
// buffered. For a non-empty buffer, 0 means the peer finished the stream.
awaitable<Result<std::size_t>> read_on_strand(std::shared_ptr<StreamImpl> s, std::span<std::uint8_t> buf) {
  auto& c = *s->conn;
  // Must cover every condition that lets the loop below return. One left out would leave a reader
  // asleep after the event it needed.
  auto ready = [&] { return s->rx_buffered > 0 || s->rx_fin || s->rx_reset || s->rx_stopped || c.ended(); };
  for (;;) {
    // Buffered bytes come before the checks for FIN, reset and connection end, so data that had
    // already arrived is still handed over after any of these.
    if (s->rx_buffered > 0) {
      std::size_t n = 0;
      while (n < buf.size() && !s->rx.empty()) {
        auto& front = s->rx.front();
        // rx_head is the read position in the front chunk. With chunks of 5 and 10 bytes, rx_head
        // 2 and a buffer of 8, the first pass takes 3 and pops the chunk, the second takes 5. That
        // leaves rx_head at 5 and rx_buffered down from 13 to 5.
        const auto take = std::min(buf.size() - n, front.size() - s->rx_head);
        std::memcpy(buf.data() + n, front.data() + s->rx_head, take);
        n += take;
        s->rx_head += take;
        if (s->rx_head == front.size()) {
          s->rx.pop_front();
          s->rx_head = 0;
        }
      }
      s->rx_buffered -= n;
      // Credit goes back only as the application consumes: backpressure.
      if (c.state == ConnState::established && !s->closed) {
        ngtcp2_conn_extend_max_stream_offset(c.conn, s->id, n);
        ngtcp2_conn_extend_max_offset(c.conn, n);
        c.schedule_flush();
      } else if (c.state == ConnState::established) {
        // The stream is closed, so its own window no longer matters, but its bytes still count
        // against the window shared by the whole connection. Without this credit, each such stream
        // would shrink that window for the others.
        ngtcp2_conn_extend_max_offset(c.conn, n);
        c.schedule_flush();
      }
      co_return n;
    }
    // Checked before c.ended(), so a stream the peer finished properly still reads as a clean end
    // after the connection has gone.
    if (s->rx_fin) co_return 0;
    if (s->rx_reset || c.ended()) co_return fail(stream_error(*s));
    if (s->rx_stopped) co_return fail("stream stopped");
    if (!co_await s->notifier->wait(ready)) co_return fail("read cancelled");
  }
}

// Accepts as much as the send buffer has room for and returns that count, which may be less than
// asked. Success means the bytes are queued, not that the peer has them.
awaitable<Result<std::size_t>> write_on_strand(std::shared_ptr<StreamImpl> s, std::span<const std::uint8_t> buf) {
  auto& c = *s->conn;
  auto ready = [&] {
    return s->tx_end - s->tx_acked < detail::kSendBufferLimit || s->tx_stopped || s->tx_reset || s->closed ||
           c.ended();
  };
  for (;;) {
    // The final states are checked before the free space, so a write to a dead stream fails even
    // when there is room.
    if (s->tx_stopped) co_return fail("stream stopped by peer");
    if (s->tx_reset) co_return fail("stream was reset");
    if (s->fin_requested) co_return fail("stream already finished");
    if (c.ended()) co_return fail(c.error_text());
    if (s->closed) co_return fail("stream closed");
    // Bytes count as buffered until they are acknowledged, not just until sent. With 100 bytes of
    // room and a 300-byte buffer, 100 are taken and write_all() comes back with the other 200.
    const auto buffered = s->tx_end - s->tx_acked;
    if (buffered < detail::kSendBufferLimit) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), detail::kSendBufferLimit - buffered));
      // The chunk records its starting stream offset, so it must be built before tx_end moves on.
      // The copy frees the caller's buffer once the call returns.
      s->tx.push_back(StreamImpl::Chunk{s->tx_end, std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)});
      s->tx_end += n;
      c.enqueue_send(s);
      c.schedule_flush();
      co_return n;
    }
    if (!co_await s->notifier->wait(ready)) co_return fail("write cancelled");
  }
}

// Repeated calls, and calls after a reset or close, do nothing, which lets the destructor call
// finish() without knowing the stream's state. Setting fin_requested makes later writes fail.
void finish_on_strand(const std::shared_ptr<StreamImpl>& s) {
  auto& c = *s->conn;
  if (s->fin_requested || s->tx_reset || s->closed || c.ended()) return;
  s->fin_requested = true;
  c.enqueue_send(s);
  c.schedule_flush();
}

// Still takes effect after finish(), since fin_requested is not checked. The wake lets a writer
// waiting for buffer space see tx_reset and return an error.
void reset_on_strand(const std::shared_ptr<StreamImpl>& s, std::uint64_t code) {
  auto& c = *s->conn;
  if (s->tx_reset || s->closed || c.state != ConnState::established) return;
  s->tx_reset = true;
  ngtcp2_conn_shutdown_stream_write(c.conn, s->id, code);
  detail::wake(s->notifier);
  c.schedule_flush();
}

// Discards unread data and asks the peer to stop sending. A second call has no effect, so the
// first code is the one that counts.
void stop_on_strand(const std::shared_ptr<StreamImpl>& s, std::uint64_t code) {
  auto& c = *s->conn;
  if (s->rx_stopped) return;
  s->rx_stopped = true;
  const auto unread = s->rx_buffered;
  s->rx.clear();
  s->rx_head = 0;
  s->rx_buffered = 0;
  if (c.state != ConnState::established) return;
  // The discarded bytes will never be read, so their connection credit is returned here; otherwise
  // that part of the shared window would be lost.
  if (unread > 0) ngtcp2_conn_extend_max_offset(c.conn, unread);
  // If the peer has already finished or reset its side, or the stream is closed, there is nothing
  // left to stop.
  if (!s->closed && !s->rx_fin && !s->rx_reset) ngtcp2_conn_shutdown_stream_read(c.conn, s->id, code);
  detail::wake(s->notifier);
  c.schedule_flush();
}

// Streams already queued are handed out even after the connection has ended; the error comes once
// the queue is empty.
awaitable<Result<std::shared_ptr<StreamImpl>>> accept_bi_on_strand(std::shared_ptr<ConnectionImpl> c) {
  auto ready = [&] { return !c->incoming.empty() || c->ended(); };
  for (;;) {
    if (!c->incoming.empty()) {
      auto s = c->incoming.front();
      c->incoming.pop_front();
      co_return s;
    }
    if (c->ended()) co_return fail(c->error_text());
    if (!co_await c->notifier->wait(ready)) co_return fail("accept cancelled");
  }
}

awaitable<Result<std::shared_ptr<StreamImpl>>> open_bi_on_strand(std::shared_ptr<ConnectionImpl> c) {
  // ended() comes first so that ngtcp2 is not queried on a connection that is over.
  auto ready = [&] { return c->ended() || ngtcp2_conn_get_streams_bidi_left(c->conn) > 0; };
  for (;;) {
    if (c->ended()) co_return fail(c->error_text());
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr);
    if (rv == 0) co_return c->add_stream(id);
    // Being blocked means the peer's stream limit is used up, which passes when it grants more.
    // Any other error is final. The open is retried in a loop because another waiter may take the
    // new slot first.
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return fail(std::string("open stream: ") + ngtcp2_strerror(rv));
    if (!co_await c->notifier->wait(ready)) co_return fail("open stream cancelled");
  }
}

// Cancellation is reported inside CloseInfo, as there is no error channel. The last line depends
// on close_info being set whenever ended() is true.
awaitable<CloseInfo> closed_on_strand(std::shared_ptr<ConnectionImpl> c) {
  auto ready = [&] { return c->ended(); };
  while (!c->ended()) {
    if (!co_await c->notifier->wait(ready)) co_return CloseInfo{false, 0, {}, "wait cancelled"};
  }
  co_return *c->close_info;
}

// Any state other than handshaking ends the wait. A recorded handshake_error is more precise than
// the connection's general text, so it is preferred.
awaitable<Result<void>> handshake_on_strand(std::shared_ptr<ConnectionImpl> c) {
  auto ready = [&] { return c->state != ConnState::handshaking; };
  while (c->state == ConnState::handshaking) {
    if (!co_await c->notifier->wait(ready)) co_return fail("handshake cancelled");
  }
  if (c->state == ConnState::established) co_return Result<void>{};
  if (c->handshake_error) co_return fail(*c->handshake_error);
  co_return fail("handshake failed: " + c->error_text());
}

// Credentials are in place before the receive loops start, and the relay link is made last. A
// failure leaves the endpoint partly built, and Endpoint::bind() then closes it.
awaitable<Result<void>> bind_on_strand(std::shared_ptr<EndpointImpl> e) {
  auto cred = detail::TlsCredentials::create(e->seed, tls_verify_callback());
  if (!cred) co_return fail(cred.error());
  e->credentials.emplace(std::move(*cred));
  if (auto r = e->open_sockets(); !r) co_return fail(r.error());
  // The raw socket pointer is valid only while e->sockets owns the socket, so the loop is also
  // given the shared pointer to the endpoint.
  for (auto& s : e->sockets) runtime::spawn_detached(e->strand_, e->receive_loop(e, s.get()));
  if (!e->config.relay_urls.empty()) e->relay = detail::make_relay_link(*e, e->config, e->seed);
  co_return Result<void>{};
}

// Runs op on the strand and resumes the caller on its own executor. An awaitable does not start
// until awaited, so the body of op first runs on the strand even though its arguments were
// evaluated by the caller.
template <class T>
awaitable<T> on(const Strand& strand, awaitable<T> op) {
  co_return co_await boost::asio::co_spawn(strand, std::move(op), use_awaitable);
}

}  // namespace

// ---- SendStream

SendStream::SendStream(std::shared_ptr<StreamImpl> s) : stream_(std::move(s)) {}
// Moving leaves stream_ null, which is why the methods test it and why a moved-from handle does
// nothing when destroyed.
SendStream::SendStream(SendStream&&) noexcept = default;
SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    if (stream_) (void)finish();
    stream_ = std::move(other.stream_);
  }
  return *this;
}
// Dropping the handle ends the stream in order rather than resetting it, so the peer sees a normal
// end of data. Call reset() first to abandon it.
SendStream::~SendStream() {
  if (stream_) (void)finish();
}

// buf is read later, on the strand, so it must stay valid until the await completes.
awaitable<Result<std::size_t>> SendStream::write_some(std::span<const std::uint8_t> buf) {
  if (!stream_) co_return fail("stream closed");
  if (buf.empty()) co_return 0;
  co_return co_await on(stream_->conn->strand, write_on_strand(stream_, buf));
}

// On failure, earlier pieces may already have been queued, and the caller is not told how many
// bytes that was.
awaitable<Result<void>> SendStream::write_all(std::span<const std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = co_await write_some(buf);
    if (!n) co_return fail(n.error());
    // Without this, a write that made no progress would loop for ever.
    if (*n == 0) co_return fail("write zero");
    buf = buf.subspan(*n);
  }
  co_return Result<void>{};
}

// Success means the request was posted. The lambda holds its own reference, so the stream outlives
// the handle, and a write that was awaited earlier has already run on the strand.
Result<void> SendStream::finish() {
  if (!stream_) return fail("stream closed");
  boost::asio::post(stream_->conn->strand, [s = stream_] { finish_on_strand(s); });
  return {};
}

void SendStream::reset(std::uint64_t code) {
  if (!stream_) return;
  boost::asio::post(stream_->conn->strand, [s = stream_, code] { reset_on_strand(s, code); });
}

// ---- RecvStream

RecvStream::RecvStream(std::shared_ptr<StreamImpl> s) : stream_(std::move(s)) {}
RecvStream::RecvStream(RecvStream&&) noexcept = default;
RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    if (stream_) stop(0);
    stream_ = std::move(other.stream_);
  }
  return *this;
}
// Dropping the handle tells the peer to stop with code 0; a stop already made with another code
// stands.
RecvStream::~RecvStream() {
  if (stream_) stop(0);
}

// An empty buffer returns 0 at once, so 0 marks the end of the stream only when the buffer had
// room.
awaitable<Result<std::size_t>> RecvStream::read_some(std::span<std::uint8_t> buf) {
  if (!stream_) co_return fail("stream closed");
  if (buf.empty()) co_return 0;
  co_return co_await on(stream_->conn->strand, read_on_strand(stream_, buf));
}

void RecvStream::stop(std::uint64_t code) {
  if (!stream_) return;
  boost::asio::post(stream_->conn->strand, [s = stream_, code] { stop_on_strand(s, code); });
}

// ---- Connection

Connection::Connection(std::shared_ptr<ConnectionImpl> c) : impl_(std::move(c)) {}

PublicKey Connection::remote_id() const { return impl_->remote_id; }
std::string Connection::alpn() const { return impl_->alpn; }

awaitable<Result<BiStream>> Connection::accept_bi() {
  auto s = co_await on(impl_->strand, accept_bi_on_strand(impl_));
  if (!s) co_return fail(s.error());
  co_return BiStream{SendStream(impl_->stream_handle(*s)), RecvStream(impl_->stream_handle(*s))};
}

awaitable<Result<BiStream>> Connection::open_bi() {
  auto s = co_await on(impl_->strand, open_bi_on_strand(impl_));
  if (!s) co_return fail(s.error());
  co_return BiStream{SendStream(impl_->stream_handle(*s)), RecvStream(impl_->stream_handle(*s))};
}

// The reason is copied because the caller's view may be gone by the time the posted task runs.
void Connection::close(std::uint64_t code, std::string_view reason) {
  boost::asio::post(impl_->strand, [c = impl_, code, r = std::string(reason)]() mutable { c->app_close(code, std::move(r)); });
}

awaitable<CloseInfo> Connection::closed() { co_return co_await on(impl_->strand, closed_on_strand(impl_)); }

// ---- Incoming

Incoming::Incoming(std::shared_ptr<ConnectionImpl> c) : impl_(std::move(c)) {}

// A Connection is handed out only after the handshake has succeeded.
awaitable<Result<Connection>> Incoming::handshake() {
  auto r = co_await on(impl_->strand, handshake_on_strand(impl_));
  if (!r) co_return fail(r.error());
  co_return Connection(impl_);
}

// ---- Endpoint

Endpoint::Endpoint(std::shared_ptr<EndpointImpl> e) : impl_(std::move(e)) {}

awaitable<Result<Endpoint>> Endpoint::bind(boost::asio::any_io_executor ex, const crypto::SecretSeed& seed,
                                           std::string alpn, EndpointConfig config) {
  if (alpn.empty()) co_return fail("bind endpoint: empty ALPN");
  auto impl = std::make_shared<EndpointImpl>(ex, seed, std::move(alpn), std::move(config));
  auto r = co_await on(impl->strand_, bind_on_strand(impl));
  if (!r) {
    // The failed bind may have opened some sockets, so the endpoint is closed on its strand before
    // the error is returned.
    auto close = impl->close_on_strand();
    co_await on(impl->strand_, std::move(close));
    co_return fail(r.error());
  }
  auto guard = std::make_shared<EndpointGuard>(impl);
  // The handle points at the endpoint but shares ownership of the guard. The receive loops refer
  // to the endpoint itself, so they do not keep the guard alive, and it is destroyed when the last
  // handle goes.
  co_return Endpoint(std::shared_ptr<EndpointImpl>(guard, impl.get()));
}

PublicKey Endpoint::id() const { return impl_->id_; }

std::vector<udp::endpoint> Endpoint::bound_addresses() const { return impl_->bound; }

awaitable<void> Endpoint::online() { co_await on(impl_->strand_, impl_->online_on_strand()); }

// A null connection from the strand becomes nullopt, which callers must treat as having nothing to
// accept.
awaitable<std::optional<Incoming>> Endpoint::accept() {
  auto c = co_await on(impl_->strand_, impl_->accept_on_strand());
  if (!c) co_return std::nullopt;
  co_return EndpointImpl::make_incoming(std::move(c));
}

awaitable<Result<Connection>> Endpoint::connect(RemoteAddress to, std::string alpn) {
  auto c = co_await on(impl_->strand_, impl_->connect_on_strand(std::move(to), std::move(alpn)));
  if (!c) co_return fail(c.error());
  co_return EndpointImpl::make_connection(std::move(*c));
}

awaitable<void> Endpoint::close() { co_await on(impl_->strand_, impl_->close_on_strand()); }

}  // namespace tessarel::transport
