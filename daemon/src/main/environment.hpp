#pragma once
// Reading one environment variable as Unicode text.

#include <string>
#include <string_view>

#include "tessarel/runtime/error.hpp"

namespace tessarel::daemon {

inline constexpr std::string_view ENV_NOT_FOUND = "environment variable not found";
inline constexpr std::string_view ENV_NOT_UNICODE = "environment variable was not valid unicode";

// The value as UTF-8, or ENV_NOT_FOUND / ENV_NOT_UNICODE. The error never
// holds the value.
Result<std::string> read_environment_variable(const std::string& name);

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace tessarel::daemon
