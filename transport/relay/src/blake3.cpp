/*
 * Bytes pass from `update()` through a 64-byte block buffer into 1024-byte chunks, and each
 * finished chunk's chaining value joins a binary tree kept as a stack of subtree roots. The last
 * block and the last chunk stay open until more input arrives, because they are compressed with
 * different flags. `finalize()` describes the open chunk as an `Output`, folds the stack into it
 * from the smallest subtree to the largest, and expands the root to the length asked for. Key
 * derivation runs the same machinery twice: the context's hash becomes the key for hashing the
 * material.
 */
#include "tessarel/relay/blake3.hpp"

#include <algorithm>
#include <cstring>

namespace tessarel::relay {

namespace {

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;

// One bit each, so that a node can combine them: a chunk that fits in one block is start and end
// together, and also root when it is the whole input. Bit 4 belongs to BLAKE3's keyed mode, which
// this class does not offer.
constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;
constexpr std::uint32_t kDeriveKeyContext = 1u << 5;
constexpr std::uint32_t kDeriveKeyMaterial = 1u << 6;

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
// Entry i names the word that moves to place i: new word 0 is old word 2.
constexpr std::array<std::size_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

// n must be 1 to 31; with 0 the left shift would be by 32, which is undefined.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void g(Words16& s, std::size_t a, std::size_t b, std::size_t c, std::size_t d, std::uint32_t mx, std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

void round_fn(Words16& s, const Words16& m) {
  // Four columns of the 4x4 state are mixed first, then its four diagonals, so that each word
  // reaches the others within a few rounds. Each message word is used once per round.
  g(s, 0, 4, 8, 12, m[0], m[1]);
  g(s, 1, 5, 9, 13, m[2], m[3]);
  g(s, 2, 6, 10, 14, m[4], m[5]);
  g(s, 3, 7, 11, 15, m[6], m[7]);
  g(s, 0, 5, 10, 15, m[8], m[9]);
  g(s, 1, 6, 11, 12, m[10], m[11]);
  g(s, 2, 7, 8, 13, m[12], m[13]);
  g(s, 3, 4, 9, 14, m[14], m[15]);
}

// The full 16-word output of the compression function.
Words16 compress(const Words8& cv, const Words16& block, std::uint64_t counter, std::uint32_t block_len,
                 std::uint32_t flags) {
  Words16 s = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
               kIv[0], kIv[1], kIv[2], kIv[3], static_cast<std::uint32_t>(counter),
               static_cast<std::uint32_t>(counter >> 32), block_len, flags};
  Words16 m = block;
  for (int r = 0; r < 7; ++r) {
    round_fn(s, m);
    // Seven rounds need only six permutations, so the last one is left out.
    if (r == 6) break;
    Words16 permuted;
    for (std::size_t i = 0; i < 16; ++i) permuted[i] = m[kPermutation[i]];
    m = permuted;
  }
  for (std::size_t i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    // This upper half matters only for root output past 32 bytes; chaining values take just the
    // first eight words.
    s[i + 8] ^= cv[i];
  }
  return s;
}

Words8 first8(const Words16& w) {
  Words8 out;
  std::copy_n(w.begin(), 8, out.begin());
  return out;
}

Words16 load_block(const std::uint8_t* p) {
  Words16 w;
  for (std::size_t i = 0; i < 16; ++i) {
    // Assembled byte by byte as little-endian, so the digest is the same on any host.
    w[i] = std::uint32_t(p[4 * i]) | std::uint32_t(p[4 * i + 1]) << 8 | std::uint32_t(p[4 * i + 2]) << 16 |
           std::uint32_t(p[4 * i + 3]) << 24;
  }
  return w;
}

}  // namespace

// What a node of the tree feeds its parent, or, at the root, the output.
struct Blake3::Output {
  // The inputs are kept uncompressed because whether a node is the root is known only at the end,
  // and the root flag must go into the compression itself.
  Words8 cv;
  Words16 block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  Words8 chaining_value() const { return first8(compress(cv, block, counter, block_len, flags)); }

  void root_bytes(std::span<std::uint8_t> out) const {
    // The root is compressed again for every 64 bytes, with the output block's index in place of
    // the node's counter. For 100 bytes that is counter 0 for 64 bytes and counter 1 for the other
    // 36. A shorter output is therefore a prefix of a longer one.
    std::uint64_t output_counter = 0;
    std::size_t pos = 0;
    while (pos < out.size()) {
      Words16 w = compress(cv, block, output_counter++, block_len, flags | kRoot);
      for (std::size_t i = 0; i < 16 && pos < out.size(); ++i) {
        for (int b = 0; b < 4 && pos < out.size(); ++b) out[pos++] = static_cast<std::uint8_t>(w[i] >> (8 * b));
      }
    }
  }
};

namespace {
Blake3::Output parent_output(const Words8& left, const Words8& right, const Words8& key, std::uint32_t flags);
}

