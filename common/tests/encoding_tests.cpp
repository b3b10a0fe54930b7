// Varint and UTF-8 primitives of the body encoding.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "hex_bytes.hpp"
#include "tessarel/common/encoding.hpp"
#include "tessarel/common/messages.hpp"

namespace tessarel::common {
namespace {

using testing::hex_bytes;

// A number and the hex text of its encoding. Each byte holds seven bits, lowest group first, and
// its high bit says that another byte follows: 404 is 3 * 128 + 20, so it becomes 20 with the high
// bit set (94), then 03.
struct VarintCase {
  std::uint64_t value;
  const char* shortest;
};

// The rows sit on both sides of the values where the encoding grows by a byte, such as 127 and 128
// or 16383 and 16384. Nine bytes hold 63 bits, so the last two rows need a tenth byte that carries
// a single bit.
TEST(Varint, WritesTheShortestForm) {
  const VarintCase cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7F"},
      {128, "80 01"},
      {200, "C8 01"},
      {404, "94 03"},
      {16383, "FF 7F"},
      {16384, "80 80 01"},
      {65535, "FF FF 03"},
      {268435455, "FF FF FF 7F"},
      {268435456, "80 80 80 80 01"},
      {std::numeric_limits<std::uint32_t>::max(), "FF FF FF FF 0F"},
      {std::uint64_t{1} << 63, "80 80 80 80 80 80 80 80 80 01"},
      {std::numeric_limits<std::uint64_t>::max(), "FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    append_varint(out, c.value);
    EXPECT_EQ(out, hex_bytes(c.shortest)) << c.value;
    // The computed size has to agree with the bytes really written, or a length announced from it
    // would be wrong.
    EXPECT_EQ(varint_size(c.value), out.size()) << c.value;
  }
}

// Lengths are read as 64-bit varints: here as the signature length of an
// AuthProof body, followed by the bytes it announces when it is small.
struct LengthCase {
  const char* body;
  const char* error;  // nullptr: decodes, to a signature of `len` bytes
  // Compared only when error is nullptr; the failing rows just hold 0 here.
  std::size_t len;
};

// Two kinds of failure are kept apart. A tenth byte of 02 would set bit 64, so the varint itself
// is malformed. Nine FF and a 01 is a well-formed 2^64 - 1 that fails only because too few bytes
// follow; adding such a length to a read position would wrap, so this row guards the bounds check.
TEST(Varint, LengthDecoderRules) {
  const LengthCase cases[] = {
      {"00", nullptr, 0},
      {"80 00", nullptr, 0},                           // longer than necessary: accepted
      {"80 80 80 80 80 80 80 80 80 00", nullptr, 0},   // ten bytes, tenth 00
      {"81 00 AA", nullptr, 1},
      {"02 AA BB CC", nullptr, 2},                     // trailing bytes ignored
      {"FF FF FF FF FF FF FF FF FF 01", "Hit the end of buffer, expected more data", 0},  // valid, huge
      {"80 80 80 80 80 80 80 80 80 02", "invalid varint: more than 10 bytes or overflow", 0},
      {"FF FF FF FF FF FF FF FF FF 7F", "invalid varint: more than 10 bytes or overflow", 0},
      {"80 80 80 80 80 80 80 80 80 80 00", "invalid varint: more than 10 bytes or overflow", 0},  // 11 bytes
      {"80", "Hit the end of buffer, expected more data", 0},  // ends inside the varint
      {"80 80 80", "Hit the end of buffer, expected more data", 0},
      {"05 01 02 03 04", "Hit the end of buffer, expected more data", 0},  // one byte short
  };
  for (const auto& c : cases) {
    auto r = decode_body<AuthProof>(hex_bytes(c.body));
    if (c.error == nullptr) {
      // ASSERT leaves the test on failure, so the result is not dereferenced below when it holds
      // an error.
      ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().message();
      EXPECT_EQ(r->signature.size(), c.len) << c.body;
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error().message(), c.error) << c.body;
    }
  }
}

// A status is a 16-bit varint, so it may take at most three bytes and the third may not exceed 03.
// 80 80 04 is 4 << 14 = 65536, one too many, and 80 80 80 00 is refused for its fourth byte
// although its value would be 0. The error text is the one used for 64-bit lengths.
TEST(Varint, StatusDecoderRules) {
  struct Case {
    const char* status;
    const char* error;
    std::uint16_t value;
  };
  const Case cases[] = {
      {"00", nullptr, 0},
      {"7F", nullptr, 127},
      {"C8 01", nullptr, 200},
      {"FF FF 03", nullptr, 65535},
      {"80 00", nullptr, 0},
      {"80 80 00", nullptr, 0},
      {"80 80 04", "invalid varint: more than 10 bytes or overflow", 0},  // above 65535
      {"80 80 80 00", "invalid varint: more than 10 bytes or overflow", 0},
      {"FF", "Hit the end of buffer, expected more data", 0},
  };
  for (const auto& c : cases) {
    // The two zeros complete the response, so a good status decodes. In the FF row the first zero
    // is taken as the end of the status (FF 00 is 127) and the second as the header count, which
    // leaves nothing for the body length: hence the end-of-buffer error.
    auto body = hex_bytes(c.status);
    body.push_back(0x00);  // no headers
    body.push_back(0x00);  // empty body
    auto r = decode_body<ProxyResponse>(body);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.status << ": " << r.error().message();
      EXPECT_EQ(r->status, c.value) << c.status;
    } else {
      ASSERT_FALSE(r.has_value()) << c.status;
      EXPECT_EQ(r.error().message(), c.error) << c.status;
    }
  }
}

