#pragma once
// The endpoint's QUIC core: ngtcp2 connections keyed by connection id, their
// streams, and the UDP driver. Everything here runs on the endpoint strand
// unless said otherwise; ngtcp2 is not thread-safe.

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "relay_hooks.hpp"
#include "tessarel/runtime/notifier.hpp"
#include "tessarel/transport/endpoint.hpp"
#include "tls.hpp"

namespace tessarel::transport {

using udp = boost::asio::ip::udp;
using Strand = boost::asio::strand<boost::asio::any_io_executor>;

namespace detail {

inline constexpr std::size_t kCidLength = 16;
inline constexpr std::size_t kMaxUdpPayload = 1452;
// Datagrams sent in one system call (their total stays under 64 KiB).
inline constexpr std::size_t kBatchPackets = 40;
// Receive windows: what a peer may send ahead of the application's reads.
inline constexpr std::uint64_t kStreamWindow = 2 * 1024 * 1024;
inline constexpr std::uint64_t kConnectionWindow = 16 * 1024 * 1024;
inline constexpr std::uint64_t kMaxConcurrentStreams = 100;
// Bytes a stream keeps queued or unacknowledged before writes wait.
inline constexpr std::uint64_t kSendBufferLimit = 1024 * 1024;
inline constexpr std::size_t kMaxPendingIncoming = 256;
inline constexpr ngtcp2_duration kIdleTimeout = 30ull * NGTCP2_SECONDS;
inline constexpr ngtcp2_duration kKeepAlive = 5ull * NGTCP2_SECONDS;
inline constexpr ngtcp2_duration kHandshakeTimeout = 10ull * NGTCP2_SECONDS;

ngtcp2_tstamp now_ts();
void wake(const std::shared_ptr<runtime::Notifier>& n);

}  // namespace detail

struct EndpointImpl;

// The verify callback every session runs (it reads and checks the peer key).
gnutls_certificate_verify_function* tls_verify_callback();

struct StreamImpl {
  std::shared_ptr<ConnectionImpl> conn;
  std::int64_t id = -1;
  std::shared_ptr<runtime::Notifier> notifier = runtime::Notifier::create();

  // Receive side: bytes delivered in order, not yet read by the application.
  std::deque<std::vector<std::uint8_t>> rx;
  std::size_t rx_head = 0;
  std::uint64_t rx_buffered = 0;
  bool rx_fin = false;
  std::optional<std::uint64_t> rx_reset;
  bool rx_stopped = false;

  // Send side: every byte stays here until the peer acknowledged it, since
  // ngtcp2 references rather than copies stream data.
  struct Chunk {
    std::uint64_t offset;
    std::vector<std::uint8_t> data;
  };
  std::deque<Chunk> tx;
  std::uint64_t tx_sent = 0;
  std::uint64_t tx_end = 0;
  std::uint64_t tx_acked = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool tx_reset = false;
  bool tx_stopped = false;  // by the peer

  bool queued = false;  // in the connection's send queue
  bool closed = false;  // ngtcp2 is done with it

  bool has_unsent() const { return tx_sent < tx_end || (fin_requested && !fin_sent); }
};

enum class ConnState { handshaking, established, closing, draining, closed };

struct AppGuard;

struct ConnectionImpl : std::enable_shared_from_this<ConnectionImpl> {
  ConnectionImpl(const std::shared_ptr<EndpointImpl>& ep, detail::Role role);
  ~ConnectionImpl();
  ConnectionImpl(const ConnectionImpl&) = delete;
  ConnectionImpl& operator=(const ConnectionImpl&) = delete;

  std::weak_ptr<EndpointImpl> endpoint;
  Strand strand;
  detail::Role role;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  std::string alpn;
  std::optional<PublicKey> expected_id;
  PublicKey remote_id{};
  std::string verify_failure;

  // The path the handshake runs on; nullptr socket: the relay path.
  udp::endpoint local;
  udp::endpoint remote;
  struct UdpSocket* socket = nullptr;

  ConnState state = ConnState::handshaking;
  std::optional<Error> handshake_error;
  std::optional<CloseInfo> close_info;
  std::optional<std::pair<std::uint64_t, std::string>> pending_app_close;
  ngtcp2_tstamp drain_until = 0;
  std::vector<std::uint8_t> close_packet;

  std::map<std::int64_t, std::shared_ptr<StreamImpl>> streams;
  std::deque<std::shared_ptr<StreamImpl>> incoming;
  std::deque<std::shared_ptr<StreamImpl>> send_queue;
  std::shared_ptr<runtime::Notifier> notifier = runtime::Notifier::create();

  boost::asio::steady_timer timer;
  ngtcp2_tstamp timer_at = UINT64_MAX;
  std::uint64_t timer_gen = 0;
  bool flush_posted = false;
  bool dirty = false;
  std::vector<std::string> cids;
  std::weak_ptr<AppGuard> app_guard;

  Result<void> init_server(const ngtcp2_pkt_hd& hd, const udp::endpoint& local, const udp::endpoint& remote,
                           UdpSocket* socket);
  Result<void> init_client(const PublicKey& id, const std::string& alpn, const udp::endpoint& local,
                           const udp::endpoint& remote, UdpSocket* socket);

