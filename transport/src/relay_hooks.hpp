#pragma once
// The seam between the endpoint's QUIC core and the relay path.
//
// Contract:
// - Relay pseudo-addresses are IPv6 addresses in fd74:7373:7265:6c79::/64.
//   The low 64 bits are an index the relay layer allocates per (relay URL,
//   peer id), starting at 1; index 0 with port 0 is relay_local_address(),
//   the local address of every relayed path. Ports of pseudo-remotes are the
//   relay layer's choice (0 is fine).
// - When config.relay_urls is non-empty, Endpoint::bind calls
//   make_relay_link(hooks, config, seed) once, on the endpoint strand, after
//   the UDP sockets are bound. nullptr means "no relay path" (bind still
//   succeeds). The definition lives in the relay library: a static library
//   target named `tessarel_relay_link` (created in transport/relay/) that
//   links `tessarel_transport_headers`; when that target exists the
//   transport links it, otherwise src/no_relay.cpp supplies a definition
//   returning nullptr.
// - EndpointHooks (implemented by the endpoint) stays valid until the link's
//   close() has completed or the link is destroyed, whichever is first.
//   strand() is the endpoint strand; deliver() must be called on it and
//   feeds one datagram into the QUIC core as if it had arrived from
//   `pseudo_remote` at relay_local_address().
// - RelayLink::send is called on the strand for every outgoing datagram
//   whose remote is a relay pseudo-address; it must not block and must copy
//   what it keeps. online() completes once the home relay has confirmed us
//   (Endpoint::online() awaits it; it must honour cancellation).
//   Endpoint::close() awaits close() once, then destroys the link.
//   pseudo_address_for(peer, url) gives the pseudo-remote used to dial
//   `peer` through the relay at `url` (nullopt: cannot), called on the
//   strand by Endpoint::connect when RemoteAddress::relay_url is set and no
//   direct address is given.
// - A connection stays on the path its handshake used; nothing migrates.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "tessarel/crypto/crypto.hpp"
#include "tessarel/transport/endpoint.hpp"

namespace tessarel::transport::detail {

inline constexpr std::uint8_t kRelayPrefix[8] = {0xfd, 0x74, 0x73, 0x73, 0x72, 0x65, 0x6c, 0x79};

inline bool is_relay_address(const boost::asio::ip::udp::endpoint& ep) {
  if (!ep.address().is_v6()) return false;
  const auto bytes = ep.address().to_v6().to_bytes();
  for (int i = 0; i < 8; ++i) {
    if (bytes[i] != kRelayPrefix[i]) return false;
  }
  return true;
}

// The pseudo-address with the given 64-bit index.
inline boost::asio::ip::udp::endpoint relay_address(std::uint64_t index, std::uint16_t port = 0) {
  boost::asio::ip::address_v6::bytes_type bytes{};
  for (int i = 0; i < 8; ++i) bytes[i] = kRelayPrefix[i];
  for (int i = 0; i < 8; ++i) bytes[15 - i] = static_cast<std::uint8_t>(index >> (8 * i));
  return {boost::asio::ip::address_v6(bytes), port};
}

inline std::uint64_t relay_index(const boost::asio::ip::udp::endpoint& ep) {
  const auto bytes = ep.address().to_v6().to_bytes();
  std::uint64_t index = 0;
  for (int i = 8; i < 16; ++i) index = (index << 8) | bytes[i];
  return index;
}

inline boost::asio::ip::udp::endpoint relay_local_address() { return relay_address(0, 0); }

class EndpointHooks {
public:
  virtual ~EndpointHooks() = default;
  virtual boost::asio::any_io_executor strand() = 0;
  virtual void deliver(const boost::asio::ip::udp::endpoint& pseudo_remote,
                       std::span<const std::uint8_t> datagram) = 0;
  virtual PublicKey id() = 0;
};

class RelayLink {
public:
  virtual ~RelayLink() = default;
  virtual void send(const boost::asio::ip::udp::endpoint& pseudo_remote, std::span<const std::uint8_t> datagram) = 0;
  // Home relay confirmed.
  virtual boost::asio::awaitable<void> online() = 0;
  virtual boost::asio::awaitable<void> close() = 0;
  // For dialling via a relay.
  virtual std::optional<boost::asio::ip::udp::endpoint> pseudo_address_for(const PublicKey& peer,
                                                                           const std::string& relay_url) = 0;
};

std::unique_ptr<RelayLink> make_relay_link(EndpointHooks& hooks, const EndpointConfig& config,
                                           const crypto::SecretSeed& seed);

}  // namespace tessarel::transport::detail
