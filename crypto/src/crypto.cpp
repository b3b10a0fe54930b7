/*
 * Wraps libsodium in calls that take spans and return fixed-size arrays. The hashing, signing,
 * verifying and random functions reach ensure_initialized first, directly or through another
 * function here, so callers have no set-up call to make. HKDF is two HMAC passes, and both key
 * derivation and signing expand the 32-byte seed anew on each call. HMAC states, the PRK and
 * expanded keys are wiped before their function returns.
 */
#include "tessarel/crypto/crypto.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tessarel::crypto {

void ensure_initialized() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init gives 1 when the library was already set up, so only a negative result is a
    // failure. call_once makes other threads wait until this has finished.
    if (sodium_init() < 0) {
      std::fputs("libsodium could not be initialised\n", stderr);
      std::abort();
    }
  });
}

void wipe(void* data, std::size_t size) noexcept { sodium_memzero(data, size); }

Bytes32 sha256(std::span<const std::uint8_t> data) {
  ensure_initialized();
  Bytes32 out;
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

Bytes64 sha512(std::span<const std::uint8_t> data) {
  ensure_initialized();
  Bytes64 out;
  crypto_hash_sha512(out.data(), data.data(), data.size());
  return out;
}

Bytes32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  ensure_initialized();
  // The streaming API takes keys of any length (hashing those above the
  // block size); the one-shot call takes 32-byte keys only.
  // An empty span may carry a null pointer, which init must not get.
  static constexpr std::uint8_t no_key = 0;
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.empty() ? &no_key : key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, message.data(), message.size());
  Bytes32 out;
  crypto_auth_hmacsha256_final(&state, out.data());
  // The state holds values derived from the key.
  wipe(&state, sizeof state);
  return out;
}

SecretSeed hkdf_sha256_32(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                          std::span<const std::uint8_t> info) {
  // Extract step: the salt is the HMAC key and the input key material the message. This call also
  // initialises libsodium for the direct calls below.
  Bytes32 prk = hmac_sha256(salt, ikm);
  // T(1) = HMAC(PRK, info || 0x01)
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, prk.data(), prk.size());
  crypto_auth_hmacsha256_update(&state, info.data(), info.size());
  const std::uint8_t counter = 0x01;
  crypto_auth_hmacsha256_update(&state, &counter, 1);
  SecretSeed okm;
  crypto_auth_hmacsha256_final(&state, okm.mutable_view().data());
  wipe(&state, sizeof state);
  wipe(prk.data(), prk.size());
  return okm;
}

Bytes32 ed25519_public_key(const SecretSeed& seed) {
  ensure_initialized();
  Bytes32 pk;
  SecretBytes<64> expanded;  // seed || pk in libsodium's layout; wiped on release
  crypto_sign_seed_keypair(pk.data(), expanded.mutable_view().data(), seed.data());
  return pk;
}

Bytes64 ed25519_sign(const SecretSeed& seed, std::span<const std::uint8_t> message) {
  ensure_initialized();
  Bytes32 pk;
  SecretBytes<64> sk;
  crypto_sign_seed_keypair(pk.data(), sk.mutable_view().data(), seed.data());
  Bytes64 sig;
  // The length output is null because a detached signature always has 64 bytes.
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
  return sig;
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message) {
  ensure_initialized();
  // libsodium gets only a pointer and reads 64 bytes from it, so a shorter span has to be refused
  // here.
  if (signature.size() != crypto_sign_BYTES) return false;
  // libsodium rejects non-canonical S, small-order R and A and non-canonical
  // A, and checks the cofactorless equation.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

void random_bytes(std::span<std::uint8_t> out) {
  ensure_initialized();
  randombytes_buf(out.data(), out.size());
}

Bytes32 random32() {
  Bytes32 out;
  random_bytes(out);
  return out;
}

std::string to_hex(std::span<const std::uint8_t> data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    // 0xAB gives index 10, then 11: "ab".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

}  // namespace tessarel::crypto
