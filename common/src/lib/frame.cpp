/*
 * Turns messages into length-prefixed frames and back, over memory or over an asynchronous stream.
 * Writing sizes the body first, so the prefix can be checked and placed before the body is
 * appended, and the finished buffer goes out through one loop. Reading takes the four prefix
 * bytes, checks the announced length, then collects the body in pieces that a Decoder consumes. On
 * the stream Hello is the exception: its body is received and dropped. Nothing is kept between
 * calls, and failures travel back as Result values.
 */
#include "tessarel/common/frame.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "decoder.hpp"

namespace tessarel::common {

namespace {

using boost::asio::awaitable;

// A Hello body is read through this much memory and dropped: it arrives
// before the client has proved anything.
constexpr std::size_t DISCARD_SCRATCH_LEN = 4096;

// Each byte is widened before its shift; left as a byte it would promote to int, and 0x80 or more
// shifted by 24 would reach the sign bit. Bytes 00 01 00 00 give 256.
std::uint32_t read_le32(std::span<const std::uint8_t, 4> b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// Fills buf completely; "early eof" when the stream ends first.
awaitable<Result<void>> read_exact(ByteReader& reader, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await reader.read_some(buf.subspan(got));
    if (!n) co_return fail(std::move(n.error()));
    // The loop never asks with an empty span, so a count of zero can be taken as the end of the
    // stream. An empty buf succeeds without touching the reader.
    if (*n == 0) co_return fail(std::string(EARLY_EOF_ERROR));
    got += *n;
  }
  co_return Result<void>{};
}

// Leaves the reader just past len bytes; 10000 bytes go in passes of 4096, 4096 and 1808.
awaitable<Result<void>> discard_exact(ByteReader& reader, std::size_t len) {
  std::array<std::uint8_t, DISCARD_SCRATCH_LEN> scratch;
  while (len > 0) {
    const std::size_t want = std::min(len, scratch.size());
    auto r = co_await read_exact(reader, std::span<std::uint8_t>(scratch.data(), want));
    if (!r) co_return r;
    len -= want;
  }
  co_return Result<void>{};
}

awaitable<Result<void>> write_all(ByteWriter& writer, std::span<const std::uint8_t> buf) {
  std::size_t put = 0;
  while (put < buf.size()) {
    auto n = co_await writer.write_some(buf.subspan(put));
    if (!n) co_return fail(std::move(n.error()));
    // No progress is an error here, because offering the same span again could loop forever.
    if (*n == 0) co_return fail(std::string(WRITE_ZERO_ERROR));
    put += *n;
  }
  co_return Result<void>{};
}

}  // namespace

Result<std::array<std::uint8_t, 4>> frame_length_prefix(std::uint64_t body_len) {
  // Compared in 64 bits, before the casts below drop the high part: 4294967296 would otherwise be
  // announced as 0.
  if (body_len > std::numeric_limits<std::uint32_t>::max()) {
    return fail("message too large to frame (" + std::to_string(body_len) +
                " bytes; a frame holds at most 4294967295)");
  }
  return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(body_len), static_cast<std::uint8_t>(body_len >> 8),
                                     static_cast<std::uint8_t>(body_len >> 16),
                                     static_cast<std::uint8_t>(body_len >> 24)};
}

Result<void> check_body_length(std::uint32_t body_len) {
  if (body_len > MAX_FRAME_BODY) {
    return fail("incoming frame exceeds maximum body size (" + std::to_string(body_len) + " bytes)");
  }
  return {};
}

template <WireMessage T>
Result<std::vector<std::uint8_t>> encode_frame(const T& message) {
  // This size is announced before the body exists, so it must equal what append_body then adds.
  const std::uint64_t body_len = encoded_size(message);
  auto prefix = frame_length_prefix(body_len);
  if (!prefix) return fail(std::move(prefix.error()));
  std::vector<std::uint8_t> frame;
  frame.reserve(4 + static_cast<std::size_t>(body_len));
  frame.insert(frame.end(), prefix->begin(), prefix->end());
  append_body(frame, message);
  return frame;
}

template <WireMessage T>
Result<T> decode_frame(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return fail(std::string(EARLY_EOF_ERROR));
  const std::uint32_t body_len = read_le32(bytes.first<4>());
  if (auto ok = check_body_length(body_len); !ok) return fail(std::move(ok.error()));
  // The first check leaves at least 4 bytes, so the subtraction cannot wrap. Bytes after the frame
  // are ignored.
  if (bytes.size() - 4 < body_len) return fail(std::string(EARLY_EOF_ERROR));
  return decode_body<T>(bytes.subspan(4, body_len));
}

template <WireMessage T>
awaitable<Result<T>> read_frame(ByteReader& reader, std::size_t chunk_len) {
  std::array<std::uint8_t, 4> prefix{};
  auto got_prefix = co_await read_exact(reader, prefix);
  if (!got_prefix) co_return fail(std::move(got_prefix.error()));
  const std::uint32_t body_len = read_le32(prefix);
  if (auto ok = check_body_length(body_len); !ok) co_return fail(std::move(ok.error()));

  if constexpr (std::is_same_v<T, Hello>) {
    // The body must still be drained, or the next read would take its bytes for a length prefix.
    auto dropped = co_await discard_exact(reader, body_len);
    if (!dropped) co_return fail(std::move(dropped.error()));
    co_return Hello{};
  } else {
    // Memory follows the bytes that arrive, never the announced length.
    chunk_len = std::max<std::size_t>(chunk_len, 1);
    std::vector<std::vector<std::uint8_t>> pieces;
    std::size_t got = 0;
    // The lower bound of 1 on chunk_len keeps this loop advancing. The last piece is cut to fit: a
    // body of 2500 with chunk_len 1000 arrives as 1000, 1000 and 500.
    while (got < body_len) {
      pieces.emplace_back(std::min<std::size_t>(chunk_len, body_len - got));
      auto filled = co_await read_exact(reader, pieces.back());
      if (!filled) co_return fail(std::move(filled.error()));
      got += pieces.back().size();
    }
    detail::Decoder in(std::move(pieces));
    co_return detail::decode_message<T>(in);
  }
}

template <WireMessage T>
awaitable<Result<void>> write_frame(ByteWriter& writer, const T& message) {
  // The buffer lives in the coroutine until write_all ends, so its span stays valid across
  // suspensions.
  auto frame = encode_frame(message);
  if (!frame) co_return fail(std::move(frame.error()));
  co_return co_await write_all(writer, *frame);
}

// The templates are defined in a source file, so other files can link only to the instances made
// here. A new message type needs its own line below.
#define TESSAREL_FRAME_INSTANCES(T)                                                        \
  template Result<std::vector<std::uint8_t>> encode_frame<T>(const T&);                   \
  template Result<T> decode_frame<T>(std::span<const std::uint8_t>);                      \
  template awaitable<Result<T>> read_frame<T>(ByteReader&, std::size_t);                  \
  template awaitable<Result<void>> write_frame<T>(ByteWriter&, const T&);

TESSAREL_FRAME_INSTANCES(Hello)
TESSAREL_FRAME_INSTANCES(Challenge)
TESSAREL_FRAME_INSTANCES(AuthProof)
TESSAREL_FRAME_INSTANCES(ProxyRequest)
TESSAREL_FRAME_INSTANCES(ProxyResponse)

#undef TESSAREL_FRAME_INSTANCES

}  // namespace tessarel::common
