// The relay link behind the endpoint's hooks: home relay, online, pseudo-
// addresses both ways, reconnects, and address publication checked with
// independent code.
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <fstream>
#include <mutex>

#include "relay_fixture.hpp"
#include "tessarel/relay/net.hpp"
#include "tessarel/relay/pkarr.hpp"
#include "tessarel/relay/relay_link.hpp"
#include "tessarel/runtime/race.hpp"
#include "tessarel/runtime/runtime.hpp"
#include "test_support.hpp"

namespace tessarel::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::asio::ip::udp;
using testing::eventually;
using testing::RelayFixture;
using transport::detail::RelayLink;

// The endpoint side of the contract, recording what the link delivers.
struct TestHooks : transport::detail::EndpointHooks {
  // The link is built from the same seed in make(), so the id reported here has to come from that
  // seed too, or the hooks and the link would disagree about who this endpoint is.
  explicit TestHooks(asio::any_io_executor ex, const crypto::SecretSeed& seed)
      : strand_(asio::make_strand(ex)), id_(crypto::ed25519_public_key(seed)) {}
  asio::any_io_executor strand() override { return strand_; }
  // Runs on a runtime thread while the test thread polls count(), hence the lock. The bytes are
  // copied because the span is borrowed from the caller. A delivery that arrives off the strand is
  // recorded rather than asserted here, and the test checks the flag later.
  void deliver(const udp::endpoint& from, std::span<const std::uint8_t> datagram) override {
    std::lock_guard lock(mutex);
    if (!strand_.running_in_this_thread()) off_strand = true;
    got.emplace_back(from, std::string(datagram.begin(), datagram.end()));
  }
  transport::PublicKey id() override { return id_; }

  std::size_t count() {
    std::lock_guard lock(mutex);
    return got.size();
  }
  // Returns a copy, so the caller can use it after the lock is released. An index that has not
  // arrived yet throws std::out_of_range, so wait on count() first.
  std::pair<udp::endpoint, std::string> at(std::size_t i) {
    std::lock_guard lock(mutex);
    return got.at(i);
  }

  asio::strand<asio::any_io_executor> strand_;
  transport::PublicKey id_;
  std::mutex mutex;
  std::vector<std::pair<udp::endpoint, std::string>> got;
  bool off_strand = false;
};

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The link is built with a reference to *hooks. Holding the hooks by unique_ptr keeps that address
// stable when a Node is moved, and declaring link after hooks means the link is destroyed first.
struct Node {
  crypto::SecretSeed seed;
  crypto::Bytes32 id;
  std::unique_ptr<TestHooks> hooks;
  std::unique_ptr<RelayLink> link;
  // The status interface is reached by a cross-cast from the link. The result is null when there
  // is no link, so call it on nodes that have relays.
  RelayLinkStatus* status() { return dynamic_cast<RelayLinkStatus*>(link.get()); }
};

struct RelayLinkTest : ::testing::Test {
  runtime::Runtime rt{2};
  LinkTiming timing;
  // Short backoff and retry steps let reconnects and failed publications repeat well within the
  // 10s waits. The long republish interval keeps a second successful publication out of tests that
  // expect exactly one.
  RelayLinkTest() {
    timing.relay.backoff_max = 200ms;
    timing.republish_interval = 5min;
    timing.retry_step = 20ms;
  }

  // A test that needs other timing changes the fixture's timing before calling this, because the
  // link is created here.
  Node make(std::uint8_t tag, transport::EndpointConfig config) {
    Node n;
    n.seed = testing::seed_of(tag);
    n.id = crypto::ed25519_public_key(n.seed);
    n.hooks = std::make_unique<TestHooks>(rt.executor(), n.seed);
    n.link = make_relay_link_with(*n.hooks, config, n.seed, timing);
    return n;
  }
  // True means that online() finished within the limit, which is also the case once the link has
  // been closed. A timeout yields no value and so false.
  bool online(Node& n, std::chrono::milliseconds limit = 10s) {
    auto r = rt.block_on(runtime::with_timeout(n.link->online(), limit));
    return r.has_value();
  }
  void close(Node& n) { rt.block_on(n.link->close()); }
};

