#pragma once
// A service's identity: an Ed25519 key pair derived from alias and password,
// whose public half names the service's endpoint on the peer network.

#include <string>
#include <string_view>

#include "tessarel/crypto/crypto.hpp"

namespace tessarel::common {

// The HKDF info of derive_endpoint_key: exactly these 16 bytes, no terminator.
inline constexpr std::string_view ENDPOINT_KEY_LABEL = "tessarel-key-v02";
static_assert(ENDPOINT_KEY_LABEL.size() == 16);

// The 32-byte Ed25519 public key that names an endpoint.
class EndpointId {
public:
  explicit EndpointId(const crypto::Bytes32& bytes) : bytes_(bytes) {}

  const crypto::Bytes32& bytes() const noexcept { return bytes_; }
  // 64 lower-case hexadecimal digits, high nibble first.
  std::string to_text() const { return crypto::to_hex(bytes_); }

  friend bool operator==(const EndpointId&, const EndpointId&) = default;

private:
  crypto::Bytes32 bytes_;
};

// An Ed25519 key pair; every copy wipes its seed when released.
class ServiceKey {
public:
  // Computes the public key from the seed (RFC 8032).
  explicit ServiceKey(const crypto::SecretSeed& seed);

  const crypto::SecretSeed& seed() const noexcept { return seed_; }
  // The public half: the service's endpoint id and the key of its proofs.
  const EndpointId& public_key() const noexcept { return public_key_; }

private:
  crypto::SecretSeed seed_;
  EndpointId public_key_;
};

// HKDF-SHA-256 (salt = alias, input key material = password, info =
// ENDPOINT_KEY_LABEL, one block) gives the seed. Both texts enter as their
// bytes exactly as given: nothing is trimmed or normalised.
ServiceKey derive_endpoint_key(std::string_view alias, std::string_view password);

}  // namespace tessarel::common