Blake3::Blake3() : Blake3(kIv, 0) {}

Blake3::Blake3(const Words8& key, std::uint32_t flags) : key_(key), flags_(flags), chunk_cv_(key) {}

Blake3 Blake3::derive_key(std::string_view context) {
  Blake3 context_hasher(kIv, kDeriveKeyContext);
  context_hasher.update({reinterpret_cast<const std::uint8_t*>(context.data()), context.size()});
  std::array<std::uint8_t, 32> context_key = context_hasher.finalize();
  Words8 key;
  for (std::size_t i = 0; i < 8; ++i) {
    key[i] = std::uint32_t(context_key[4 * i]) | std::uint32_t(context_key[4 * i + 1]) << 8 |
             std::uint32_t(context_key[4 * i + 2]) << 16 | std::uint32_t(context_key[4 * i + 3]) << 24;
  }
  return Blake3(key, kDeriveKeyMaterial);
}

void Blake3::compress_block_into_chunk() {
  std::uint32_t flags = flags_;
  if (blocks_compressed_ == 0) flags |= kChunkStart;
  // Callers come here only with a full block, hence the fixed length.
  chunk_cv_ = first8(compress(chunk_cv_, load_block(block_.data()), chunk_counter_, kBlockLen, flags));
  ++blocks_compressed_;
  // `load_block` reads all 64 bytes, so a short final block must be padded with zeros rather than
  // with leftovers of this one.
  block_.fill(0);
  block_len_ = 0;
}

void Blake3::update(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    // A full chunk is closed only once more input shows it is not the last.
    if (blocks_compressed_ * kBlockLen + block_len_ == kChunkLen) {
      // 1024 bytes leave 15 blocks compressed and one full in the buffer, and the chunk stays
      // open. Byte 1025 gets here, closes it and starts chunk 1.
      Words8 cv = chunk_output().chaining_value();
      std::uint64_t total_chunks = chunk_counter_ + 1;
      push_chunk_cv(cv, total_chunks);
      chunk_cv_ = key_;
      chunk_counter_ = total_chunks;
      block_.fill(0);
      block_len_ = 0;
      blocks_compressed_ = 0;
    }
    // Likewise a full block is compressed only when more input follows.
    if (block_len_ == kBlockLen) compress_block_into_chunk();
    std::size_t take = std::min(kBlockLen - block_len_, data.size());
    std::memcpy(block_.data() + block_len_, data.data(), take);
    block_len_ += take;
    data = data.subspan(take);
  }
}

void Blake3::push_chunk_cv(Words8 cv, std::uint64_t total_chunks) {
  // Each trailing zero bit of the chunk count completes one more subtree.
  while ((total_chunks & 1) == 0) {
    // With 4 chunks done (binary 100) the new value joins chunk 3, then the pair of chunks 1 and
    // 2, and one entry remains. The stack holds one entry per set bit of the count. A count of 0
    // must not be passed, as the loop would not end.
    cv = parent_output(stack_.back(), cv, key_, flags_).chaining_value();
    stack_.pop_back();
    total_chunks >>= 1;
  }
  stack_.push_back(cv);
}

Blake3::Output Blake3::chunk_output() const {
  std::uint32_t flags = flags_ | kChunkEnd;
  if (blocks_compressed_ == 0) flags |= kChunkStart;
  return Output{chunk_cv_, load_block(block_.data()), chunk_counter_, static_cast<std::uint32_t>(block_len_), flags};
}

void Blake3::finalize(std::span<std::uint8_t> out) const {
  // Nothing in the hasher changes, so `update()` may go on afterwards. Empty input gives a zero
  // block of length 0 that is both start and end of its chunk.
  Output output = chunk_output();
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
    // The top of the stack is the nearest subtree to the left, so it is the left child and the
    // running node the right one; swapping them changes the hash.
    output = parent_output(*it, output.chaining_value(), key_, flags_);
  }
  output.root_bytes(out);
}

std::array<std::uint8_t, 32> Blake3::finalize() const {
  std::array<std::uint8_t, 32> out;
  finalize(out);
  return out;
}

namespace {
Blake3::Output parent_output(const Words8& left, const Words8& right, const Words8& key, std::uint32_t flags) {
  Words16 block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  // Parents start from the key, not from a chaining value, and have counter 0 wherever they stand
  // in the tree.
  return Blake3::Output{key, block, 0, kBlockLen, flags | kParent};
}
}  // namespace

std::array<std::uint8_t, 32> blake3_hash(std::span<const std::uint8_t> data) {
  Blake3 h;
  h.update(data);
  return h.finalize();
}

std::array<std::uint8_t, 32> blake3_derive_key(std::string_view context, std::span<const std::uint8_t> material) {
  Blake3 h = Blake3::derive_key(context);
  h.update(material);
  return h.finalize();
}

}  // namespace tessarel::relay
