/*
 * Turns test text into byte vectors, either by decoding pairs of hex digits or by copying the
 * characters as they are.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace tessarel::testing {

// "C8 01 0c" -> {0xC8, 0x01, 0x0C}; spaces and '|' are ignored.
inline std::vector<std::uint8_t> hex_bytes(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hex digit");
  };
  std::vector<std::uint8_t> out;
  // -1 means no digit is waiting. Separators do not reset it, so "C 8" still gives 0xC8, while "C8
  // 0" leaves 0 waiting and throws at the end.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '|') continue;
    const int v = nibble(c);
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

inline std::vector<std::uint8_t> ascii_bytes(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace tessarel::testing
