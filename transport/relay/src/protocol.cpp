/*
 * Translates between relay protocol frames and their bytes, for both the client and the server
 * side. A frame starts with its type number, and the decoders use that number to choose how the
 * remaining bytes are read. Decoding works on a span that shrinks as fields are consumed, so the
 * order of reads is the wire layout and each length must be checked before the read. The encoders
 * append the same fields in the same order, starting from a shared helper that writes the type.
 * Authentication signs a digest derived from the relay's challenge, not the challenge itself.
 */
#include "tessarel/relay/protocol.hpp"

#include <algorithm>

#include "tessarel/relay/blake3.hpp"

namespace tessarel::relay {

namespace {

// A QUIC varint (RFC 9000 §16).
std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t>& in) {
  if (in.empty()) return std::nullopt;
  // The top two bits of the first byte select a length of 1, 2, 4 or 8 bytes and the other six
  // begin the value. The bytes 0x41 0x02 give length 2 and (1 << 8) | 2 = 258.
  std::size_t len = std::size_t(1) << (in[0] >> 6);
  if (in.size() < len) return std::nullopt;
  std::uint64_t v = in[0] & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = (v << 8) | in[i];
  in = in.subspan(len);
  return v;
}

// Postcard's length prefix (LEB128).
std::optional<std::uint64_t> read_leb128(std::span<const std::uint8_t>& in) {
  std::uint64_t v = 0;
  // Ten bytes at most are read, with shifts 0 to 63; if the tenth still announces another byte,
  // the prefix is rejected. The bytes 0xac 0x02 give 44 + (2 << 7) = 300.
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return std::nullopt;
    std::uint8_t b = in[0];
    in = in.subspan(1);
    v |= std::uint64_t(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
  return std::nullopt;
}

void put_leb128(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    // The lowest seven bits go first, with the top bit marking that more follow: 300 becomes 0xac,
    // then 0x02.
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Copies the first N bytes out and advances the caller's span past them. The caller must already
// have checked that N bytes remain.
template <std::size_t N>
std::array<std::uint8_t, N> take(std::span<const std::uint8_t>& in) {
  std::array<std::uint8_t, N> out;
  std::copy_n(in.begin(), N, out.begin());
  in = in.subspan(N);
  return out;
}

std::uint32_t be32(std::span<const std::uint8_t> in) {
  return std::uint32_t(in[0]) << 24 | std::uint32_t(in[1]) << 16 | std::uint32_t(in[2]) << 8 | in[3];
}

// The type is written as one byte, which read_varint reads back as a whole number because the
// types decoded here are all below 64. The reserve argument only avoids reallocation and does not
// limit the frame.
std::vector<std::uint8_t> frame(FrameType type, std::size_t reserve = 0) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + reserve);
  out.push_back(static_cast<std::uint8_t>(type));
  return out;
}

// Reads what follows the type: 32 bytes of peer key, one ECN byte, two bytes of segment size in a
// batch, then the payload. The same layout serves both directions; the peer is the destination
// when a client sends and the source when the relay does.
Result<DatagramsFrame> decode_datagrams(std::span<const std::uint8_t> body, bool batch) {
  const std::size_t header = 33 + (batch ? 2 : 0);
  if (body.size() < header) return fail("relay datagram frame too short");
  DatagramsFrame f;
  f.peer = take<32>(body);
  f.ecn = body[0];
  body = body.subspan(1);
  if (batch) {
    f.segment_size = static_cast<std::uint16_t>(body[0] << 8 | body[1]);
    body = body.subspan(2);
    // Zero is how DatagramsFrame marks a frame that is not a batch, so a batch carrying it would
    // lose its meaning when split or encoded again.
    if (f.segment_size == 0) return fail("relay datagram batch with segment size 0");
  }
  f.payload.assign(body.begin(), body.end());
  return f;
}

}  // namespace

