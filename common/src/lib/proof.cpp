/*
 * Joins a challenge nonce and a 32-byte client id, nonce first, into the 64-byte message that a
 * proof signature covers.
 */
#include "tessarel/common/proof.hpp"

#include <algorithm>

namespace tessarel::common {

crypto::Bytes64 proof_message(std::span<const std::uint8_t, CHALLENGE_LEN> nonce,
                              std::span<const std::uint8_t, 32> client_id) {
  crypto::Bytes64 message;
  std::copy(nonce.begin(), nonce.end(), message.begin());
  std::copy(client_id.begin(), client_id.end(), message.begin() + CHALLENGE_LEN);
  return message;
}

}  // namespace tessarel::common