// Both URLs are overwritten and defaults() is not used, so these tests never configure the public
// relays or the public publication service.
transport::EndpointConfig relays(std::vector<std::string> urls, std::string pkarr = "") {
  transport::EndpointConfig c;
  c.relay_urls = std::move(urls);
  c.pkarr_url = std::move(pkarr);
  return c;
}

TEST_F(RelayLinkTest, NoRelaysNoLink) {
  auto n = make(1, relays({}));
  EXPECT_EQ(n.link, nullptr);
}

// Two nodes share one relay. Node a looks up an address for b, and b answers to the source address
// it was given, so the mapping is exercised in both directions.
TEST_F(RelayLinkTest, ComesOnlineAndCarriesDatagramsBothWays) {
  RelayFixture relay;
  std::string url = relay.url();
  url.pop_back();  // configured without the final "/": dialled and kept with it
  auto a = make(2, relays({url}));
  auto b = make(3, relays({url}));
  ASSERT_TRUE(online(a));
  ASSERT_TRUE(online(b));
  EXPECT_EQ(a.status()->home_relay(), relay.url());

  auto to_b = a.link->pseudo_address_for(b.id, relay.url());
  ASSERT_TRUE(to_b);
  EXPECT_TRUE(transport::detail::is_relay_address(*to_b));
  EXPECT_NE(transport::detail::relay_index(*to_b), 0u);
  // The same (relay, peer) always maps to the same address; another peer does not.
  EXPECT_EQ(a.link->pseudo_address_for(b.id, url), to_b);
  // This random key belongs to no running node: an address is handed out from the relay and key
  // alone, without the peer being present.
  auto other = a.link->pseudo_address_for(crypto::random32(), url);
  EXPECT_NE(other, to_b);

  a.link->send(*to_b, bytes_of("hello b"));
  ASSERT_TRUE(eventually([&] { return b.hooks->count() == 1; }));
  auto [from_a, text] = b.hooks->at(0);
  EXPECT_EQ(text, "hello b");
  EXPECT_TRUE(transport::detail::is_relay_address(from_a));
  // b never asked for an address for a. The source of a delivered datagram must itself be usable
  // as a destination.
  b.link->send(from_a, bytes_of("hello a"));
  ASSERT_TRUE(eventually([&] { return a.hooks->count() == 1; }));
  // The answer arrives from the address a dialled.
  EXPECT_EQ(a.hooks->at(0).first, *to_b);
  EXPECT_EQ(a.hooks->at(0).second, "hello a");
  EXPECT_FALSE(a.hooks->off_strand || b.hooks->off_strand);

  // Unknown or non-relay addresses are ignored.
  a.link->send(transport::detail::relay_address(999), bytes_of("nowhere"));
  a.link->send(udp::endpoint(asio::ip::make_address("127.0.0.1"), 9), bytes_of("nowhere"));
  close(a);
  close(b);
  // Closed: no more deliveries, no addresses.
  EXPECT_FALSE(a.link->pseudo_address_for(b.id, url));
  // Closing must also end the registrations at the relay, which learns of it a little later, so
  // this is polled.
  ASSERT_TRUE(eventually([&] { return relay.registered().empty(); }));
}

TEST_F(RelayLinkTest, HomeIsTheFirstRelayToConfirmAndOthersAreReleased) {
  RelayFixture one, two;
  // The first candidate is a loopback port where no relay is expected, so the home cannot simply
  // be the first entry in the list.
  auto n = make(4, relays({"http://127.0.0.1:1/", one.url(), two.url()}));
  ASSERT_TRUE(online(n));
  const std::string home = n.status()->home_relay();
  // The two live relays race and either may win, so the rest of the test works out which one is
  // home instead of assuming it.
  ASSERT_TRUE(home == one.url() || home == two.url()) << home;
  RelayFixture& other = home == one.url() ? two : one;
  RelayFixture& home_relay = home == one.url() ? one : two;
  // The other candidate is closed (if it had got as far as registering).
  ASSERT_TRUE(eventually([&] { return other.registered().empty(); }));
  // The peer has not been created yet, so the single registration here is that of n.
  EXPECT_EQ(home_relay.registered().size(), 1u);

  // A peer whose home is the other relay is reached by connecting there on demand.
  auto peer = make(5, relays({other.url()}));
  ASSERT_TRUE(online(peer));
  auto to_peer = n.link->pseudo_address_for(peer.id, other.url());
  ASSERT_TRUE(to_peer);
  // The first send may be what starts the connection to the other relay, and datagrams can be lost
  // until it is up. The send is therefore repeated, and more than one copy may arrive, which is
  // why the check is for more than zero.
  ASSERT_TRUE(eventually([&] {
    n.link->send(*to_peer, bytes_of("across relays"));
    return peer.hooks->count() > 0;
  }));
  EXPECT_EQ(peer.hooks->at(0).second, "across relays");
  // Connecting to a second relay on demand must leave the home relay unchanged.
  EXPECT_EQ(n.status()->home_relay(), home);
  close(n);
  close(peer);
}

