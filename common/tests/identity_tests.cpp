// Service identity and the proof message, checked against Node's HKDF and
// the iroh library for the same inputs.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tessarel/common/identity.hpp"
#include "tessarel/common/proof.hpp"
#include "tessarel/crypto/crypto.hpp"

namespace tessarel::common {
namespace {

// Both are std::string because some cases hold a zero byte, which a C string could not carry.
struct IdentityCase {
  std::string alias;
  std::string password;
};

// The alias acts as the HMAC key and the password as its input, so the two are not
// interchangeable. HMAC works on key blocks of 64 bytes, which is why the alias lengths 64 and 65
// stand next to each other.
std::vector<IdentityCase> identity_cases() {
  return {
      {"", ""},
      {"", "password"},
      {"alias", ""},
      {"my-service", "correct horse battery staple"},
      {"correct horse battery staple", "my-service"},  // the one above, swapped
      {std::string(64, 'a'), "pw"},                     // a whole HMAC block: used as it is
      {std::string(65, 'a'), "pw"},                     // one more: hashed first
      {"pw", std::string(65, 'a')},
      {std::string(200, 'z'), std::string(1000, 'y')},
      {"caf\xC3\xA9-\xC3\xBC" "ber", "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C\xF0\x9F\x94\x91"},
      {"my-service ", "correct horse battery staple"},  // trailing space
      {" my-service", "correct horse battery staple"},
      {"my-service", "correct horse battery staple "},
      {std::string("ab\0", 3), "x"},  // zero padding of the HMAC key: same as "ab"
      {"ab", "x"},
  };
}

// Inside single quotes the shell treats everything literally except the quote itself. That one is
// written by closing the string, adding an escaped quote and opening it again: a'b becomes
// 'a'\''b'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// 64 bytes, as long as a proof message. The values run from 1 to 190 without wrapping, so they are
// all different.
std::vector<std::uint8_t> test_message() {
  std::vector<std::uint8_t> m(64);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i * 3 + 1);
  return m;
}

// The label is an input of the derivation that is also handed to the oracle below. The test pins
// its exact text, as another label would give other keys. The range check leaves out space,
// control characters and DEL.
TEST(Identity, LabelIsSixteenAsciiBytes) {
  EXPECT_EQ(ENDPOINT_KEY_LABEL, "tessarel-key-v02");
  EXPECT_EQ(ENDPOINT_KEY_LABEL.size(), 16u);
  for (char c : ENDPOINT_KEY_LABEL) EXPECT_TRUE(c > 0x20 && c < 0x7F);
}

// Node's crypto.hkdfSync gives the seed, iroh's SecretKey the endpoint id
// and a signature; all three must match ours bit for bit.
TEST(Identity, MatchesNodeHkdfAndIroh) {
  // A macro set by the build; an empty path skips the comparison instead of failing it.
  const std::string node = TESSAREL_NODE;
  if (node.empty()) GTEST_SKIP() << "node not found: the differential check against iroh needs Node.js";

  const auto cases = identity_cases();
  const auto message = test_message();
  std::string command = shell_quote(node) + " " + shell_quote(TESSAREL_IDENTITY_ORACLE) + " " +
                        shell_quote(TESSAREL_NODE_TOOLS) + " " + crypto::to_hex(crypto::as_bytes(ENDPOINT_KEY_LABEL)) +
                        " " + crypto::to_hex(message);
  for (const auto& c : cases) {
    // Hex lets zero bytes, quotes and spaces pass through the command line. The colon is no hex
    // digit, so it separates the two clearly, and a case with both parts empty still yields an
    // argument, ":".
    command += " " + crypto::to_hex(crypto::as_bytes(c.alias)) + ":" + crypto::to_hex(crypto::as_bytes(c.password));
  }
  // Error output joins the same pipe, so the assertion on the exit status can print why the script
  // failed.
  command += " 2>&1";

  // The deleter closes the pipe if an assertion leaves the test early.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get())) output.append(buf.data(), n);
  // release() takes the pipe away from the pointer, so it is closed only once, and calling pclose
  // directly gives the exit status. It comes after the loop has read to the end, so the child can
  // finish writing.
  const int status = pclose(pipe.release());
  ASSERT_EQ(status, 0) << output;

  std::istringstream lines(output);
  // The oracle prints three words per case in the order of the arguments, so the same list has to
  // be walked in the same order.
  for (const auto& c : cases) {
    std::string seed_hex, id_text, signature_hex;
    ASSERT_TRUE(lines >> seed_hex >> id_text >> signature_hex) << output;
    const ServiceKey key = derive_endpoint_key(c.alias, c.password);
    const std::string label = crypto::to_hex(crypto::as_bytes(c.alias)) + "/" + crypto::to_hex(crypto::as_bytes(c.password));
    EXPECT_EQ(crypto::to_hex(key.seed().view()), seed_hex) << label;
    EXPECT_EQ(key.public_key().to_text(), id_text) << label;
    // Ed25519 signatures are deterministic, so two implementations must produce identical bytes,
    // not merely signatures that both verify.
    EXPECT_EQ(crypto::to_hex(crypto::ed25519_sign(key.seed(), message)), signature_hex) << label;
  }
}

TEST(Identity, DerivationProperties) {
  const ServiceKey base = derive_endpoint_key("my-service", "secret");
  EXPECT_EQ(derive_endpoint_key("my-service", "secret").public_key(), base.public_key());  // deterministic

  // Any single changed byte, a swap or white space gives another key.
  const std::pair<const char*, const char*> others[] = {
      {"my-servicf", "secret"}, {"my-service", "secreu"}, {"secret", "my-service"},
      {"my-service ", "secret"}, {"my-service", " secret"}, {"My-service", "secret"},
  };
  // The pairs cover changes in the last letter of either part, the swap, a space on each side and
  // a different case: input is used as given, without trimming or folding.
  for (const auto& [alias, password] : others) {
    EXPECT_NE(derive_endpoint_key(alias, password).public_key(), base.public_key()) << alias << "/" << password;
  }

  // An alias above 64 bytes enters the HMAC as its SHA-256 digest; 64 bytes
  // and fewer are zero-padded.
  const std::string long_alias(65, 'q');
  // 65 bytes are hashed to 32, which are then zero-padded to the block. Passing those 32 bytes as
  // the alias leads to the same HMAC key, so both keys must match.
  const auto digest = crypto::sha256(crypto::as_bytes(long_alias));
  const std::string digest_alias(digest.begin(), digest.end());
  EXPECT_EQ(derive_endpoint_key(long_alias, "pw").public_key(), derive_endpoint_key(digest_alias, "pw").public_key());
  const std::string block_alias(64, 'q');
  const auto block_digest = crypto::sha256(crypto::as_bytes(block_alias));
  // Exactly 64 bytes still fit the block and are not hashed, so here the digest must give a
  // different key. Together with the check above this pins the limit.
  EXPECT_NE(derive_endpoint_key(block_alias, "pw").public_key(),
            derive_endpoint_key(std::string(block_digest.begin(), block_digest.end()), "pw").public_key());
  // An empty alias is padded to the same block of 64 zero bytes.
  EXPECT_EQ(derive_endpoint_key("", "pw").public_key(), derive_endpoint_key(std::string(64, '\0'), "pw").public_key());
}

TEST(Identity, TextFormAndSigning) {
  for (const auto& c : identity_cases()) {
    const ServiceKey key = derive_endpoint_key(c.alias, c.password);
    const std::string text = key.public_key().to_text();
    ASSERT_EQ(text.size(), 64u);
    for (char ch : text) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << text;
    EXPECT_EQ(text, crypto::to_hex(key.public_key().bytes()));
    // The stored public key must be the one that belongs to the seed, since signing uses the seed
    // and checking uses the public key.
    EXPECT_EQ(key.public_key(), EndpointId(crypto::ed25519_public_key(key.seed())));

    const auto message = test_message();
    const auto signature = crypto::ed25519_sign(key.seed(), message);
    EXPECT_TRUE(crypto::ed25519_verify(key.public_key().bytes(), signature, message));
  }
  crypto::Bytes32 bytes;
  // Starts with 0F, 20, 31; at i = 15 the sum is 0x10E and wraps to 0E. The bytes below 10 show
  // that the text keeps leading zeros.
  for (std::size_t i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(i * 0x11 + 0x0F);
  EXPECT_EQ(EndpointId(bytes).to_text(), "0f2031425364758697a8b9cadbecfd0e1f30415263748596a7b8c9daebfc0d1e");
}

TEST(Identity, CopiesAreIndependent) {
  const ServiceKey key = derive_endpoint_key("a", "b");
  ServiceKey copy = key;
  EXPECT_EQ(copy.public_key(), key.public_key());
  EXPECT_EQ(crypto::to_hex(copy.seed().view()), crypto::to_hex(key.seed().view()));
  // Assigning over the copy must leave the original alone, which the last line confirms by
  // deriving it again.
  copy = derive_endpoint_key("c", "d");
  EXPECT_NE(copy.public_key(), key.public_key());
  EXPECT_EQ(key.public_key(), derive_endpoint_key("a", "b").public_key());
}

TEST(ProofMessage, NonceThenClientId) {
  std::array<std::uint8_t, CHALLENGE_LEN> nonce;
  crypto::Bytes32 client;
  // The nonce runs from 00 to 1F and the client id from 80 to 9F. They share no value, so swapped
  // or overlapping halves would be noticed.
  for (std::size_t i = 0; i < 32; ++i) {
    nonce[i] = static_cast<std::uint8_t>(i);
    client[i] = static_cast<std::uint8_t>(0x80 + i);
  }
  const auto message = proof_message(nonce, client);
  ASSERT_EQ(message.size(), 64u);
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(message[i], nonce[i]);
    EXPECT_EQ(message[32 + i], client[i]);
  }

  // A proof signed with the derived key verifies only for that nonce and id.
  const ServiceKey key = derive_endpoint_key("svc", "pw");
  const auto signature = crypto::ed25519_sign(key.seed(), message);
  EXPECT_TRUE(crypto::ed25519_verify(key.public_key().bytes(), signature, proof_message(nonce, client)));
  // Flips one bit in the last byte of the id, from 9F to 9E. The signature made before no longer
  // fits, which also shows that the message includes the id to its end.
  client[31] ^= 1;
  EXPECT_FALSE(crypto::ed25519_verify(key.public_key().bytes(), signature, proof_message(nonce, client)));
  // The message is the signed one again, but the key comes from a password that differs in case
  // only.
  EXPECT_FALSE(crypto::ed25519_verify(derive_endpoint_key("svc", "pW").public_key().bytes(), signature, message));
}

}  // namespace
}  // namespace tessarel::common
