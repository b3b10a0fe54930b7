#pragma once
// The relay protocol's frames. Every frame is one binary WebSocket message:
// a frame type (a QUIC varint; every type fits one byte) and its body.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tessarel/crypto/crypto.hpp"
#include "tessarel/runtime/error.hpp"

namespace tessarel::relay {

constexpr std::string_view RELAY_PATH = "/relay";
constexpr std::string_view PROTOCOL_V1 = "iroh-relay-v1";
constexpr std::string_view PROTOCOL_V2 = "iroh-relay-v2";
constexpr std::string_view CHALLENGE_CONTEXT = "iroh-relay handshake v1 challenge signature";
// Largest frame body after the type.
constexpr std::size_t MAX_PACKET_SIZE = 64 * 1024;

enum class FrameType : std::uint8_t {
  ServerChallenge = 0,
  ClientAuth = 1,
  ServerConfirmsAuth = 2,
  ServerDeniesAuth = 3,
  ClientToRelayDatagram = 4,
  ClientToRelayDatagramBatch = 5,
  RelayToClientDatagram = 6,
  RelayToClientDatagramBatch = 7,
  EndpointGone = 8,
  Ping = 9,
  Pong = 10,
  Health = 11,
  Restarting = 12,
  Status = 13,
};

enum class RelayStatus : std::uint8_t { Healthy = 0, SameEndpointIdConnected = 1, RateLimited = 2 };

using PingData = std::array<std::uint8_t, 8>;

// Frames a server sends.
struct ChallengeFrame { std::array<std::uint8_t, 16> challenge; };
struct ConfirmsAuthFrame {};
struct DeniesAuthFrame { std::string reason; };
// Type 6 or 7; type 6 is one datagram (segment_size 0).
struct DatagramsFrame {
  crypto::Bytes32 peer;
  std::uint8_t ecn = 0;
  std::uint16_t segment_size = 0;
  std::vector<std::uint8_t> payload;
  // The datagrams it carries: the payload, or its segment_size pieces.
  std::vector<std::span<const std::uint8_t>> datagrams() const;
};
struct EndpointGoneFrame { crypto::Bytes32 peer; };
struct PingFrame { PingData data; };
struct PongFrame { PingData data; };
struct HealthFrame { std::string problem; };
struct RestartingFrame { std::uint32_t reconnect_in_ms; std::uint32_t try_for_ms; };
struct StatusFrame { std::uint8_t status; };
using ServerFrame = std::variant<ChallengeFrame, ConfirmsAuthFrame, DeniesAuthFrame, DatagramsFrame, EndpointGoneFrame,
                                 PingFrame, PongFrame, HealthFrame, RestartingFrame, StatusFrame>;

// Frames a client sends (type 4 or 5 carried as DatagramsFrame with the
// destination in `peer`).
struct ClientAuthFrame { crypto::Bytes32 key; crypto::Bytes64 signature; };
using ClientFrame = std::variant<ClientAuthFrame, DatagramsFrame, PingFrame, PongFrame>;

// `version` is 1 or 2: Health exists only in 1, Status only in 2.
Result<ServerFrame> decode_server_frame(std::span<const std::uint8_t> bytes, int version);
Result<ClientFrame> decode_client_frame(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> encode_client_auth(const crypto::SecretSeed& seed,
                                             std::span<const std::uint8_t, 16> challenge);
// The signed message of the challenge handshake.
crypto::Bytes32 challenge_message(std::span<const std::uint8_t, 16> challenge);
std::vector<std::uint8_t> encode_client_datagram(const crypto::Bytes32& to, std::span<const std::uint8_t> datagram);
std::vector<std::uint8_t> encode_ping(const PingData& data);
std::vector<std::uint8_t> encode_pong(const PingData& data);

// Server side (the test relay).
std::vector<std::uint8_t> encode_challenge(std::span<const std::uint8_t, 16> challenge);
std::vector<std::uint8_t> encode_confirms_auth();
std::vector<std::uint8_t> encode_denies_auth(std::string_view reason);
// Forwards a client's type 4/5 frame to its destination as type 6/7 from `from`.
std::vector<std::uint8_t> encode_relay_datagrams(const crypto::Bytes32& from, const DatagramsFrame& frame);
std::vector<std::uint8_t> encode_endpoint_gone(const crypto::Bytes32& peer);
std::vector<std::uint8_t> encode_status(RelayStatus status);
std::vector<std::uint8_t> encode_restarting(std::uint32_t reconnect_in_ms, std::uint32_t try_for_ms);
std::vector<std::uint8_t> encode_health(std::string_view problem);

}  // namespace tessarel::relay