TEST_F(RelayLinkTest, StaysOnlineWhenTheHomeRelayDropsIt) {
  RelayFixture relay;
  auto a = make(6, relays({relay.url()}));
  auto b = make(7, relays({relay.url()}));
  ASSERT_TRUE(online(a));
  ASSERT_TRUE(online(b));
  auto to_b = *a.link->pseudo_address_for(b.id, relay.url());
  // Authentications are counted cumulatively. Coming online used the first one, so the reconnect
  // after the first drop is number 2 and the one after the second drop is number 3.
  for (unsigned round = 2; round <= 3; ++round) {
    relay.drop(a.id);
    ASSERT_TRUE(relay.wait_authentications(a.id, round, 10s));
    // The 1ms limit leaves no time for a fresh wait: a link that has been online must still report
    // it at once after a drop.
    EXPECT_TRUE(online(a, 1ms));
  }
  // The send is repeated because a datagram sent around a reconnect may be lost.
  ASSERT_TRUE(eventually([&] {
    a.link->send(to_b, bytes_of("still here"));
    return b.hooks->count() > 0;
  }));
  EXPECT_EQ(a.status()->home_relay(), relay.url());
  close(a);
  close(b);
}

TEST_F(RelayLinkTest, OnlineWaitHonoursCancellation) {
  // Nothing listens: never online, and the wait gives up when told to.
  auto n = make(8, relays({"http://127.0.0.1:1/"}));
  EXPECT_FALSE(online(n, 50ms));
  close(n);
  // Once closed, online() returns rather than waiting for ever.
  EXPECT_TRUE(online(n, 1s));
}

// The defaults describe a failed check. The raw line is kept for searching and for failure
// messages.
struct Published {
  bool verified = false;
  std::string ts;
  std::string line;
};

// Hands the published body to a separate node script, so the record is not checked by the code
// that produced it. The process id in the file name keeps parallel test processes apart; calls
// within one process reuse the name and must not overlap.
Published verify_with_node(const crypto::Bytes32& id, const std::vector<std::uint8_t>& body) {
  auto file = std::filesystem::temp_directory_path() / ("pkarr-" + std::to_string(::getpid()) + ".bin");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the child process opens the file.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(body.data()),
                                               static_cast<std::streamsize>(body.size()));
  ::setenv("TESSAREL_NODE_TOOLS", TESSAREL_NODE_TOOLS, 1);
  // node_program() is dereferenced without a check, so the caller must first have skipped the test
  // when node is absent.
  testing::ChildProcess node({*testing::node_program(), std::string(TESSAREL_RELAY_TEST_DIR) + "/verify_pkarr.mjs",
                              crypto::to_hex(id), file.string()});
  Published p;
  auto line = node.read_line(10s);
  std::filesystem::remove(file);
  // No line within 10s returns the default result, so the caller's check of verified fails.
  if (!line) return p;
  p.line = *line;
  p.verified = testing::json_true(*line, "verified");
  p.ts = testing::json_string(*line, "ts");
  return p;
}

