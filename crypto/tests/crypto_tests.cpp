// Known-answer vectors (RFC 6234 / 4231 / 5869 / 8032) and the strictness of
// Ed25519 verification.

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "tessarel/crypto/crypto.hpp"

namespace tessarel::crypto {
namespace {

// An odd last digit is left out. Writing the bound as i + 1 < size keeps an empty text from
// wrapping below zero.
std::vector<std::uint8_t> unhex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Sums wrap modulo 256; counting(0xb0, 80) ends exactly at 0xff, as 176 + 79 = 255.
std::vector<std::uint8_t> counting(std::uint8_t from, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}

SecretSeed seed_of(std::string_view hex) {
  const auto bytes = unhex(hex);
  // The text must hold at least 64 digits, as the span always covers 32 bytes. SecretSeed copies
  // them before the vector is freed.
  return SecretSeed(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

TEST(Hashes, KnownAnswers) {
  EXPECT_EQ(to_hex(sha256(as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha512(as_bytes("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  // RFC 4231 cases 1 and 6 (a key longer than the block is hashed first).
  EXPECT_EQ(to_hex(hmac_sha256(std::vector<std::uint8_t>(20, 0x0b), as_bytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(to_hex(hmac_sha256(std::vector<std::uint8_t>(131, 0xaa),
                               as_bytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// RFC 5869 appendix A, SHA-256 cases 1-3: the PRK and the first output block.
TEST(Hkdf, Rfc5869Vectors) {
  // okm_first_block is shorter than the RFC's full output, but T(1) does not depend on the
  // requested length, so it can be compared alone.
  struct Case {
    std::vector<std::uint8_t> ikm, salt, info;
    const char* prk;
    const char* okm_first_block;
  };
  // The third case has an empty salt and empty info, which takes hmac_sha256 through its no_key
  // branch.
  const Case cases[] = {
      {std::vector<std::uint8_t>(22, 0x0b), counting(0x00, 13), counting(0xf0, 10),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"},
      {counting(0x00, 80), counting(0x60, 80), counting(0xb0, 80),
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"},
      {std::vector<std::uint8_t>(22, 0x0b), {}, {},
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(hmac_sha256(c.salt, c.ikm)), c.prk);
    EXPECT_EQ(to_hex(hkdf_sha256_32(c.salt, c.ikm, c.info).view()), c.okm_first_block);
  }
}

struct Ed25519Vector {
  const char* seed;
  const char* public_key;
  std::vector<std::uint8_t> message;
  const char* signature;
};

// Order matters: RejectsNonCanonicalS uses entry 0 and RejectsSmallOrderPoints the seed of entry
// 1. The messages have 0, 1, 2 and 64 bytes.
std::vector<Ed25519Vector> rfc8032_vectors() {
  return {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", {},
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", unhex("72"),
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", unhex("af82"),
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
      // TEST SHA(abc): the message is SHA-512("abc").
      {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       unhex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
             "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"),
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
       "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
  };
}

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : rfc8032_vectors()) {
    const SecretSeed seed = seed_of(v.seed);
    const Bytes32 pk = ed25519_public_key(seed);
    EXPECT_EQ(to_hex(pk), v.public_key);
    const Bytes64 sig = ed25519_sign(seed, v.message);
    EXPECT_EQ(to_hex(sig), v.signature);
    EXPECT_TRUE(ed25519_verify(pk, sig, v.message));

    // Appending a byte changes the empty message of the first vector too, which has no byte to
    // flip.
    auto other = v.message;
    other.push_back(0x00);
    EXPECT_FALSE(ed25519_verify(pk, sig, other));
    Bytes64 flipped = sig;
    flipped[10] ^= 0x01;
    EXPECT_FALSE(ed25519_verify(pk, flipped, v.message));
    // 63 bytes must be refused by the length check before libsodium reads 64.
    EXPECT_FALSE(ed25519_verify(pk, std::span<const std::uint8_t>(sig.data(), 63), v.message));
  }
}

// The group order L, little-endian.
constexpr std::uint8_t ORDER_L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                      0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                      0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

TEST(Ed25519, RejectsNonCanonicalS) {
  const auto v = rfc8032_vectors()[0];
  const Bytes32 pk = ed25519_public_key(seed_of(v.seed));
  Bytes64 sig;
  const auto bytes = unhex(v.signature);
  std::copy(bytes.begin(), bytes.end(), sig.begin());
  // Shows the signature is accepted as it stands, so the refusal at the end can only come from the
  // changed S.
  ASSERT_TRUE(ed25519_verify(pk, sig, v.message));
  // S + L: the same scalar mod L, so a verifier that reduces S would accept.
  unsigned carry = 0;
  // Adds L to bytes 32 to 63, lowest byte first. The first step is 0x5f + 0xed = 0x14c, which
  // stores 0x4c and carries 1 into the next.
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + ORDER_L[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // S is below L and L is below 2^253, so the sum fits in 32 bytes; a carry out would mean a
  // different scalar.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(ed25519_verify(pk, sig, v.message));
}

// Signatures for which the cofactorless equation [S]B = R + [k]A holds, but
// A or R is of small order: a strict verifier refuses them.
TEST(Ed25519, RejectsSmallOrderPoints) {
  // The test calls libsodium directly before any wrapper that would initialise it.
  ensure_initialized();
  const auto message = as_bytes("proof");

  // A = identity: [k]A vanishes, so R = B with S = 1 satisfies the equation
  // for every message.
  Bytes32 identity{};
  // The identity is the point (0, 1), encoded as y = 1 in little-endian order with a clear sign
  // bit for x.
  identity[0] = 0x01;
  Bytes32 base_point;
  Bytes32 one{};
  one[0] = 0x01;
  // Clamping would turn the scalar 1 into 2^254, so the noclamp call is needed to get B itself.
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(base_point.data(), one.data()), 0);
  Bytes64 forged;
  std::copy(base_point.begin(), base_point.end(), forged.begin());
  std::copy(one.begin(), one.end(), forged.begin() + 32);
  EXPECT_FALSE(ed25519_verify(identity, forged, message));

  // R = identity with S = k*a: the equation holds for an honest key A = aB.
  const SecretSeed seed = seed_of(rfc8032_vectors()[1].seed);
  const Bytes32 pk = ed25519_public_key(seed);
  Bytes64 h = sha512(seed.view());
  // Clamping as in RFC 8032: 248 clears the low three bits, 127 clears bit 255 and 64 sets bit
  // 254.
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  // The reduction takes 64 bytes, so the upper half stays zero. The clamped value is above L, but
  // B has order L, so the reduced a still gives the same public key.
  std::uint8_t wide[64] = {};
  std::copy(h.begin(), h.begin() + 32, wide);
  std::uint8_t a[32];
  crypto_core_ed25519_scalar_reduce(a, wide);

  // k is SHA-512 over R, A and the message in this order, reduced mod L. Another order would give
  // a k that the verifier does not compute.
  std::vector<std::uint8_t> hashed(identity.begin(), identity.end());
  hashed.insert(hashed.end(), pk.begin(), pk.end());
  hashed.insert(hashed.end(), message.begin(), message.end());
  const Bytes64 k_wide = sha512(hashed);
  std::uint8_t k[32];
  crypto_core_ed25519_scalar_reduce(k, k_wide.data());
  std::uint8_t s[32];
  // The product is reduced mod L, so S is canonical and cannot be the reason for the refusal.
  crypto_core_ed25519_scalar_mul(s, k, a);

  // Check the equation itself holds, so only strictness can reject it.
  Bytes32 s_b, k_a;
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(s_b.data(), s), 0);
  // With R the identity, [S]B = R + [k]A shrinks to [S]B = [k]A, so comparing these two points
  // checks the whole equation.
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(k_a.data(), k, pk.data()), 0);
  ASSERT_EQ(s_b, k_a);

  Bytes64 small_r;
  std::copy(identity.begin(), identity.end(), small_r.begin());
  std::copy(s, s + 32, small_r.begin() + 32);
  EXPECT_FALSE(ed25519_verify(pk, small_r, message));

  // These plain arrays held the expanded seed and the scalar a; unlike SecretSeed, they have no
  // destructor that wipes them.
  sodium_memzero(h.data(), h.size());
  sodium_memzero(wide, sizeof wide);
  sodium_memzero(a, sizeof a);
}

TEST(Hex, LowerCaseHighNibbleFirst) {
  EXPECT_EQ(to_hex(unhex("00ff10abCD")), "00ff10abcd");
  EXPECT_EQ(to_hex({}), "");
}

}  // namespace
}  // namespace tessarel::crypto