  void on_packet(const udp::endpoint& local, const udp::endpoint& remote, std::span<const std::uint8_t> data);
  void flush();
  void schedule_flush();
  void arm_timer();
  void on_timer();
  void app_close(std::uint64_t code, std::string reason);
  void endpoint_close();
  void release();

  // Application-side helpers (strand).
  std::shared_ptr<ConnectionImpl> app_handle();
  std::shared_ptr<StreamImpl> stream_handle(const std::shared_ptr<StreamImpl>& s);
  std::shared_ptr<StreamImpl> add_stream(std::int64_t id);
  void enqueue_send(const std::shared_ptr<StreamImpl>& s);
  std::string error_text() const;
  bool ended() const { return state >= ConnState::closing; }

private:
  void fail_connection(int liberr);
  void on_peer_close();
  void send_close(const ngtcp2_connection_close_error& ccerr);
  void after_read();
  void register_cid(const ngtcp2_cid& cid);
  void wake_all();
  ngtcp2_callbacks callbacks() const;
  void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params) const;

  friend struct Callbacks;
};

// Holds a connection open while the application has a handle to it;
// releasing the last one closes the connection (code 0).
struct AppGuard {
  explicit AppGuard(std::shared_ptr<ConnectionImpl> c) : conn(std::move(c)) {}
  ~AppGuard();
  std::shared_ptr<ConnectionImpl> conn;
};

struct UdpSocket {
  explicit UdpSocket(const Strand& strand) : socket(strand) {}
  udp::socket socket;
  udp::endpoint local;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(65536);
};

struct EndpointImpl : detail::EndpointHooks, std::enable_shared_from_this<EndpointImpl> {
  EndpointImpl(boost::asio::any_io_executor ex, const crypto::SecretSeed& seed, std::string alpn,
               EndpointConfig config);
  ~EndpointImpl() override;

  Strand strand_;
  crypto::SecretSeed seed;
  PublicKey id_{};
  std::string alpn;
  EndpointConfig config;
  std::optional<detail::TlsCredentials> credentials;
  std::array<std::uint8_t, 32> reset_secret{};

  std::vector<std::unique_ptr<UdpSocket>> sockets;
  std::vector<udp::endpoint> bound;
  std::unordered_map<std::string, std::shared_ptr<ConnectionImpl>> by_cid;
  std::vector<std::shared_ptr<ConnectionImpl>> conns;
  std::deque<std::shared_ptr<ConnectionImpl>> accept_queue;
  std::vector<std::shared_ptr<ConnectionImpl>> dirty;
  std::shared_ptr<runtime::Notifier> notifier = runtime::Notifier::create();
  std::unique_ptr<detail::RelayLink> relay;
  bool closed = false;
  bool gso = true;  // until the kernel says otherwise
  std::vector<std::uint8_t> tx_buffer = std::vector<std::uint8_t>(detail::kBatchPackets * detail::kMaxUdpPayload);

  Result<void> open_sockets();
  boost::asio::awaitable<void> receive_loop(std::shared_ptr<EndpointImpl> self, UdpSocket* socket);
  void on_datagram(UdpSocket* socket, const udp::endpoint& local, const udp::endpoint& remote,
                   std::span<const std::uint8_t> data);
  void flush_dirty();
  void send_packet(ConnectionImpl& c, const ngtcp2_path& path, std::span<const std::uint8_t> data);
  // Datagrams of `segment` bytes (the last may be shorter), back to back.
  void send_packets(ConnectionImpl& c, const udp::endpoint& to, std::span<const std::uint8_t> data,
                    std::size_t segment);
  void register_cid(std::string cid, const std::shared_ptr<ConnectionImpl>& c);
  void unregister_cid(const std::string& cid);
  void forget(ConnectionImpl* c);

  boost::asio::awaitable<Result<std::shared_ptr<ConnectionImpl>>> connect_on_strand(RemoteAddress to,
                                                                                    std::string alpn);
  boost::asio::awaitable<std::shared_ptr<ConnectionImpl>> accept_on_strand();
  boost::asio::awaitable<void> close_on_strand();
  boost::asio::awaitable<void> online_on_strand();

  static Connection make_connection(std::shared_ptr<ConnectionImpl> c) { return Connection(std::move(c)); }
  static Incoming make_incoming(std::shared_ptr<ConnectionImpl> c) { return Incoming(std::move(c)); }

  // EndpointHooks
  boost::asio::any_io_executor strand() override { return strand_; }
  void deliver(const udp::endpoint& pseudo_remote, std::span<const std::uint8_t> datagram) override;
  PublicKey id() override { return id_; }
};

// Endpoint handles share one of these; releasing the last closes it.
struct EndpointGuard {
  explicit EndpointGuard(std::shared_ptr<EndpointImpl> e) : ep(std::move(e)) {}
  ~EndpointGuard();
  std::shared_ptr<EndpointImpl> ep;
};

}  // namespace tessarel::transport
