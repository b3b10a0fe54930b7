// Frames and messages: the wire bytes, the decoder rules, and read_frame /
// write_frame over in-memory streams.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "hex_bytes.hpp"
#include "memory_streams.hpp"
#include "tessarel/common/frame.hpp"
#include "tessarel/common/messages.hpp"
#include "tessarel/runtime/runtime.hpp"

namespace tessarel::common {
namespace {

using testing::ascii_bytes;
using testing::GeneratedFrameReader;
using testing::hex_bytes;
using testing::MemoryReader;
using testing::MemoryWriter;

// The error for a body whose own fields run past its end. A stream or frame that holds fewer bytes
// than its prefix announces gives "early eof" instead, and the tests below rely on that
// difference.
constexpr const char* END_OF_BUFFER = "Hit the end of buffer, expected more data";

// Drives one coroutine to its end on the calling thread and returns its result. Readers and
// writers that are locals of a test can therefore be passed by reference, as they outlive the
// task.
template <class T>
T run(boost::asio::awaitable<T> task) {
  // Being static in a template, there is one runtime for each result type, started on first use
  // and shared by the later calls with that type.
  static runtime::Runtime rt(1);
  return rt.block_on(std::move(task));
}

template <class T>
std::vector<std::uint8_t> frame_of(const T& message) {
  auto frame = encode_frame(message);
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one. Use this helper for messages small enough to frame.
  EXPECT_TRUE(frame.has_value());
  return *frame;
}

// The first vector is taken by value, so the caller's copy stays unchanged and calls can be nested
// to build a body field by field.
std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A frame around any body, valid or not.
std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& body) {
  // The prefix is computed from the real size, so only the body can be malformed here. Tests that
  // need a prefix announcing more than arrives use GeneratedFrameReader or cut the frame.
  const auto prefix = *frame_length_prefix(body.size());
  return concat({prefix.begin(), prefix.end()}, body);
}

ProxyResponse example_response() { return {200, {{"content-type", "text/plain"}}, ascii_bytes("ok")}; }
ProxyRequest example_request() { return {"GET", "/index.html", {{"accept", "*/*"}}, {}}; }

// The two worked examples of the protocol, byte for byte.
TEST(Frame, WorkedExamples) {
  // Status 200 (C8 01), header count 01, name length 0C = 12, value length 0A = 10, then the body
  // length 02 and "ok". That adds up to 2 + 1 + 13 + 11 + 3 = 30 bytes.
  const auto response_body = concat(concat(concat(hex_bytes("C8 01 01 0C"), ascii_bytes("content-type")),
                                           concat(hex_bytes("0A"), ascii_bytes("text/plain"))),
                                    hex_bytes("02 6F 6B"));
  ASSERT_EQ(response_body.size(), 30u);
  EXPECT_EQ(encode_body(example_response()), response_body);
  // The prefix counts the body only, not itself: 30 is 1E, stored in four bytes with the lowest
  // first.
  EXPECT_EQ(frame_of(example_response()), concat(hex_bytes("1E 00 00 00"), response_body));

  // Method, target, header count, headers and body, each text preceded by its length. The closing
  // 00 is the length of the empty body, which is written even when there is nothing to send: 4 +
  // 12 + 1 + 7 + 4 + 1 = 29 bytes.
  const auto request_body =
      concat(concat(concat(hex_bytes("03 47 45 54 0B"), ascii_bytes("/index.html")),
                    concat(hex_bytes("01 06"), ascii_bytes("accept"))),
             hex_bytes("03 2A 2F 2A 00"));
  ASSERT_EQ(request_body.size(), 29u);
  EXPECT_EQ(encode_body(example_request()), request_body);
  EXPECT_EQ(frame_of(example_request()), concat(hex_bytes("1D 00 00 00"), request_body));

  auto response = decode_frame<ProxyResponse>(frame_of(example_response()));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(*response, example_response());
  auto request = decode_frame<ProxyRequest>(frame_of(example_request()));
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(*request, example_request());
}

// Fixed and variable fields differ on the wire. The nonce always has 32 bytes and is written bare,
// so its frame is 4 + 32 = 36 bytes. The signature is a byte vector with its length in front, so
// 64 bytes make a body of 1 + 64 = 65 (41) and a frame of 69.
TEST(Frame, HandshakeFrameShapes) {
  EXPECT_EQ(frame_of(Hello{}), hex_bytes("00 00 00 00"));

  Challenge challenge;
  // The bytes run from A0 to BF without repeating, so a shifted or reordered nonce would show.
  for (std::size_t i = 0; i < CHALLENGE_LEN; ++i) challenge.nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
  const auto challenge_frame = frame_of(challenge);
  ASSERT_EQ(challenge_frame.size(), 36u);
  EXPECT_EQ(std::vector<std::uint8_t>(challenge_frame.begin(), challenge_frame.begin() + 4), hex_bytes("20 00 00 00"));
  EXPECT_TRUE(std::equal(challenge.nonce.begin(), challenge.nonce.end(), challenge_frame.begin() + 4));

  AuthProof proof{std::vector<std::uint8_t>(64, 0x5A)};
  const auto proof_frame = frame_of(proof);
  ASSERT_EQ(proof_frame.size(), 69u);
  EXPECT_EQ(std::vector<std::uint8_t>(proof_frame.begin(), proof_frame.begin() + 5), hex_bytes("41 00 00 00 40"));
}

TEST(Frame, StatusTakesShortestVarint) {
  const std::tuple<std::uint16_t, const char*> cases[] = {
      {0, "00"}, {127, "7F"}, {128, "80 01"}, {200, "C8 01"}, {404, "94 03"}, {65535, "FF FF 03"}};
  for (const auto& [status, bytes] : cases) {
    // The two zeros are the header count and the body length, both present even when empty.
    EXPECT_EQ(encode_body(ProxyResponse{status, {}, {}}), concat(hex_bytes(bytes), hex_bytes("00 00"))) << status;
  }
}

// Every message survives write_frame -> read_frame, through one-byte reads
// and receive pieces small enough to split every field.
TEST(Frame, RoundTrips) {
  // 300 bytes need a two-byte length (AC 02), which small read sizes can split. Since 7 is odd,
  // the first 256 entries take every byte value once, so the body also holds bytes that are not
  // valid UTF-8.
  std::vector<std::uint8_t> binary(300);
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<std::uint8_t>(i * 7);
  // The all-empty message comes first. The last one repeats a header name and has a header with
  // empty name and value: headers must come back in order, with duplicates kept, so they cannot be
  // stored as a map.
  const std::vector<ProxyRequest> requests = {
      {},
      example_request(),
      {"POST", "/upload?q=\xC3\xA9", {{"x-a", "1"}, {"x-a", "2"}, {"", ""}, {"k\xF0\x9F\x94\x91", "v"}}, binary},
  };
  const std::vector<ProxyResponse> responses = {
      {}, example_response(), {65535, {{"set-cookie", "a"}, {"set-cookie", "b"}}, binary}};

  // The read size limits what the stream hands over at once, while chunk limits the piece in which
  // read_frame receives the body. They are varied independently because a field can be split by
  // either one.
  for (std::size_t read_size : {std::size_t{1}, std::size_t{5}, std::size_t{1} << 20}) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, BODY_CHUNK_LEN}) {
      for (const auto& m : requests) {
        MemoryReader reader(frame_of(m), read_size);
        auto r = run(read_frame<ProxyRequest>(reader, chunk));
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(*r, m);
        // The size computed without encoding must match the encoder for each message, including
        // those with multi-byte lengths.
        EXPECT_EQ(encoded_size(m), encode_body(m).size());
      }
      for (const auto& m : responses) {
        MemoryReader reader(frame_of(m), read_size);
        auto r = run(read_frame<ProxyResponse>(reader, chunk));
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(*r, m);
        EXPECT_EQ(encoded_size(m), encode_body(m).size());
      }
      // The signature has 300 bytes here: decoding does not insist on 64, so a caller that needs
      // that length has to check it.
      AuthProof proof{binary};
      MemoryReader proof_reader(frame_of(proof), read_size);
      auto p = run(read_frame<AuthProof>(proof_reader, chunk));
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(*p, proof);
    }
  }
}

