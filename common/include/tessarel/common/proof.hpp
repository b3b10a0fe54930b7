#pragma once
// The bytes a client signs to prove it knows alias and password.

#include <cstdint>
#include <span>

#include "tessarel/common/messages.hpp"
#include "tessarel/crypto/crypto.hpp"

namespace tessarel::common {

// The challenge nonce, then the client's endpoint id: no prefix, no separator.
crypto::Bytes64 proof_message(std::span<const std::uint8_t, CHALLENGE_LEN> nonce,
                              std::span<const std::uint8_t, 32> client_id);

}  // namespace tessarel::common
