/*
 * Stateless text helpers that allocate nothing. A strict decoder of single UTF-8 sequences serves
 * the trimmer, which works inwards from both ends and returns a view into the caller's bytes. The
 * port reader looks at ASCII bytes alone and reports bad input as an empty optional.
 */
#include "app/text.hpp"

namespace tessarel::app {

namespace {

bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

// Decodes the sequence that starts at `text[pos]`; empty when it is not a
// valid, shortest-form UTF-8 sequence. `len` receives its length.
std::optional<char32_t> decode_at(std::string_view text, std::size_t pos, std::size_t& len) noexcept {
  // Needs pos < text.size(): this byte is read before the bounds check below.
  const auto b0 = static_cast<unsigned char>(text[pos]);
  std::size_t n = 0;
  char32_t c = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    len = 1;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    n = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + n > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if (!is_continuation(b)) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  // The minimum rejects overlong forms: C0 A0 decodes to 0x20, below 0x80, so it does not pass for
  // a space.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  len = n;
  return c;
}

}  // namespace

bool is_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    const auto c = decode_at(text, begin, len);
    if (!c || !is_white_space(*c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back over at most three continuation bytes to a possible lead byte; for a final E3 80
    // 80 (U+3000) it lands on E3.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    std::size_t len = 0;
    const auto c = decode_at(text, start, len);
    // The sequence must end exactly at `end`: a space followed by a stray 80 decodes with length
    // 1, not 2, and stays.
    if (!c || start + len != end || !is_white_space(*c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::uint16_t> parse_port(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(ch - '0');
    // Checked after each digit, so value peaks at 655359 and a long digit string cannot overflow.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace tessarel::app