// read_frame takes exactly one frame: what follows stays in the stream.
TEST(Frame, ReadsExactlyOneFrame) {
  Challenge challenge;
  challenge.nonce.fill(7);
  // A Hello with a three-byte body, so that skipping it correctly matters for finding the start of
  // the challenge.
  const auto hello = concat(hex_bytes("03 00 00 00"), hex_bytes("AA BB CC"));
  MemoryReader reader(concat(concat(hello, frame_of(challenge)), frame_of(example_request())));
  ASSERT_TRUE(run(read_frame<Hello>(reader)).has_value());
  // Four prefix bytes and three body bytes. A reader that fetched ahead would have taken more, and
  // the next read_frame on this stream would start in the wrong place.
  EXPECT_EQ(reader.handed_out(), 7u);
  auto c = run(read_frame<Challenge>(reader));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, challenge);
  EXPECT_EQ(reader.handed_out(), 7u + 36u);
  auto r = run(read_frame<ProxyRequest>(reader));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, example_request());
  // The stream now ends exactly between two frames. This gives the same error as an end inside a
  // frame, so callers cannot tell the two apart by the message.
  auto end = run(read_frame<Hello>(reader));
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().message(), "early eof");
}

// The content is ignored, but its length is not: the body has to be consumed in full, or the
// following frame would be read from the middle of it. The lengths include 4095 and 4096 as well
// as a longer one that needs many reads of 333 bytes.
TEST(Frame, HelloBodyIsNeverLookedAt) {
  for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{4096}, std::size_t{10001}}) {
    std::vector<std::uint8_t> body(len, 0xFF);  // not a valid anything
    auto frame = framed(body);
    EXPECT_TRUE(decode_frame<Hello>(frame).has_value()) << len;
    // The extra EE lies just behind the frame, so reading even one byte too many would raise
    // handed_out above the frame size.
    MemoryReader reader(concat(frame, hex_bytes("EE")), 333);
    EXPECT_TRUE(run(read_frame<Hello>(reader)).has_value()) << len;
    EXPECT_EQ(reader.handed_out(), frame.size()) << len;
  }
}

