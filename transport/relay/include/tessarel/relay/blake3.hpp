#pragma once
// BLAKE3 (hash and derive_key modes), used by the relay handshake.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tessarel::relay {

class Blake3 {
public:
  // Plain hashing.
  Blake3();
  // Key derivation: the context string picks the derived key's purpose; feed
  // the key material with update().
  static Blake3 derive_key(std::string_view context);

  void update(std::span<const std::uint8_t> data);
  // Any number of output bytes (the first 32 are the default-length hash).
  void finalize(std::span<std::uint8_t> out) const;
  std::array<std::uint8_t, 32> finalize() const;

  // A tree node's compression input (internal).
  struct Output;

private:
  Blake3(const std::array<std::uint32_t, 8>& key, std::uint32_t flags);
  void push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);
  Output chunk_output() const;
  void compress_block_into_chunk();

  std::array<std::uint32_t, 8> key_;
  std::uint32_t flags_;
  // The chunk being filled.
  std::array<std::uint32_t, 8> chunk_cv_;
  std::uint64_t chunk_counter_ = 0;
  std::array<std::uint8_t, 64> block_{};
  std::size_t block_len_ = 0;
  std::size_t blocks_compressed_ = 0;
  // Chaining values of completed subtrees, largest first.
  std::vector<std::array<std::uint32_t, 8>> stack_;
};

std::array<std::uint8_t, 32> blake3_hash(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 32> blake3_derive_key(std::string_view context, std::span<const std::uint8_t> material);

}  // namespace tessarel::relay