// The boundary rows matter most, because some lead bytes narrow the range of the second byte: E0
// needs A0 or more, ED at most 9F, F0 at least 90 and F4 at most 8F. E0 9F BF would otherwise
// decode to U+07FF, which already has a two-byte form.
TEST(Utf8, StrictValidation) {
  struct Case {
    const char* bytes;
    bool valid;
    const char* what;
  };
  const Case cases[] = {
      {"", true, "empty"},
      {"41 7E 7F", true, "ASCII"},
      {"00", true, "NUL is a character"},
      {"C3 A9", true, "U+00E9"},
      {"C2 80", true, "U+0080, smallest two-byte"},
      {"E0 A0 80", true, "U+0800, smallest three-byte"},
      {"E2 82 AC", true, "U+20AC"},
      {"ED 9F BF", true, "U+D7FF, below the surrogates"},
      {"EE 80 80", true, "U+E000, above the surrogates"},
      {"EF BF BF", true, "U+FFFF"},
      {"F0 90 80 80", true, "U+10000, smallest four-byte"},
      {"F0 9F 94 91", true, "U+1F511"},
      {"F4 8F BF BF", true, "U+10FFFF"},
      {"FF", false, "FF"},
      {"FE", false, "FE"},
      {"80", false, "stray continuation"},
      {"C0 80", false, "overlong NUL"},
      {"C1 BF", false, "overlong two-byte"},
      {"E0 80 80", false, "overlong three-byte"},
      {"E0 9F BF", false, "overlong U+07FF"},
      {"F0 80 80 80", false, "overlong four-byte"},
      {"F0 8F BF BF", false, "overlong U+FFFF"},
      {"ED A0 80", false, "surrogate U+D800"},
      {"ED BF BF", false, "surrogate U+DFFF"},
      {"F4 90 80 80", false, "U+110000"},
      {"F5 80 80 80", false, "F5 lead"},
      {"C3", false, "truncated two-byte"},
      {"E2 82", false, "truncated three-byte"},
      {"F0 9F 94", false, "truncated four-byte"},
      {"C3 41", false, "bad continuation"},
      {"41 C3 A9 FF", false, "valid then FF"},
  };
  for (const auto& c : cases) {
    const auto bytes = hex_bytes(c.bytes);
    EXPECT_EQ(is_valid_utf8(bytes), c.valid) << c.what;

    // The same bytes as the method of a request.
    std::vector<std::uint8_t> body;
    // The length counts bytes, not characters. It matches the truncated rows too, so these fail as
    // bad UTF-8 and not as a short buffer, and the zeros that follow cannot be taken for the
    // missing continuation bytes.
    append_varint(body, bytes.size());
    body.insert(body.end(), bytes.begin(), bytes.end());
    for (std::uint8_t b : hex_bytes("00 00 00")) body.push_back(b);  // target, headers, body
    auto r = decode_body<ProxyRequest>(body);
    if (c.valid) {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().message();
      // Building the string from a range keeps the zero byte of the NUL row, where a C string
      // would end.
      EXPECT_EQ(r->method, std::string(bytes.begin(), bytes.end())) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().message(), "Tried to parse invalid utf-8") << c.what;
    }
  }
}

// Each request starts with a valid GET (03 47 45 54), so the error can only come from the later
// field that holds FF. In the last two rows the byte after the target is the header count,
// followed by the length and bytes of the name and then of the value.
TEST(Utf8, CheckedInEveryTextField) {
  // target, header name and header value each holding FF
  const char* bodies[] = {
      "03 47 45 54 | 01 FF | 00 | 00",
      "03 47 45 54 | 01 2F | 01 01 FF 00 | 00",
      "03 47 45 54 | 01 2F | 01 00 01 FF | 00",
  };
  for (const char* body : bodies) {
    auto r = decode_body<ProxyRequest>(hex_bytes(body));
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_EQ(r.error().message(), "Tried to parse invalid utf-8") << body;
  }
  // Status 200, then one header whose name is the single byte FF: responses apply the same text
  // check as requests.
  auto response = decode_body<ProxyResponse>(hex_bytes("C8 01 | 01 01 FF 00 | 00"));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message(), "Tried to parse invalid utf-8");
  // Byte vectors are not text.
  auto binary = decode_body<ProxyRequest>(hex_bytes("03 47 45 54 | 01 2F | 00 | 02 FF FE"));
  // The bytes refused above as text pass here, since they lie in the body, after its length 02.
  ASSERT_TRUE(binary.has_value());
  EXPECT_EQ(binary->body, hex_bytes("FF FE"));
}

}  // namespace
}  // namespace tessarel::common