// A zero length is a legal frame; whether it decodes depends on the message. Hello has no fields,
// while each of the others needs at least one byte, even for an empty signature or a default
// request, and so runs into the end of the buffer.
TEST(Frame, EmptyBody) {
  const auto empty = hex_bytes("00 00 00 00");
  // The message type appears only in the body of the lambda and cannot be deduced, which is why
  // the calls below name it through operator().
  auto read = [&]<class T>() {
    MemoryReader reader(empty);
    return run(read_frame<T>(reader));
  };
  EXPECT_TRUE(read.operator()<Hello>().has_value());
  auto proof = read.operator()<AuthProof>();
  ASSERT_FALSE(proof.has_value());
  EXPECT_EQ(proof.error().message(), END_OF_BUFFER);
  auto request = read.operator()<ProxyRequest>();
  ASSERT_FALSE(request.has_value());
  EXPECT_EQ(request.error().message(), END_OF_BUFFER);
  auto response = read.operator()<ProxyResponse>();
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message(), END_OF_BUFFER);
  auto challenge = read.operator()<Challenge>();
  ASSERT_FALSE(challenge.has_value());
  EXPECT_EQ(challenge.error().message(), END_OF_BUFFER);
}

TEST(Frame, TrailingBodyBytesAreIgnored) {
  std::vector<std::uint8_t> signature(64);
  for (std::size_t i = 0; i < 64; ++i) signature[i] = static_cast<std::uint8_t>(i);
  // The signature length 40 (64) and its bytes fill 65 of the 69 body bytes; the last four belong
  // to no field.
  const auto body = concat(concat(hex_bytes("40"), signature), hex_bytes("DE AD BE EF"));
  const auto frame = framed(body);
  MemoryReader reader(frame);
  auto proof = run(read_frame<AuthProof>(reader));
  ASSERT_TRUE(proof.has_value());
  EXPECT_EQ(proof->signature, signature);
  EXPECT_EQ(reader.handed_out(), frame.size());  // the whole body, extra bytes included

  // Here the extra byte lies behind the frame, outside the announced length, and decode_frame
  // ignores it as well.
  auto request = decode_frame<ProxyRequest>(concat(frame_of(example_request()), hex_bytes("00")));
  ASSERT_TRUE(request.has_value());
  // Inside the announced body, after the last field.
  auto body_request = concat(encode_body(example_request()), hex_bytes("01 02 03"));
  // The prefix now says 32, but the fields end after 29 bytes.
  auto padded = decode_frame<ProxyRequest>(framed(body_request));
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(*padded, example_request());
}

