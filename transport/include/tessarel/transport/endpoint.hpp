#pragma once
// The peer-to-peer QUIC transport: endpoints named by Ed25519 public keys,
// speaking the public iroh network's wire protocol (QUIC v1, TLS 1.3 with
// raw public keys both ways, one ALPN).
//
// Everything here is a coroutine on the project's runtime returning error
// values; nothing of ngtcp2, GnuTLS or sockets shows through. Handles are
// cheap to copy and may be used from any runtime thread: each endpoint runs
// its QUIC work on one strand of its own.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessarel/crypto/crypto.hpp"
#include "tessarel/runtime/byte_stream.hpp"
#include "tessarel/runtime/error.hpp"

namespace tessarel::transport {

// The 32-byte Ed25519 public key that names an endpoint.
using PublicKey = crypto::Bytes32;

// What the transport reads for itself. from_environment() takes the
// defaults and applies TESSAREL_BIND_ADDR, TESSAREL_RELAY_URLS and
// TESSAREL_PKARR_URL; a malformed value is an error with a clear message.
struct EndpointConfig {
  // Local UDP addresses to bind. Empty: all interfaces, IPv4 and IPv6, a
  // port the system picks.
  std::vector<boost::asio::ip::udp::endpoint> bind_addresses;
  // Relay servers to choose the home relay from. Empty: no relays; the
  // endpoint is online as soon as it is bound (direct paths only).
  std::vector<std::string> relay_urls;
  // Base URL of the address publication service. Empty: publish nothing.
  std::string pkarr_url;

  static Result<EndpointConfig> defaults();
  static Result<EndpointConfig> from_environment();
};

class Connection;
struct ConnectionImpl;
struct EndpointImpl;
struct StreamImpl;

// Why a connection ended, as the application or the transport said it.
struct CloseInfo {
  bool application = false;  // an application close (code and reason from the app)
  std::uint64_t code = 0;
  std::string reason;
  std::string message;  // human-readable, e.g. "closed by peer: auth-failed (code 0)"
};

// The send half of a bidirectional stream. Releasing it finishes the stream.
class SendStream final : public ByteWriter {
public:
  SendStream() = default;
  SendStream(SendStream&&) noexcept;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream() override;

  // Takes some bytes once the stream's send window has room; the transport
  // keeps them until the peer acknowledges them.
  boost::asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> buf) override;
  boost::asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> buf);
  // Ends the send side (FIN after the queued bytes). Idempotent.
  Result<void> finish();
  // Abandons the send side with an application error code (RESET_STREAM).
  void reset(std::uint64_t code);

private:
  friend class Connection;
  explicit SendStream(std::shared_ptr<StreamImpl> s);
  std::shared_ptr<StreamImpl> stream_;
};

// The receive half. Releasing it before the end tells the peer to stop
// sending (STOP_SENDING).
class RecvStream final : public ByteReader {
public:
  RecvStream() = default;
  RecvStream(RecvStream&&) noexcept;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream() override;

  // At least one byte, or 0 once the peer finished the stream; an error on
  // a reset stream or a closed or lost connection.
  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  void stop(std::uint64_t code);

private:
  friend class Connection;
  explicit RecvStream(std::shared_ptr<StreamImpl> s);
  std::shared_ptr<StreamImpl> stream_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

class Connection {
public:
  Connection() = default;

  // The peer's key as the TLS handshake proved it; never a claimed one.
  PublicKey remote_id() const;
  std::string alpn() const;

  // The next bidirectional stream the peer opens; an error once the
  // connection is closed or lost.
  boost::asio::awaitable<Result<BiStream>> accept_bi();
  boost::asio::awaitable<Result<BiStream>> open_bi();

  // Closes with an application error code and reason (the reason reaches
  // the peer intact). Returns at once; the close is sent in the background.
  void close(std::uint64_t code, std::string_view reason);
  // Completes when the connection has ended, whichever side ended it.
  boost::asio::awaitable<CloseInfo> closed();

  explicit operator bool() const noexcept { return impl_ != nullptr; }

private:
  friend struct EndpointImpl;
  friend class Incoming;
  explicit Connection(std::shared_ptr<ConnectionImpl> c);
  std::shared_ptr<ConnectionImpl> impl_;
};

// A connection attempt that has arrived but not finished its handshake.
class Incoming {
public:
  // Completes the handshake: an established connection, or an error with a
  // message text.
  boost::asio::awaitable<Result<Connection>> handshake();

private:
  friend struct EndpointImpl;
  explicit Incoming(std::shared_ptr<ConnectionImpl> c);
  std::shared_ptr<ConnectionImpl> impl_;
};

// How to reach a remote endpoint when dialling.
struct RemoteAddress {
  PublicKey id{};
  std::vector<boost::asio::ip::udp::endpoint> direct;
  std::optional<std::string> relay_url;
};

class Endpoint {
public:
  // Binds sockets and starts the endpoint under the key of `seed`,
  // accepting exactly `alpn`. Cancellable: an unfinished bind is abandoned.
  static boost::asio::awaitable<Result<Endpoint>> bind(boost::asio::any_io_executor ex,
                                                       const crypto::SecretSeed& seed, std::string alpn,
                                                       EndpointConfig config);

  Endpoint() = default;

  PublicKey id() const;
  std::vector<boost::asio::ip::udp::endpoint> bound_addresses() const;
  // Completes once the endpoint is reachable: at once without relays,
  // otherwise when its home relay confirmed it. Cancellable.
  boost::asio::awaitable<void> online();
  // The next incoming connection attempt, or nothing once the endpoint
  // accepts no more (it was closed). Cancellable: nothing is lost.
  boost::asio::awaitable<std::optional<Incoming>> accept();
  // Dials a remote endpoint with one ALPN; the remote's key must be `to.id`.
  boost::asio::awaitable<Result<Connection>> connect(RemoteAddress to, std::string alpn);
  // Closes every connection (a transport-level close), stops accepting and
  // releases the sockets; completes when all of it is done.
  boost::asio::awaitable<void> close();

  explicit operator bool() const noexcept { return impl_ != nullptr; }

private:
  explicit Endpoint(std::shared_ptr<EndpointImpl> e);
  std::shared_ptr<EndpointImpl> impl_;
};

}  // namespace tessarel::transport
