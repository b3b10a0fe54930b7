#pragma once
// The primitives of the body encoding: LEB128 varints and strict UTF-8.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tessarel::common {

// Bytes of the shortest varint form of value (1 to 10).
std::size_t varint_size(std::uint64_t value) noexcept;
// Appends the shortest varint form of value.
void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::span<const std::uint8_t> text) noexcept;

}  // namespace tessarel::common