// A stream that ends at any point inside a frame gives "early eof"; a body
// cut short inside the frame gives the end-of-buffer error.
TEST(Frame, EarlyEndsAtEveryPosition) {
  const std::vector<std::uint8_t> frames[] = {frame_of(example_request()), frame_of(example_response()),
                                              frame_of(AuthProof{std::vector<std::uint8_t>(64, 1)})};
  for (const auto& frame : frames) {
    // Cuts 0 to 3 end inside the length prefix, later ones inside the body. The complete frame is
    // left out, because it would not end early.
    for (std::size_t cut = 0; cut < frame.size(); ++cut) {
      const std::vector<std::uint8_t> part(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut));
      for (std::size_t chunk : {std::size_t{2}, BODY_CHUNK_LEN}) {
        MemoryReader reader(part, 3);
        // All three frames are read as a request, whatever they hold. A missing byte must be
        // reported before the fields are judged, so the wrong type makes no difference to the
        // error.
        auto r = run(read_frame<ProxyRequest>(reader, chunk));
        ASSERT_FALSE(r.has_value()) << cut;
        EXPECT_EQ(r.error().message(), "early eof") << cut;
      }
      auto d = decode_frame<ProxyResponse>(part);
      ASSERT_FALSE(d.has_value()) << cut;
      EXPECT_EQ(d.error().message(), "early eof") << cut;
      // Hello discards its body but must still notice that fewer bytes arrived than were
      // announced.
      MemoryReader hello_reader(part);
      auto h = run(read_frame<Hello>(hello_reader));
      ASSERT_FALSE(h.has_value()) << cut;
      EXPECT_EQ(h.error().message(), "early eof") << cut;
    }
  }
  // Bodies cut short with an honest length prefix.
  const std::pair<std::vector<std::uint8_t>, int> bodies[] = {{encode_body(example_request()), 0},
                                                             {encode_body(example_response()), 1}};
  // The number picks the message type to decode, since types cannot be stored in the table.
  for (const auto& [body, kind] : bodies) {
    for (std::size_t cut = 0; cut < body.size(); ++cut) {
      const std::span<const std::uint8_t> part(body.data(), cut);
      const std::string error =
          kind == 0 ? decode_body<ProxyRequest>(part).error().message() : decode_body<ProxyResponse>(part).error().message();
      // There is no frame around these bytes, so the field decoder itself meets the end. Even
      // dropping only the last byte fails: in the request that is the length of the empty body, in
      // the response the final byte of "ok".
      EXPECT_EQ(error, END_OF_BUFFER) << kind << " cut " << cut;
    }
  }
}

TEST(Frame, ReadErrorsPassThrough) {
  const auto frame = frame_of(example_request());
  // The stream breaks before anything arrives, inside the prefix, right after it, and one byte
  // before the end of the body.
  for (std::size_t cut : {std::size_t{0}, std::size_t{2}, std::size_t{4}, frame.size() - 1}) {
    MemoryReader reader(std::vector<std::uint8_t>(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut)));
    reader.fail_at_end("connection lost: timed out");
    auto r = run(read_frame<ProxyRequest>(reader));
    ASSERT_FALSE(r.has_value());
    // The whole chain equals the stream's own text, so read_frame neither adds to it nor turns it
    // into "early eof".
    EXPECT_EQ(r.error().chain(), "connection lost: timed out") << cut;
    MemoryReader hello_reader(std::vector<std::uint8_t>(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut)));
    hello_reader.fail_at_end("stream reset by peer: code 7");
    auto h = run(read_frame<Hello>(hello_reader));
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().chain(), "stream reset by peer: code 7") << cut;
  }
}

