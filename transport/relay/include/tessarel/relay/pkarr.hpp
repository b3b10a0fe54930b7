#pragma once
// Address publication records: the z-base-32 name of a key and the signed
// packet (a DNS message of TXT records) that tells the network how to reach
// an endpoint.

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessarel/crypto/crypto.hpp"
#include "tessarel/runtime/error.hpp"

namespace tessarel::relay {

// z-base-32, most significant bit first, no padding (52 characters for 32 bytes).
std::string z32_encode(std::span<const std::uint8_t> data);

constexpr std::uint32_t PKARR_TTL_SECONDS = 30;
constexpr std::size_t MAX_DNS_PACKET_SIZE = 1000;

// Whether an address is worth telling the world: not unspecified, loopback,
// link-local or private.
bool is_publishable(const boost::asio::ip::address& address);

// `addr=` text of a socket address: 1.2.3.4:5678 or [2001:db8::1]:5678.
std::string socket_address_text(const boost::asio::ip::udp::endpoint& ep);

// The DNS message: one TXT record per attribute under `_iroh.<z32(id)>`,
// `relay=` first, then one `addr=` per publishable address.
Result<std::vector<std::uint8_t>> build_endpoint_dns_packet(const crypto::Bytes32& id, std::string_view relay_url,
                                                            std::span<const boost::asio::ip::udp::endpoint> addrs);

// The bytes the signature covers: `3:seqi<ts>e1:v<len>:<dns>`.
std::vector<std::uint8_t> pkarr_signable(std::uint64_t timestamp_us, std::span<const std::uint8_t> dns);

// The PUT body: signature(64) | timestamp (8, big-endian) | DNS message.
std::vector<std::uint8_t> build_signed_packet(const crypto::SecretSeed& seed, std::uint64_t timestamp_us,
                                              std::span<const std::uint8_t> dns);

}  // namespace tessarel::relay
