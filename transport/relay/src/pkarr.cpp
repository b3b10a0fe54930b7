/*
 * Builds the signed address record an endpoint publishes: its relay URL and publicly reachable
 * socket addresses become DNS TXT answers, and those bytes are then signed with the endpoint's
 * key. The owner name of each answer comes from the public key through the base-32 encoder. The
 * signature covers a text rendering of timestamp and DNS bytes, while the packet carries the same
 * two values in binary, so both must come from identical inputs. No state is kept between calls.
 */
#include "tessarel/relay/pkarr.hpp"

namespace tessarel::relay {

namespace {
constexpr std::string_view kZ32Alphabet = "ybndrfg8ejkmcpqxot1uwisza345h769";

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put_u16(out, static_cast<std::uint16_t>(v >> 16));
  put_u16(out, static_cast<std::uint16_t>(v));
}
// The length goes into a single byte, so callers must keep the text at 255 bytes or less. It
// serves both for name labels and for the string inside a TXT record.
void put_label(std::vector<std::uint8_t>& out, std::string_view label) {
  out.push_back(static_cast<std::uint8_t>(label.size()));
  out.insert(out.end(), label.begin(), label.end());
}
}  // namespace

std::string z32_encode(std::span<const std::uint8_t> data) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t byte : data) {
    // Fewer than 5 bits are left over from the previous byte, so at most 12 low bits matter here.
    // Older bits shift out of the top or are masked away by the 31 below.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kZ32Alphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // Leftover bits are padded with zeros on the right. The single byte 0xff gives 31 ('9'), then
  // the remaining 111 becomes 11100, which is 28 ('h'), so the result is "9h".
  if (bits > 0) out.push_back(kZ32Alphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

bool is_publishable(const boost::asio::ip::address& address) {
  if (address.is_unspecified() || address.is_loopback() || address.is_multicast()) return false;
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    if (b[0] == 10) return false;
    // The mask keeps the top four bits of the second byte, so 172.16 to 172.31 match: 31 & 0xf0 is
    // 16, but 32 & 0xf0 is 32.
    if (b[0] == 172 && (b[1] & 0xf0) == 16) return false;
    if (b[0] == 192 && b[1] == 168) return false;
    if (b[0] == 169 && b[1] == 254) return false;  // link-local
    if (b[0] == 100 && (b[1] & 0xc0) == 64) return false;  // shared address space (carrier NAT)
    if (b[0] == 0) return false;
    return true;
  }
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return is_publishable(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  if (v6.is_link_local()) return false;
  auto b = v6.to_bytes();
  if ((b[0] & 0xfe) == 0xfc) return false;  // unique local
  return true;
}

std::string socket_address_text(const boost::asio::ip::udp::endpoint& ep) {
  const auto& a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

Result<std::vector<std::uint8_t>> build_endpoint_dns_packet(const crypto::Bytes32& id, std::string_view relay_url,
                                                            std::span<const boost::asio::ip::udp::endpoint> addrs) {
  std::vector<std::string> texts;
  if (!relay_url.empty()) texts.push_back("relay=" + std::string(relay_url));
  for (const auto& ep : addrs) {
    if (is_publishable(ep.address())) texts.push_back("addr=" + socket_address_text(ep));
  }
  for (const auto& t : texts) {
    // A TXT string has a one-byte length, so a longer text would be cut to a wrong length by
    // put_label.
    if (t.size() > 255) return fail("address record too long: " + t);
  }
  const std::string zone = z32_encode(id);

  std::vector<std::uint8_t> out;
  put_u16(out, 0);       // id
  put_u16(out, 0x8400);  // response, authoritative
  put_u16(out, 0);       // questions
  put_u16(out, static_cast<std::uint16_t>(texts.size()));
  put_u16(out, 0);
  put_u16(out, 0);
  for (const auto& t : texts) {
    put_label(out, "_iroh");
    put_label(out, zone);
    out.push_back(0);
    put_u16(out, 16);  // TXT
    put_u16(out, 1);   // IN
    put_u32(out, PKARR_TTL_SECONDS);
    // The data length counts the string's own length byte as well, hence the extra one.
    put_u16(out, static_cast<std::uint16_t>(t.size() + 1));
    put_label(out, t);
  }
  if (out.size() > MAX_DNS_PACKET_SIZE) return fail("address record set too large to publish");
  return out;
}

std::vector<std::uint8_t> pkarr_signable(std::uint64_t timestamp_us, std::span<const std::uint8_t> dns) {
  // For timestamp 5 and the three bytes abc the signed text is 3:seqi5e1:v3:abc.
  std::string head = "3:seqi" + std::to_string(timestamp_us) + "e1:v" + std::to_string(dns.size()) + ":";
  std::vector<std::uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), dns.begin(), dns.end());
  return out;
}

std::vector<std::uint8_t> build_signed_packet(const crypto::SecretSeed& seed, std::uint64_t timestamp_us,
                                              std::span<const std::uint8_t> dns) {
  crypto::Bytes64 sig = crypto::ed25519_sign(seed, pkarr_signable(timestamp_us, dns));
  std::vector<std::uint8_t> out(sig.begin(), sig.end());
  // The timestamp follows the 64 signature bytes, most significant byte first, so the DNS data
  // starts at offset 72.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(timestamp_us >> shift));
  out.insert(out.end(), dns.begin(), dns.end());
  return out;
}

}  // namespace tessarel::relay