// The largest accepted body length is read in full; one more is refused
// before any body byte is taken from the stream.
TEST(Frame, BodyLengthLimit) {
  {
    // Hello is used for the full 268435456 bytes because its body is dropped on arrival and need
    // not fit in memory.
    GeneratedFrameReader reader(MAX_FRAME_BODY, MAX_FRAME_BODY);
    ASSERT_TRUE(run(read_frame<Hello>(reader)).has_value());
    EXPECT_EQ(reader.handed_out(), 4u + MAX_FRAME_BODY);
  }
  {
    // Accepted, and read until the stream runs out 3 MiB in.
    GeneratedFrameReader reader(MAX_FRAME_BODY, 3u << 20);
    auto r = run(read_frame<ProxyRequest>(reader));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "early eof");
    EXPECT_EQ(reader.handed_out(), 4u + (3u << 20));
  }
  // The first length past the limit, and the largest one a prefix can hold, where adding the four
  // prefix bytes in 32 bits would wrap.
  const std::pair<std::uint32_t, const char*> refused[] = {
      {MAX_FRAME_BODY + 1, "incoming frame exceeds maximum body size (268435457 bytes)"},
      {0xFFFFFFFFu, "incoming frame exceeds maximum body size (4294967295 bytes)"},
  };
  for (const auto& [len, text] : refused) {
    auto expect_refused = [&]<class T>() {
      // A hundred body bytes are ready to be read, so a count of 4 below shows that the refusal
      // came before any of them was touched. An ASSERT in here leaves only the lambda, and the
      // remaining types are still tried.
      GeneratedFrameReader reader(len, 100);
      auto r = run(read_frame<T>(reader));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), text);
      EXPECT_EQ(reader.handed_out(), 4u);
    };
    expect_refused.operator()<Hello>();
    expect_refused.operator()<Challenge>();
    expect_refused.operator()<AuthProof>();
    expect_refused.operator()<ProxyRequest>();
    expect_refused.operator()<ProxyResponse>();
    // Only the prefix is given. The limit has to be checked before the presence of the body,
    // otherwise this would be "early eof".
    auto d = decode_frame<Hello>(*frame_length_prefix(len));
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message(), text);
  }
  EXPECT_TRUE(check_body_length(MAX_FRAME_BODY).has_value());
}

// Lengths are stored lowest byte first, so 0x01020304 becomes 04 03 02 01. The function enforces
// what four bytes can hold and leaves the smaller read limit to the reader.
TEST(Frame, LengthPrefixHoldsOnly32Bits) {
  EXPECT_EQ(*frame_length_prefix(0), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(*frame_length_prefix(0x01020304), (std::array<std::uint8_t, 4>{4, 3, 2, 1}));
  // Above the read limit, but framed: a reader applying the limit refuses it.
  EXPECT_EQ(*frame_length_prefix(MAX_FRAME_BODY + 1u), (std::array<std::uint8_t, 4>{1, 0, 0, 0x10}));
  EXPECT_EQ(*frame_length_prefix(0xFFFFFFFFull), (std::array<std::uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF}));
  // 2^32 is the first length that does not fit. Cut down to 32 bits it would turn into 0 and
  // announce an empty body in front of real data, so it has to be an error.
  for (std::uint64_t len : {0x100000000ull, 0xFFFFFFFFFFFFFFFFull}) {
    auto r = frame_length_prefix(len);
    ASSERT_FALSE(r.has_value()) << len;
    EXPECT_EQ(r.error().message(), "message too large to frame (" + std::to_string(len) +
                                       " bytes; a frame holds at most 4294967295)");
  }
}

TEST(Frame, WriteFrame) {
  const auto expected = frame_of(example_response());
  {
    MemoryWriter writer;
    ASSERT_TRUE(run(write_frame(writer, example_response())).has_value());
    EXPECT_EQ(writer.data(), expected);
    EXPECT_EQ(writer.calls(), 1u);  // prefix and body in one write
  }
  {
    // The writer takes one byte per call, so the number of calls equals the frame size and each
    // call must continue where the last one stopped.
    MemoryWriter writer(1);  // partial writes are repeated
    ASSERT_TRUE(run(write_frame(writer, example_response())).has_value());
    EXPECT_EQ(writer.data(), expected);
    EXPECT_EQ(writer.calls(), expected.size());
  }
  {
    // The first calls take 7 and then 3 bytes, after which nothing more is accepted. Repeating a
    // write that makes no progress would never end, so it becomes an error.
    MemoryWriter writer(7, 10);  // stops taking bytes after 10
    auto r = run(write_frame(writer, example_response()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "write zero");
  }
  {
    MemoryWriter writer(7, 10);
    // With the same limits the writer now reports its own error, which must reach the caller
    // unchanged and not as "write zero".
    writer.fail_when_full("stream stopped by peer: code 3");
    auto r = run(write_frame(writer, example_response()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain(), "stream stopped by peer: code 3");
  }
  {
    // A message without fields still puts its four-byte prefix on the wire.
    MemoryWriter writer;
    ASSERT_TRUE(run(write_frame(writer, Hello{})).has_value());
    EXPECT_EQ(writer.data(), hex_bytes("00 00 00 00"));
  }
}

}  // namespace
}  // namespace tessarel::common
