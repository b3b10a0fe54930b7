#pragma once
// Constants of the access handshake.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessarel::serve {

inline constexpr std::size_t PROOF_SIGNATURE_LEN = 64;
// How a connection whose handshake failed is closed.
inline constexpr std::uint64_t AUTH_FAILED_CODE = 0;
inline constexpr std::string_view AUTH_FAILED_REASON = "auth-failed";

}  // namespace tessarel::serve
