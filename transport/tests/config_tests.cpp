// Reading the transport's own settings.
#include <gtest/gtest.h>

#include "config_parse.hpp"

namespace tessarel::transport {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;

// Ports 0 and 65535 are the two ends of the range. IPv6 addresses carry brackets in the text,
// which are gone from the parsed address.
TEST(ConfigTest, ParsesSocketAddresses) {
  struct Case {
    const char* text;
    const char* address;
    unsigned short port;
  };
  const Case cases[] = {
      {"127.0.0.1:7000", "127.0.0.1", 7000},
      {"[::1]:0", "::1", 0},
      {"0.0.0.0:65535", "0.0.0.0", 65535},
      {"[fe80::1]:443", "fe80::1", 443},
  };
  for (const auto& c : cases) {
    auto r = detail::parse_socket_address(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, udp::endpoint(make_address(c.address), c.port)) << c.text;
  }
}

TEST(ConfigTest, RejectsBadSocketAddresses) {
  // Among these, 70000 exceeds the 16-bit port range, "::1:80" leaves open where the address ends,
  // and "host:80" would need a name lookup. Brackets around an IPv4 address and characters after
  // the port digits are refused too.
  for (const char* text : {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:70000", "::1:80", "[::1]80", "[127.0.0.1]:80",
                           "host:80", "1.2.3.4:8x", "[::1]:-1"}) {
    auto r = detail::parse_socket_address(text);
    EXPECT_FALSE(r) << text;
    if (!r) {
      EXPECT_NE(r.error().message().find("invalid socket address"), std::string::npos);
    }
  }
}

TEST(ConfigTest, ParsesRelayUrlLists) {
  auto none = detail::parse_relay_urls("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The blank after the comma is dropped, while the trailing slash of the second URL is kept.
  auto two = detail::parse_relay_urls("http://127.0.0.1:3340, https://relay.example/");
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<std::string>{"http://127.0.0.1:3340", "https://relay.example/"}));
  EXPECT_FALSE(detail::parse_relay_urls("ftp://x"));
  // One missing item between commas fails the whole list instead of being skipped.
  EXPECT_FALSE(detail::parse_relay_urls("http://a,,http://b"));
  EXPECT_FALSE(detail::parse_relay_urls("https://"));
}

TEST(ConfigTest, AppliesEnvironmentOverDefaults) {
  EndpointConfig base;
  base.relay_urls = {"https://default.example"};
  base.pkarr_url = "https://pkarr.example";

  // A null argument stands for a variable that is not set, and the value from base stays. The
  // arguments are the bind address, the relay list and the pkarr URL, in that order.
  auto unset = detail::apply_environment(base, nullptr, nullptr, nullptr);
  ASSERT_TRUE(unset);
  EXPECT_TRUE(unset->bind_addresses.empty());
  EXPECT_EQ(unset->relay_urls, base.relay_urls);
  EXPECT_EQ(unset->pkarr_url, base.pkarr_url);

  // Values that are given replace those of base, so the default relay and pkarr URLs must be gone
  // here.
  auto set = detail::apply_environment(base, "[::1]:9000", "", "");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->bind_addresses, (std::vector<udp::endpoint>{udp::endpoint(make_address("::1"), 9000)}));
  EXPECT_TRUE(set->relay_urls.empty());
  EXPECT_TRUE(set->pkarr_url.empty());

  auto empty_bind = detail::apply_environment(base, "", nullptr, nullptr);
  ASSERT_TRUE(empty_bind);
  EXPECT_TRUE(empty_bind->bind_addresses.empty());

  auto bad_bind = detail::apply_environment(base, "localhost", nullptr, nullptr);
  ASSERT_FALSE(bad_bind);
  // The outer message names the variable at fault, and the rejected text is found further down the
  // error chain.
  EXPECT_EQ(bad_bind.error().message(), "TESSAREL_BIND_ADDR");
  EXPECT_NE(bad_bind.error().chain().find("\"localhost\""), std::string::npos);
  auto bad_relay = detail::apply_environment(base, nullptr, "relay.example", nullptr);
  ASSERT_FALSE(bad_relay);
  EXPECT_EQ(bad_relay.error().message(), "TESSAREL_RELAY_URLS");
  EXPECT_FALSE(detail::apply_environment(base, nullptr, nullptr, "nope"));
}

}  // namespace
}  // namespace tessarel::transport
