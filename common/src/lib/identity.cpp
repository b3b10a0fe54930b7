/*
 * Derives a service's key pair deterministically: the same alias and password give the same seed,
 * from which the constructor computes the public key.
 */
#include "tessarel/common/identity.hpp"

namespace tessarel::common {

ServiceKey::ServiceKey(const crypto::SecretSeed& seed)
    : seed_(seed), public_key_(crypto::ed25519_public_key(seed)) {}

ServiceKey derive_endpoint_key(std::string_view alias, std::string_view password) {
  const crypto::SecretSeed seed =
      crypto::hkdf_sha256_32(crypto::as_bytes(alias), crypto::as_bytes(password), crypto::as_bytes(ENDPOINT_KEY_LABEL));
  return ServiceKey(seed);
}

}  // namespace tessarel::common
