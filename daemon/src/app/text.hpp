#pragma once
// Text rules of the window's fields: Unicode white-space trimming and the
// port number syntax.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessarel::app {

// True for the 25 code points with the Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// `text` without White_Space characters at either end, decoded as UTF-8.
// Bytes that do not form a valid UTF-8 sequence are never trimmed.
std::string_view trim_white_space(std::string_view text) noexcept;

// An optional single '+', then one or more ASCII digits (leading zeros
// allowed), read as 1..65535; anything else is empty.
std::optional<std::uint16_t> parse_port(std::string_view text) noexcept;

}  // namespace tessarel::app