// The returned spans point into payload, so they hold only while this frame lives and its payload
// is unchanged.
std::vector<std::span<const std::uint8_t>> DatagramsFrame::datagrams() const {
  std::vector<std::span<const std::uint8_t>> out;
  std::span<const std::uint8_t> rest(payload);
  if (segment_size == 0) {
    if (!rest.empty()) out.push_back(rest);
    return out;
  }
  while (!rest.empty()) {
    // The last piece may be shorter: a payload of 2500 bytes with segment size 1200 splits into
    // 1200, 1200 and 100.
    std::size_t n = std::min<std::size_t>(segment_size, rest.size());
    out.push_back(rest.first(n));
    rest = rest.subspan(n);
  }
  return out;
}

Result<ServerFrame> decode_server_frame(std::span<const std::uint8_t> bytes, int version) {
  auto type = read_varint(bytes);
  if (!type) return fail("empty relay frame");
  // The type has been consumed by now, so the limit applies to the body alone.
  if (bytes.size() > MAX_PACKET_SIZE) return fail("relay frame too large");
  auto need = [&](std::size_t n) { return bytes.size() >= n; };
  // A case that finds too few bytes breaks out to the truncation error at the end; the others
  // return directly.
  switch (*type) {
    case 0:
      if (!need(16)) break;
      return ChallengeFrame{take<16>(bytes)};
    case 2:
      return ConfirmsAuthFrame{};
    case 3: {
      auto len = read_leb128(bytes);
      // The length comes from the sender, so it is compared with the bytes present before it is
      // used to form an iterator.
      if (!len || bytes.size() < *len) break;
      return DeniesAuthFrame{std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(*len))};
    }
    case 6:
    case 7: {
      auto f = decode_datagrams(bytes, *type == 7);
      if (!f) return fail(f.error());
      return std::move(*f);
    }
    case 8:
      if (!need(32)) break;
      return EndpointGoneFrame{take<32>(bytes)};
    case 9:
      if (!need(8)) break;
      return PingFrame{take<8>(bytes)};
    case 10:
      if (!need(8)) break;
      return PongFrame{take<8>(bytes)};
    case 11:
      // Free-text health frames belong to version 1 and numeric status frames to version 2, so
      // each is refused under the other version.
      if (version != 1) return fail("relay sent a health frame over protocol v2");
      return HealthFrame{std::string(bytes.begin(), bytes.end())};
    case 12:
      if (!need(8)) break;
      return RestartingFrame{be32(bytes), be32(bytes.subspan(4))};
    case 13:
      if (version < 2) return fail("relay sent a status frame over protocol v1");
      if (!need(1)) break;
      return StatusFrame{bytes[0]};
    default:
      return fail("unexpected relay frame type " + std::to_string(*type));
  }
  return fail("truncated relay frame of type " + std::to_string(*type));
}

Result<ClientFrame> decode_client_frame(std::span<const std::uint8_t> bytes) {
  auto type = read_varint(bytes);
  if (!type) return fail("empty relay frame");
  if (bytes.size() > MAX_PACKET_SIZE) return fail("relay frame too large");
  switch (*type) {
    case 1: {
      // The 97 bytes are a 32-byte key, a length byte and a 64-byte signature; this one check
      // covers the reads below.
      if (bytes.size() < 32 + 1 + 64) break;
      ClientAuthFrame f;
      f.key = take<32>(bytes);
      if (bytes[0] != 64) return fail("client auth signature of wrong length");
      bytes = bytes.subspan(1);
      f.signature = take<64>(bytes);
      return f;
    }
    case 4:
    case 5: {
      auto f = decode_datagrams(bytes, *type == 5);
      if (!f) return fail(f.error());
      // An empty payload is an error only in this direction. From a relay it decodes, and
      // datagrams() then yields nothing.
      if (f->payload.empty()) return fail("empty relay datagram");
      return std::move(*f);
    }
    case 9:
      if (bytes.size() < 8) break;
      return PingFrame{take<8>(bytes)};
    case 10:
      if (bytes.size() < 8) break;
      return PongFrame{take<8>(bytes)};
    default:
      return fail("unexpected relay frame type " + std::to_string(*type));
  }
  return fail("truncated relay frame of type " + std::to_string(*type));
}

// Signer and verifier must both go through this derivation, since the signature is made over the
// derived digest. The context string separates it from other uses of the same key.
crypto::Bytes32 challenge_message(std::span<const std::uint8_t, 16> challenge) {
  return blake3_derive_key(CHALLENGE_CONTEXT, challenge);
}

