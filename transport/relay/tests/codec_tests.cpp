// BLAKE3, z-base-32, the publication packet and the relay frames.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tessarel/relay/blake3.hpp"
#include "tessarel/relay/pkarr.hpp"
#include "tessarel/relay/protocol.hpp"

namespace tessarel::relay {
namespace {

// Takes two digits per byte, so "0aff" gives 0x0a and 0xff. A lone last digit is ignored, and an
// empty string gives an empty vector.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The official test input: 0, 1, ..., 250, 0, 1, ...
std::vector<std::uint8_t> test_input(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

constexpr std::string_view kVectorContext = "BLAKE3 2019-12-27 16:29:52 test vectors context";

// One input length with its expected outputs in hex, for plain hashing and for key derivation
// under kVectorContext. The length of the hex string also decides how much output the test asks
// for.
struct Vector {
  std::size_t len;
  std::string_view hash;
  std::string_view derive_key;
};

// From the BLAKE3 team's test_vectors.json: extended outputs (131 bytes)
// for some lengths, the first 32 bytes for the rest.
const Vector kVectors[] = {
    {0,
     "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262e00f03e7b69af26b7faaf09fcd333050338ddfe085b8cc86"
     "9ca98b206c08243a26f5487789e8f660afe6c99ef9e0c52b92e7393024a80459cf91f476f9ffdbda7001c22e159b402631f277ca96f2defdf"
     "1078282314e763699a31c5363165421cce14d",
     "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d905630c8be290dfcf3e6842f13bddd573c098c3f17361f1f"
     "206b8cad9d088aa4a3f746752c6b0ce6a83b0da81d59649257cdf8eb3e9f7d4998e41021fac119deefb896224ac99f860011f73609e6e0e45"
     "40f93b273e56547dfd3aa1a035ba6689d89a0"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213",
     "b3e2e340a117a499c6cf2398a19ee0d29cca2bb7404c73063382693bf66cb06c"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11",
     "74a16c1c3d44368a86e1ca6df64be6a2f64cce8f09220787450722d85725dea5"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7",
     "7356cd7720d5b66b6d0697eb3177d9f8d73a4a5c5e968896eb6a689684302706"},
    {1025,
     "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444f4c4a22b4b399155358a994e52bf255de60035742ec71bd0"
     "8ac275a1b51cc6bfe332b0ef84b409108cda080e6269ed4b3e2c3f7d722aa4cdc98d16deb554e5627be8f955c98e1d5f9565a9194cad0c42"
     "85f93700062d9595adb992ae68ff12800ab67a",
     "effaa245f065fbf82ac186839a249707c3bddf6d3fdda22d1b95a3c970379bcb5d31013a167509e9066273ab6e2123bc835b408b067d88f9"
     "6addb550d96b6852dad38e320b9d940f86db74d398c770f462118b35d2724efa13da97194491d96dd37c3c09cbef665953f2ee85ec83d88b8"
     "8d11547a6f911c8217cca46defa2751e7f3ad"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a",
     "7b2945cb4fef70885cc5d78a87bf6f6207dd901ff239201351ffac04e1088a23"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030",
     "2ea477c5515cc3dd606512ee72bb3e0e758cfae7232826f35fb98ca1bcbdf273"},
    {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3",
     "72613c9ec9ff7e40f8f5c173784c532ad852e827dba2bf85b2ab4b76f7079081"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b",
     "af1e0346e389b17c23200270a64aa4e1ead98c61695d917de7d5b00491c9b0f1"},
    {31744,
     "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47860cc51f2b0c28a7b77304bd55fe73af663c02d3f52ea053"
     "ba43431ca5bab7bfea2f5e9d7121770d88f70ae9649ea713087d1914f7f312147e247f87eb2d4ffef0ac978bf7b6579d57d533355aa20b8b7"
     "7b13fd09748728a5cc327a8ec470f4013226f",
     "39772aef80e0ebe60596361e45b061e8f417429d529171b6764468c22928e28e9759adeb797a3fbf771b1bcea30150a020e317982bf0d6e7"
     "d14dd9f064bc11025c25f31e81bd78a921db0174f03dd481d30e93fd8e90f8b2fee209f849f2d2a52f31719a490fb0ba7aea1e09814ee912"
     "eba111a9fde9d5c274185f7bae8ba85d300a2b"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085",
     "4652cff7a3f385a6103b5c260fc1593e13c778dbe608efb092fe7ee69df6e9c6"},
};

TEST(Blake3, OfficialVectorsInOneUpdate) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE("input_len " + std::to_string(v.len));
    auto input = test_input(v.len);
    // Mode 0 is the plain hash and mode 1 is key derivation. A new hasher is built for each pass,
    // so nothing carries over between them.
    for (auto [mode, expected_hex] : {std::pair{0, v.hash}, std::pair{1, v.derive_key}}) {
      Blake3 h = mode == 0 ? Blake3() : Blake3::derive_key(kVectorContext);
      h.update(input);
      auto expected = from_hex(expected_hex);
      // BLAKE3 output can be extended to a chosen length, and finalize fills whatever span it is
      // given. Sizing the buffer from the vector lets the same code check long and 32-byte
      // entries.
      std::vector<std::uint8_t> out(expected.size());
      // finalize runs twice on the same hasher, here and just below, so it has to leave the
      // absorbed state as it was.
      h.finalize(out);
      EXPECT_EQ(crypto::to_hex(out), crypto::to_hex(expected)) << (mode == 0 ? "hash" : "derive_key");
      // The default-length output is the prefix of the extended one.
      auto short_out = h.finalize();
      EXPECT_EQ(crypto::to_hex(short_out), crypto::to_hex(std::span(expected).first(32)));
    }
  }
}

// Feeds the same inputs in pieces. BLAKE3 works on 64-byte blocks grouped into 1024-byte chunks,
// so steps of 63, 64 and 65, and of 1024 and 1025, put the cuts just before, on and just after
// those boundaries. For length 0 the inner loop makes no update call, which must still give the
// hash of empty input.
TEST(Blake3, SplitUpdatesGiveTheSameResult) {
  // Splits on and off block and chunk boundaries.
  for (std::size_t step : {1u, 63u, 64u, 65u, 1000u, 1024u, 1025u, 4096u}) {
    for (const auto& v : kVectors) {
      auto input = test_input(v.len);
      Blake3 h;
      for (std::size_t pos = 0; pos < input.size(); pos += step) {
        // The last piece is shortened to what remains: 1025 bytes at step 1000 go in as 1000 and
        // then 25.
        h.update(std::span(input).subspan(pos, std::min(step, input.size() - pos)));
      }
      // 64 hex digits are the 32 bytes of default output, so the extended vectors are cut down to
      // that length.
      EXPECT_EQ(crypto::to_hex(h.finalize()), std::string(v.hash.substr(0, 64)))
          << "len " << v.len << " step " << step;
    }
  }
}

// Debian's b3sum, an independent implementation, over a few inputs.
TEST(Blake3, MatchesB3sumDeriveKey) {
  if (std::system("b3sum --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum is not installed";
  // The process id in the name keeps test runs going on at the same time out of each other's
  // files.
  auto dir = std::filesystem::temp_directory_path() / ("b3-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string contexts[] = {"iroh-relay handshake v1 challenge signature", "x", "tessarel test 2026"};
  for (std::size_t len : {0u, 16u, 1024u, 5000u}) {
    auto input = test_input(len);
    // Moves the input away from the pattern of the official vectors: 0, 1, 2 become 3, 10, 17. The
    // cast wraps modulo 256, so 36 gives 255 and 37 gives 262 - 256 = 6.
    for (auto& b : input) b = static_cast<std::uint8_t>(b * 7 + 3);
    auto file = dir / ("in" + std::to_string(len));
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // b3sum opens the file.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(input.data()),
                                                 static_cast<std::streamsize>(input.size()));
    for (const auto& context : contexts) {
      // The single quotes keep a context with spaces as one shell argument. A context added to the
      // list must not contain a single quote itself.
      std::string cmd = "b3sum --no-names --derive-key '" + context + "' " + file.string();
      FILE* p = ::popen(cmd.c_str(), "r");
      ASSERT_NE(p, nullptr);
      // One line of output is 64 hex digits and a newline, which fits with room to spare. If fgets
      // reads nothing, got stays empty and the comparison fails.
      char buf[128] = {};
      std::string got = std::fgets(buf, sizeof buf, p) ? std::string(buf) : std::string();
      ::pclose(p);
      while (!got.empty() && (got.back() == '\n' || got.back() == '\r')) got.pop_back();
      EXPECT_EQ(crypto::to_hex(blake3_derive_key(context, input)), got) << "len " << len << " context " << context;
    }
    std::string cmd = "b3sum --no-names " + file.string();
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[128] = {};
    std::string got = std::fgets(buf, sizeof buf, p) ? std::string(buf) : std::string();
    ::pclose(p);
    // Here the newline from b3sum is left in got, so it is added to the expected side instead of
    // being stripped.
    EXPECT_EQ(crypto::to_hex(blake3_hash(input)) + "\n", got);
  }
  std::filesystem::remove_all(dir);
}

// Each character carries five bits, so the 256 bits of a key need 52 characters, the last of them
// partly padding.
TEST(Z32, MatchesTheNetworksVector) {
  auto id = from_hex("1992d53c02cdc04566e5c0edb1ce83305cd550297953a047a445ea3264b54b18");
  EXPECT_EQ(z32_encode(id), "dgjpkxyn3zyrk3zfads5duwdgbqpkwbjxfj4yt7rezidr3fijccy");
  EXPECT_EQ(z32_encode({}), "");
  // Bit order: MSB first, the last group padded with zero bits.
  EXPECT_EQ(z32_encode(std::vector<std::uint8_t>{0xff}), "9h");
  // Eight zero bits still take two characters, so leading zeros are not dropped as they would be
  // in a number.
  EXPECT_EQ(z32_encode(std::vector<std::uint8_t>{0x00}), "yy");
}

TEST(Pkarr, PublishableAddresses) {
  using boost::asio::ip::make_address;
  struct Case {
    const char* address;
    bool publishable;
  } cases[] = {
      {"203.0.113.7", true},  {"8.8.8.8", true},       {"127.0.0.1", false},   {"10.1.2.3", false},
      {"172.16.0.1", false},  {"172.31.255.1", false}, {"172.32.0.1", true},   {"192.168.1.1", false},
      {"169.254.1.1", false}, {"0.0.0.0", false},      {"100.64.0.1", false},  {"2001:db8::1", true},
      {"::1", false},         {"fe80::1", false},      {"fd00::1", false},     {"::", false},
      {"::ffff:10.0.0.1", false}, {"::ffff:8.8.4.4", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_publishable(make_address(c.address)), c.publishable) << c.address;
}

// Follows one record through its stages: the DNS packet is built, wrapped into the bytes to be
// signed, and then packed with its signature and timestamp. Later stages are checked against the
// output of the earlier ones, so a change to the DNS encoding does not need new constants here.
TEST(Pkarr, SignedPacketLayout) {
  crypto::SecretSeed seed;
  seed.mutable_view()[0] = 7;
  auto id = crypto::ed25519_public_key(seed);
  std::vector<boost::asio::ip::udp::endpoint> addrs = {
      {boost::asio::ip::make_address("192.168.1.2"), 1000},
      {boost::asio::ip::make_address("203.0.113.9"), 4433},
      {boost::asio::ip::make_address("2001:db8::5"), 4434},
  };
  auto dns = build_endpoint_dns_packet(id, "https://relay.example./", addrs);
  ASSERT_TRUE(dns);
  // The whole binary packet is treated as a string so that the text values can be searched for
  // without a DNS parser. The length is taken from the iterators, so zero bytes do not end it
  // early.
  std::string text(dns->begin(), dns->end());
  EXPECT_NE(text.find("relay=https://relay.example./"), std::string::npos);
  EXPECT_NE(text.find("addr=203.0.113.9:4433"), std::string::npos);
  EXPECT_NE(text.find("addr=[2001:db8::5]:4434"), std::string::npos);
  // The private address was passed in with the others and has to be filtered out by the builder.
  EXPECT_EQ(text.find("192.168.1.2"), std::string::npos);
  EXPECT_NE(text.find(z32_encode(id)), std::string::npos);
  // Three answers, no questions.
  EXPECT_EQ((*dns)[4] << 8 | (*dns)[5], 0);
  EXPECT_EQ((*dns)[6] << 8 | (*dns)[7], 3);

  const std::uint64_t ts = 1'700'000'000'123'456ull;
  auto signable = pkarr_signable(ts, *dns);
  // The signed bytes are bencoded: the key "seq" with its length, the timestamp between i and e,
  // the key "v", then the length of the value and a colon. For a 200-byte packet the head would
  // end in "1:v200:".
  std::string head = "3:seqi1700000000123456e1:v" + std::to_string(dns->size()) + ":";
  ASSERT_GE(signable.size(), head.size());
  EXPECT_EQ(std::string(signable.begin(), signable.begin() + static_cast<std::ptrdiff_t>(head.size())), head);

  auto packet = build_signed_packet(seed, ts, *dns);
  // The layout is a 64-byte signature, an 8-byte timestamp and then the DNS packet, which
  // therefore starts at offset 72.
  ASSERT_EQ(packet.size(), 64 + 8 + dns->size());
  std::uint64_t got_ts = 0;
  // Rebuilds the timestamp from the most significant byte down, so a little-endian encoding would
  // fail the comparison.
  for (int i = 0; i < 8; ++i) got_ts = got_ts << 8 | packet[64 + i];
  EXPECT_EQ(got_ts, ts);
  // The signature covers the bencoded form and not the bytes that follow it in the packet, so a
  // verifier has to rebuild signable from the timestamp and the DNS part.
  EXPECT_TRUE(crypto::ed25519_verify(id, std::span(packet).first(64), signable));
  EXPECT_TRUE(std::equal(dns->begin(), dns->end(), packet.begin() + 72));
}

TEST(Pkarr, RejectsOversizedRecords) {
  crypto::Bytes32 id{};
  // A character string in a DNS TXT record holds at most 255 bytes, so a relay URL of 300 does not
  // fit in one.
  EXPECT_FALSE(build_endpoint_dns_packet(id, std::string(300, 'a'), {}));
  // Each entry, such as addr=[2001:db8::1234:5678]:65535, is 32 characters, so 40 of them make
  // 1280 bytes of text before any record headers. The builder must refuse the whole set and not
  // publish a shortened one.
  std::vector<boost::asio::ip::udp::endpoint> many(40, {boost::asio::ip::make_address("2001:db8::1234:5678"), 65535});
  EXPECT_FALSE(build_endpoint_dns_packet(id, "https://r./", many));
}

TEST(RelayFrames, ClientAuthSignsTheDerivedChallenge) {
  crypto::SecretSeed seed;
  seed.mutable_view()[31] = 1;
  std::array<std::uint8_t, 16> challenge;
  for (std::size_t i = 0; i < 16; ++i) challenge[i] = static_cast<std::uint8_t>(i * 3);
  auto bytes = encode_client_auth(seed, challenge);
  // 98 bytes are 1 for the type, 32 for the key, 1 for the signature length and 64 for the
  // signature. The length byte is thus at offset 33 and holds 0x40, which is 64.
  ASSERT_EQ(bytes.size(), 98u);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[33], 0x40);
  auto f = decode_client_frame(bytes);
  ASSERT_TRUE(f);
  auto& auth = std::get<ClientAuthFrame>(*f);
  EXPECT_EQ(auth.key, crypto::ed25519_public_key(seed));
  // Both sides must derive the signed message from the challenge with this exact context string,
  // because another context gives another key and the check fails.
  EXPECT_TRUE(crypto::ed25519_verify(auth.key, auth.signature,
                                     blake3_derive_key("iroh-relay handshake v1 challenge signature", challenge)));
  // A signature over the raw challenge is not what relays check.
  EXPECT_FALSE(crypto::ed25519_verify(auth.key, auth.signature, challenge));
}

TEST(RelayFrames, ServerFramesDecode) {
  crypto::Bytes32 id;
  // The id bytes all differ, so a key copied from the wrong offset would not compare equal.
  for (std::size_t i = 0; i < 32; ++i) id[i] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> hello = {'H', 'e', 'l', 'l', 'o', ' ', 'W', 'o', 'r', 'l', 'd', '!'};

  // A batch as the network's own test vector lays it out: 07 | id | 03 | 00 06 | bytes.
  DatagramsFrame batch{id, 3, 6, hello};
  auto enc = encode_relay_datagrams(id, batch);
  // The header takes 36 bytes and the text 12, so the frame is 48 bytes long. The segment size at
  // offsets 34 and 35 is big-endian.
  ASSERT_EQ(enc.size(), 1 + 32 + 1 + 2 + hello.size());
  EXPECT_EQ(enc[0], 7);
  EXPECT_EQ(enc[33], 3);
  EXPECT_EQ(enc[34], 0);
  EXPECT_EQ(enc[35], 6);
  auto f = decode_server_frame(enc, 2);
  ASSERT_TRUE(f);
  // The batch travels as one run of bytes and is cut up on demand by the segment size: 12 bytes in
  // steps of 6 give two datagrams.
  auto parts = std::get<DatagramsFrame>(*f).datagrams();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(std::string(parts[0].begin(), parts[0].end()), "Hello ");
  EXPECT_EQ(std::string(parts[1].begin(), parts[1].end()), "World!");

  // Client datagram forwarded as type 6.
  auto c = decode_client_frame(encode_client_datagram(id, hello));
  ASSERT_TRUE(c);
  // The id in a client's frame names the receiver, while in the forwarded frame it names the
  // sender. The test uses the same id for both.
  auto fwd = encode_relay_datagrams(id, std::get<DatagramsFrame>(*c));
  EXPECT_EQ(fwd[0], 6);
  auto single = decode_server_frame(fwd, 2);
  ASSERT_TRUE(single);
  EXPECT_EQ(std::get<DatagramsFrame>(*single).datagrams().size(), 1u);
  EXPECT_EQ(std::get<DatagramsFrame>(*single).peer, id);

  // 42 is 0x2a, so the frame is the type 09 followed by the eight data bytes unchanged.
  PingData p{42, 42, 42, 42, 42, 42, 42, 42};
  auto ping = encode_ping(p);
  EXPECT_EQ(crypto::to_hex(ping), "092a2a2a2a2a2a2a2a");
  EXPECT_EQ(std::get<PingFrame>(*decode_server_frame(ping, 2)).data, p);
  // Both times are 32-bit big-endian milliseconds after the type 0c: 10 is 0000000a and 20 is
  // 00000014.
  EXPECT_EQ(crypto::to_hex(encode_restarting(10, 20)), "0c0000000a00000014");
  auto r = std::get<RestartingFrame>(*decode_server_frame(encode_restarting(10, 20), 2));
  EXPECT_EQ(r.reconnect_in_ms, 10u);
  EXPECT_EQ(r.try_for_ms, 20u);
  EXPECT_EQ(crypto::to_hex(encode_status(RelayStatus::RateLimited)), "0d02");
  EXPECT_EQ(std::get<StatusFrame>(*decode_server_frame(encode_status(RelayStatus::RateLimited), 2)).status, 2);
  EXPECT_EQ(std::get<DeniesAuthFrame>(*decode_server_frame(encode_denies_auth("signature invalid"), 2)).reason,
            "signature invalid");
  EXPECT_TRUE(std::holds_alternative<ConfirmsAuthFrame>(*decode_server_frame(encode_confirms_auth(), 2)));
  EXPECT_EQ(std::get<EndpointGoneFrame>(*decode_server_frame(encode_endpoint_gone(id), 2)).peer, id);

  // Version-specific frames.
  EXPECT_TRUE(decode_server_frame(encode_health("bad"), 1));
  EXPECT_FALSE(decode_server_frame(encode_health("bad"), 2));
  EXPECT_FALSE(decode_server_frame(encode_status(RelayStatus::Healthy), 1));
}

TEST(RelayFrames, MalformedFramesAreErrors) {
  // Among these, types 6, 7 and 8 stop inside the 32-byte id, type 9 has three of its eight data
  // bytes and type 12 has two of its eight. A decoder that trusted the type byte alone would read
  // past the end of them.
  const std::vector<std::vector<std::uint8_t>> server_cases = {
      {}, {0, 1, 2}, {6, 1, 2}, {7, 0, 0}, {8}, {9, 1, 2, 3}, {12, 0, 0}, {3, 5, 'a'}, {55},
  };
  for (const auto& c : server_cases) EXPECT_FALSE(decode_server_frame(c, 2)) << crypto::to_hex(c);
  // 34 bytes hold the type, the id and one more byte, which leaves no payload. The client decoder
  // must refuse such a datagram, not pass on an empty one.
  std::vector<std::uint8_t> empty_datagram(34, 0);
  empty_datagram[0] = 4;
  const std::vector<std::vector<std::uint8_t>> client_cases = {{}, {1, 0}, {4, 0}, empty_datagram, {6}, {2}};
  for (const auto& c : client_cases) EXPECT_FALSE(decode_client_frame(c)) << crypto::to_hex(c);
  // 36 bytes are just the batch header in the layout checked above, here with a segment size of
  // zero and nothing after it. Cutting a payload into steps of zero would not advance, so the size
  // has to be refused at decoding.
  std::vector<std::uint8_t> batch_zero(36, 0);
  batch_zero[0] = 5;
  EXPECT_FALSE(decode_client_frame(batch_zero));
}

}  // namespace
}  // namespace tessarel::relay