TEST_F(RelayLinkTest, PublishesASignedAddressRecordOnceOnline) {
  if (!testing::node_program()) GTEST_SKIP() << "node is not installed";
  RelayFixture relay;
  // Set before make() so that three publications fit into the 10s wait below.
  timing.republish_interval = 100ms;
  auto config = relays({relay.url()}, relay.url() + "pkarr");
  config.bind_addresses = {
      {asio::ip::make_address("127.0.0.1"), 5000},   {asio::ip::make_address("203.0.113.5"), 4433},
      {asio::ip::make_address("2001:db8::7"), 4434}, {asio::ip::make_address("192.168.0.3"), 4435},
      {asio::ip::make_address("fe80::1"), 4436},
  };
  auto n = make(10, config);
  ASSERT_TRUE(online(n));
  ASSERT_TRUE(relay.wait_puts(3, 10s));
  auto puts = relay.puts();
  const std::string zone = z32_encode(n.id);
  std::uint64_t last_ts = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("publication " + std::to_string(i));
    EXPECT_EQ(puts[i].target, "/pkarr/" + zone);
    auto p = verify_with_node(n.id, puts[i].body);
    ASSERT_TRUE(p.verified) << p.line;
    // Strictly increasing microsecond timestamps.
    const std::uint64_t ts = std::stoull(p.ts);
    EXPECT_GT(ts, last_ts);
    last_ts = ts;
    const std::string name = "\"name\":\"_iroh." + zone + "\"";
    EXPECT_NE(p.line.find("\"response\":true"), std::string::npos) << p.line;
    EXPECT_NE(p.line.find("\"questions\":0"), std::string::npos) << p.line;
    // Exactly three TXT records, in order, each TTL 30 under _iroh.<z32>.
    const std::string expected =
        "\"answers\":[{" + name + ",\"type\":\"TXT\",\"class\":\"IN\",\"ttl\":30,\"text\":\"relay=" + relay.url() +
        "\"},{" + name + ",\"type\":\"TXT\",\"class\":\"IN\",\"ttl\":30,\"text\":\"addr=203.0.113.5:4433\"},{" + name +
        ",\"type\":\"TXT\",\"class\":\"IN\",\"ttl\":30,\"text\":\"addr=[2001:db8::7]:4434\"}]";
    // The expected text runs from the opening to the closing bracket of the answers array, so an
    // extra, missing or reordered record breaks the match.
    EXPECT_NE(p.line.find(expected), std::string::npos) << p.line;
  }
  EXPECT_GE(n.status()->publications(), 3u);
  close(n);
}

TEST_F(RelayLinkTest, PublicationFailuresAreRetriedAndNeverAffectTheService) {
  RelayFixture relay;
  // Set before a is created, so its first publication attempt already fails.
  relay.set_put_status(500);
  auto a = make(11, relays({relay.url()}, relay.url() + "pkarr"));
  auto b = make(12, relays({relay.url()}));
  ASSERT_TRUE(online(a));
  ASSERT_TRUE(online(b));
  // Three attempts within 10s can only be retries, since the republish interval is five minutes.
  // Failed attempts must not count as publications.
  ASSERT_TRUE(relay.wait_puts(3, 10s));
  EXPECT_EQ(a.status()->publications(), 0u);
  EXPECT_NE(a.status()->last_publish_error().find("500"), std::string::npos) << a.status()->last_publish_error();
  // The relay path works throughout.
  auto to_b = *a.link->pseudo_address_for(b.id, relay.url());
  a.link->send(to_b, bytes_of("unaffected"));
  ASSERT_TRUE(eventually([&] { return b.hooks->count() == 1; }));
  relay.set_put_status(204);
  // The next retry succeeds without any prompting. The count then stays at 1 because the following
  // publication is five minutes away.
  ASSERT_TRUE(eventually([&] { return a.status()->publications() == 1; }));
  EXPECT_EQ(a.status()->last_publish_error(), "");

  // An unreachable publication service is no different.
  auto c = make(13, relays({relay.url()}, "http://127.0.0.1:1/pkarr"));
  ASSERT_TRUE(online(c));
  ASSERT_TRUE(eventually([&] { return !c.status()->last_publish_error().empty(); }));
  EXPECT_EQ(c.status()->publications(), 0u);
  close(a);
  close(b);
  close(c);
}

}  // namespace
}  // namespace tessarel::relay