std::vector<std::uint8_t> encode_client_auth(const crypto::SecretSeed& seed,
                                             std::span<const std::uint8_t, 16> challenge) {
  crypto::Bytes32 message = challenge_message(challenge);
  crypto::Bytes64 sig = crypto::ed25519_sign(seed, message);
  crypto::Bytes32 key = crypto::ed25519_public_key(seed);
  auto out = frame(FrameType::ClientAuth, 97);
  out.insert(out.end(), key.begin(), key.end());
  // The signature's length prefix; decode_client_frame accepts no other value.
  out.push_back(64);
  out.insert(out.end(), sig.begin(), sig.end());
  return out;
}

std::vector<std::uint8_t> encode_client_datagram(const crypto::Bytes32& to, std::span<const std::uint8_t> datagram) {
  auto out = frame(FrameType::ClientToRelayDatagram, 33 + datagram.size());
  out.insert(out.end(), to.begin(), to.end());
  out.push_back(0);  // not ECN-capable
  out.insert(out.end(), datagram.begin(), datagram.end());
  return out;
}

std::vector<std::uint8_t> encode_ping(const PingData& data) {
  auto out = frame(FrameType::Ping, 8);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<std::uint8_t> encode_pong(const PingData& data) {
  auto out = frame(FrameType::Pong, 8);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<std::uint8_t> encode_challenge(std::span<const std::uint8_t, 16> challenge) {
  auto out = frame(FrameType::ServerChallenge, 16);
  out.insert(out.end(), challenge.begin(), challenge.end());
  return out;
}

std::vector<std::uint8_t> encode_confirms_auth() { return frame(FrameType::ServerConfirmsAuth); }

std::vector<std::uint8_t> encode_denies_auth(std::string_view reason) {
  // The two extra bytes hold a length prefix for reasons up to 16383 bytes; a longer one merely
  // makes the vector grow.
  auto out = frame(FrameType::ServerDeniesAuth, reason.size() + 2);
  put_leb128(out, reason.size());
  out.insert(out.end(), reason.begin(), reason.end());
  return out;
}

// The sender written is the from argument, and f.peer is ignored, so a frame decoded from one
// client can be passed on with its own key as the source.
std::vector<std::uint8_t> encode_relay_datagrams(const crypto::Bytes32& from, const DatagramsFrame& f) {
  const bool batch = f.segment_size != 0;
  auto out = frame(batch ? FrameType::RelayToClientDatagramBatch : FrameType::RelayToClientDatagram,
                   35 + f.payload.size());
  out.insert(out.end(), from.begin(), from.end());
  out.push_back(f.ecn);
  if (batch) {
    out.push_back(static_cast<std::uint8_t>(f.segment_size >> 8));
    out.push_back(static_cast<std::uint8_t>(f.segment_size));
  }
  out.insert(out.end(), f.payload.begin(), f.payload.end());
  return out;
}

std::vector<std::uint8_t> encode_endpoint_gone(const crypto::Bytes32& peer) {
  auto out = frame(FrameType::EndpointGone, 32);
  out.insert(out.end(), peer.begin(), peer.end());
  return out;
}

std::vector<std::uint8_t> encode_status(RelayStatus status) {
  auto out = frame(FrameType::Status, 1);
  out.push_back(static_cast<std::uint8_t>(status));
  return out;
}

std::vector<std::uint8_t> encode_restarting(std::uint32_t reconnect_in_ms, std::uint32_t try_for_ms) {
  auto out = frame(FrameType::Restarting, 8);
  for (std::uint32_t v : {reconnect_in_ms, try_for_ms}) {
    // Both values are written most significant byte first, in the order decode_server_frame reads
    // them with be32.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  return out;
}

std::vector<std::uint8_t> encode_health(std::string_view problem) {
  // The text has no length prefix, because the decoder takes the whole rest of the frame.
  auto out = frame(FrameType::Health, problem.size());
  out.insert(out.end(), problem.begin(), problem.end());
  return out;
}

}  // namespace tessarel::relay
