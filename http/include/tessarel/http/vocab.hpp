#pragma once
// HTTP vocabulary (RFC 9110): method tokens and field validation.

#include <optional>
#include <string>
#include <string_view>

namespace tessarel::http {

// A non-empty run of token characters.
bool is_token(std::string_view text);

// The method text when it is a method token (the standard methods in their
// exact upper-case form, or any extension token as it is); nothing otherwise.
std::optional<std::string> parse_method(std::string_view text);

// A field name is a non-empty token.
bool is_valid_field_name(std::string_view name);
// Every byte a tab, or 0x20 and above except 0x7F (0x80-0xFF allowed).
bool is_valid_field_value(std::string_view value);
// Every byte a tab or in 0x20-0x7E.
bool is_visible_ascii(std::string_view value);

std::string to_lower_ascii(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace tessarel::http
