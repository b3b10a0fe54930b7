#include "tessarel/common/encoding.hpp"

namespace tessarel::common {

std::size_t varint_size(std::uint64_t value) noexcept {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

bool is_valid_utf8(std::span<const std::uint8_t> text) noexcept {
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto continuation = [&](std::size_t at, std::uint8_t lo = 0x80, std::uint8_t hi = 0xBF) {
    return at < n && text[at] >= lo && text[at] <= hi;
  };
  while (i < n) {
    const std::uint8_t b = text[i];
    if (b < 0x80) {
      i += 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      if (!continuation(i + 1)) return false;
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      // E0 would be overlong below A0; ED at A0 and above encodes surrogates.
      std::uint8_t lo = 0x80, hi = 0xBF;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
      if (!continuation(i + 1, lo, hi) || !continuation(i + 2)) return false;
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      // F0 would be overlong below 90; F4 at 90 and above is past U+10FFFF.
      std::uint8_t lo = 0x80, hi = 0xBF;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
      if (!continuation(i + 1, lo, hi) || !continuation(i + 2) || !continuation(i + 3)) return false;
      i += 4;
    } else {
      return false;  // a stray continuation byte, C0/C1 (always overlong) or F5..FF
    }
  }
  return true;
}

}  // namespace tessarel::common
