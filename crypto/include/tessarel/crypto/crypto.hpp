#pragma once
// The cryptographic primitives the system relies on, over libsodium:
// SHA-256/512, HMAC-SHA-256, HKDF-SHA-256 (one block), Ed25519, randomness
// and the wiping of secret memory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tessarel::crypto {

using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes64 = std::array<std::uint8_t, 64>;

// Initialises libsodium once; every function below calls it.
void ensure_initialized();

// Overwrites memory in a way the compiler cannot drop.
void wipe(void* data, std::size_t size) noexcept;

// N secret bytes, wiped whenever a copy is released or overwritten.
template <std::size_t N>
class SecretBytes {
public:
  SecretBytes() { bytes_.fill(0); }
  explicit SecretBytes(std::span<const std::uint8_t, N> from) {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = from[i];
  }
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes& operator=(const SecretBytes& other) {
    bytes_ = other.bytes_;
    return *this;
  }
  ~SecretBytes() { wipe(bytes_.data(), N); }

  std::span<const std::uint8_t, N> view() const noexcept { return bytes_; }
  std::span<std::uint8_t, N> mutable_view() noexcept { return bytes_; }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  static constexpr std::size_t size() noexcept { return N; }

private:
  std::array<std::uint8_t, N> bytes_;
};

using SecretSeed = SecretBytes<32>;

Bytes32 sha256(std::span<const std::uint8_t> data);
Bytes64 sha512(std::span<const std::uint8_t> data);
// HMAC-SHA-256 with a key of any length (RFC 2104).
Bytes32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
// HKDF-SHA-256 (RFC 5869) with one 32-byte output block.
SecretSeed hkdf_sha256_32(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                          std::span<const std::uint8_t> info);

// The RFC 8032 public key of a 32-byte seed; the expanded secret is wiped.
Bytes32 ed25519_public_key(const SecretSeed& seed);
Bytes64 ed25519_sign(const SecretSeed& seed, std::span<const std::uint8_t> message);
// Strict verification: canonical S, R and the key not of small order, the
// equation without the cofactor.
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message);

// Bytes from the operating system's cryptographic generator.
void random_bytes(std::span<std::uint8_t> out);
Bytes32 random32();

// Lower-case hexadecimal, two digits per byte, high nibble first.
std::string to_hex(std::span<const std::uint8_t> data);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace tessarel::crypto
