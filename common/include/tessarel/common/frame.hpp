#pragma once
// Frames: a 4-byte little-endian body length, then the body holding one
// message. read_frame reads exactly one frame, write_frame writes one in a
// single buffer.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tessarel/common/messages.hpp"
#include "tessarel/runtime/byte_stream.hpp"
#include "tessarel/runtime/error.hpp"

namespace tessarel::common {

// The largest body length read_frame accepts (this value itself is accepted).
inline constexpr std::uint32_t MAX_FRAME_BODY = 268435456;

// A body is received in pieces of at most this size, each allocated only when
// its first byte is due, so an announced length costs memory only as its
// bytes actually arrive.
inline constexpr std::size_t BODY_CHUNK_LEN = std::size_t{1} << 20;

inline constexpr std::string_view EARLY_EOF_ERROR = "early eof";
inline constexpr std::string_view WRITE_ZERO_ERROR = "write zero";

// The length prefix of a body of body_len bytes; an error when the length
// field cannot hold it. write_frame never writes a truncated length.
Result<std::array<std::uint8_t, 4>> frame_length_prefix(std::uint64_t body_len);

// The "incoming frame exceeds maximum body size" check on an announced length.
Result<void> check_body_length(std::uint32_t body_len);

// The whole frame of a message: prefix and body in one buffer.
template <WireMessage T>
Result<std::vector<std::uint8_t>> encode_frame(const T& message);

// What read_frame gives for a stream that holds exactly these bytes and
// then ends.
template <WireMessage T>
Result<T> decode_frame(std::span<const std::uint8_t> bytes);

// Reads exactly one frame and decodes it. A read error of the stream is
// returned as it is. chunk_len is the receive piece size (tests use small ones).
template <WireMessage T>
boost::asio::awaitable<Result<T>> read_frame(ByteReader& reader, std::size_t chunk_len = BODY_CHUNK_LEN);

// Writes one frame as one complete write; the message is only borrowed and
// the stream is not finished.
template <WireMessage T>
boost::asio::awaitable<Result<void>> write_frame(ByteWriter& writer, const T& message);

}  // namespace tessarel::common
