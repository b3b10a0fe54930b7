// The relay client against the test relay, and the test relay against the
// network's own client.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "relay_fixture.hpp"
#include "tessarel/relay/net.hpp"
#include "tessarel/relay/relay_client.hpp"
#include "tessarel/runtime/runtime.hpp"
#include "test_support.hpp"

namespace tessarel::relay {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::RelayFixture;

// What one client has received.
struct Inbox {
  // Guards both vectors. The client's callbacks fill them from the runtime while the test body
  // reads them.
  std::mutex mutex;
  std::vector<std::pair<crypto::Bytes32, std::string>> datagrams;
  std::vector<bool> states;

  // The callbacks capture this, so the Inbox must stay at the same address and live for as long as
  // the client may call them.
  RelayClient::Events events() {
    RelayClient::Events e;
    e.datagram = [this](const crypto::Bytes32& from, std::span<const std::uint8_t> d) {
      std::lock_guard lock(mutex);
      // The span is a view, so the bytes are copied into a string that the test can still read
      // after the callback returns.
      datagrams.emplace_back(from, std::string(d.begin(), d.end()));
    };
    e.state = [this](bool up) {
      std::lock_guard lock(mutex);
      states.push_back(up);
    };
    return e;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return datagrams.size();
  }
  std::vector<bool> state_log() {
    std::lock_guard lock(mutex);
    return states;
  }
};

// Returns a view and copies nothing. A temporary string in the argument of send() lives until the
// end of that full expression, so the view is valid during the call but must not be stored.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct RelayClientTest : ::testing::Test {
  // As a fixture member the runtime is built before the test body runs and destroyed after it, so
  // it outlives the local relays, inboxes and client handles.
  runtime::Runtime rt{2};
  RelayTiming fast{std::chrono::milliseconds(15'000), std::chrono::milliseconds(5'000), std::chrono::milliseconds(10),
                   std::chrono::milliseconds(200)};
};

TEST_F(RelayClientTest, AuthenticatesAndExchangesDatagrams) {
  RelayFixture relay;
  auto seed_a = testing::seed_of(1), seed_b = testing::seed_of(2);
  auto id_a = crypto::ed25519_public_key(seed_a), id_b = crypto::ed25519_public_key(seed_b);
  Inbox in_a, in_b;
  auto a = RelayClient::start(rt.executor(), relay.url(), seed_a, in_a.events(), fast);
  auto b = RelayClient::start(rt.executor(), relay.url(), seed_b, in_b.events(), fast);
  // start() returns before the connection is up, so the test waits here. Sending earlier would
  // depend on timing.
  ASSERT_TRUE(eventually([&] { return a->connected() && b->connected(); })) << a->last_error() << b->last_error();
  EXPECT_EQ(a->protocol_version(), 2);
  EXPECT_EQ(relay.protocol_of(id_a), "iroh-relay-v2");
  EXPECT_EQ(relay.authentications(id_a), 1u);

  for (int i = 0; i < 20; ++i) ASSERT_TRUE(a->send(id_b, bytes_of("a->b " + std::to_string(i))));
  ASSERT_TRUE(b->send(id_a, bytes_of("b->a")));
  // Waits on the counts, since delivery happens in the background after send() has returned.
  ASSERT_TRUE(eventually([&] { return in_b.count() == 20 && in_a.count() == 1; }));
  {
    std::lock_guard lock(in_b.mutex);
    // Checks the order as well as the content: datagram i must be the one sent as number i, and it
    // must carry the key of the sender.
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(in_b.datagrams[static_cast<std::size_t>(i)].first, id_a);
      EXPECT_EQ(in_b.datagrams[static_cast<std::size_t>(i)].second, "a->b " + std::to_string(i));
    }
  }
  // Nothing for an empty or oversized datagram.
  EXPECT_FALSE(a->send(id_b, {}));
  // A payload of exactly MAX_PACKET_SIZE is refused too, so the largest datagram accepted is
  // smaller than the constant.
  std::vector<std::uint8_t> huge(MAX_PACKET_SIZE, 1);
  EXPECT_FALSE(a->send(id_b, huge));
  a->stop();
  b->stop();
  // Stopping has to reach the relay as well: it must drop both registrations, not keep clients
  // that have gone.
  ASSERT_TRUE(eventually([&] { return relay.registered().empty(); }));
}

// What was queued before stop() still goes out: a QUIC close, for instance.
TEST_F(RelayClientTest, StopSendsWhatIsQueuedFirst) {
  RelayFixture relay;
  auto seed_a = testing::seed_of(12), seed_b = testing::seed_of(13);
  Inbox in_a, in_b;
  auto a = RelayClient::start(rt.executor(), relay.url(), seed_a, in_a.events(), fast);
  auto b = RelayClient::start(rt.executor(), relay.url(), seed_b, in_b.events(), fast);
  ASSERT_TRUE(eventually([&] { return a->connected() && b->connected(); }));
  const auto id_b = crypto::ed25519_public_key(seed_b);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(a->send(id_b, bytes_of("last words " + std::to_string(i))));
  a->stop();
  // Sends are refused as soon as stop() has been called, even if earlier datagrams are still on
  // their way out.
  EXPECT_FALSE(a->send(id_b, bytes_of("too late")));
  // Waiting for finished() makes the next check independent of timing, because stop() itself does
  // not wait for the queue to drain.
  rt.block_on(a->finished());
  EXPECT_FALSE(a->connected());
  ASSERT_TRUE(eventually([&] { return in_b.count() == 50; }));
  // One registration is left, that of b, which is still running.
  EXPECT_TRUE(eventually([&] { return relay.registered().size() == 1; }));
  b->stop();
  rt.block_on(b->finished());
}

TEST_F(RelayClientTest, FallsBackToProtocolV1) {
  testing::RelayFixtureOptions options;
  // The relay offers just the older protocol, so the client has to settle on it during the
  // upgrade. Both ends are asked afterwards, to show that they agree on the version.
  options.protocols = {"iroh-relay-v1"};
  RelayFixture relay(options);
  auto seed = testing::seed_of(3);
  Inbox inbox;
  auto c = RelayClient::start(rt.executor(), relay.url(), seed, inbox.events(), fast);
  ASSERT_TRUE(eventually([&] { return c->connected(); })) << c->last_error();
  EXPECT_EQ(c->protocol_version(), 1);
  EXPECT_EQ(relay.protocol_of(crypto::ed25519_public_key(seed)), "iroh-relay-v1");
  c->stop();
}

TEST_F(RelayClientTest, RefusesARelayWithoutAKnownProtocol) {
  testing::RelayFixtureOptions options;
  options.protocols = {"iroh-relay-v9"};
  RelayFixture relay(options);
  Inbox inbox;
  auto c = RelayClient::start(rt.executor(), relay.url(), testing::seed_of(4), inbox.events(), fast);
  // There is no successful state to wait for, so the test waits for the first recorded error. The
  // text is then checked to make sure that the failure came at the upgrade and not, say, at the
  // TCP connection.
  ASSERT_TRUE(eventually([&] { return !c->last_error().empty(); }));
  EXPECT_FALSE(c->connected());
  EXPECT_NE(c->last_error().find("WebSocket upgrade"), std::string::npos) << c->last_error();
  c->stop();
}

TEST_F(RelayClientTest, ReconnectsWhenTheRelayDropsIt) {
  RelayFixture relay;
  auto seed = testing::seed_of(5);
  auto id = crypto::ed25519_public_key(seed);
  auto peer_seed = testing::seed_of(6);
  Inbox inbox, peer_inbox;
  auto c = RelayClient::start(rt.executor(), relay.url(), seed, inbox.events(), fast);
  auto peer = RelayClient::start(rt.executor(), relay.url(), peer_seed, peer_inbox.events(), fast);
  ASSERT_TRUE(eventually([&] { return c->connected() && peer->connected(); }));
  // The first connection counts as one authentication, so after round 1 the relay must have seen
  // two, and after round 3 four.
  for (int round = 1; round <= 3; ++round) {
    relay.drop(id);
    ASSERT_TRUE(relay.wait_authentications(id, static_cast<unsigned>(round + 1), 10s));
    // connected() alone could still be true for the connection that was just dropped. Asking for
    // the connection count as well makes sure that it is the new one.
    ASSERT_TRUE(eventually([&] { return c->connected() && c->connections() == static_cast<unsigned>(round + 1); }));
  }
  // Datagrams flow again after the reconnects.
  ASSERT_TRUE(eventually([&] {
    // Sent again on each poll, with the result ignored, because a single datagram could be lost
    // around a reconnect. One arrival is enough.
    peer->send(id, bytes_of("after"));
    return inbox.count() > 0;
  }));
  auto log = inbox.state_log();
  // One true for the first connection, then a false and a true for each of the three drops, makes
  // 1 + 3 * 2 = 7 entries.
  ASSERT_GE(log.size(), 7u);
  // Compares the first seven entries, so a later state change would not upset the result.
  EXPECT_EQ(std::vector<bool>(log.begin(), log.begin() + 7),
            (std::vector<bool>{true, false, true, false, true, false, true}));
  c->stop();
  peer->stop();
}

TEST_F(RelayClientTest, PingsTheRelayAndReconnectsWhenItGoesSilent) {
  testing::RelayFixtureOptions options;
  options.answer_pings = false;
  RelayFixture silent(options);
  RelayTiming quick = fast;
  // With a ping after 50 ms and 100 ms to answer it, a silent relay is given up after roughly 150
  // ms, well inside the 10 s allowed below.
  quick.ping_interval = 50ms;
  quick.pong_timeout = 100ms;
  auto seed = testing::seed_of(7);
  Inbox inbox;
  auto c = RelayClient::start(rt.executor(), silent.url(), seed, inbox.events(), quick);
  // The relay itself drops nothing here, so a second authentication means that the client closed
  // the connection and came back.
  ASSERT_TRUE(silent.wait_authentications(crypto::ed25519_public_key(seed), 2, 10s));
  // The error of the lost connection has to remain readable after the client has authenticated
  // again.
  EXPECT_NE(c->last_error().find("did not answer a ping"), std::string::npos) << c->last_error();
  c->stop();

  // A relay that answers keeps the same connection through many pings.
  RelayFixture live;
  auto seed2 = testing::seed_of(8);
  auto c2 = RelayClient::start(rt.executor(), live.url(), seed2, inbox.events(), quick);
  ASSERT_TRUE(eventually([&] { return c2->connected(); }));
  // 500 ms leaves room for about ten ping intervals and is longer than interval and timeout
  // together, so a client that missed the answers would have reconnected by now.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(c2->connected());
  EXPECT_EQ(c2->connections(), 1u);
  c2->stop();
}

// The newest connection with a key takes the relay slot; the older one is
// told and receives nothing more, and does not fight back.
TEST_F(RelayClientTest, SecondConnectionWithTheSameKeyTakesTheSlot) {
  RelayFixture relay;
  auto seed = testing::seed_of(9);
  auto id = crypto::ed25519_public_key(seed);
  Inbox first_in, second_in, peer_in;
  auto first = RelayClient::start(rt.executor(), relay.url(), seed, first_in.events(), fast);
  // The first client must hold the slot before the second one starts, or it would be left to
  // chance which of them is the newest.
  ASSERT_TRUE(eventually([&] { return first->connected(); }));
  auto second = RelayClient::start(rt.executor(), relay.url(), seed, second_in.events(), fast);
  ASSERT_TRUE(relay.wait_authentications(id, 2, 10s));
  ASSERT_TRUE(eventually([&] { return first->displaced(); }));
  EXPECT_FALSE(second->displaced());
  auto peer = RelayClient::start(rt.executor(), relay.url(), testing::seed_of(10), peer_in.events(), fast);
  ASSERT_TRUE(eventually([&] { return peer->connected(); }));
  ASSERT_TRUE(peer->send(id, bytes_of("to the newest")));
  ASSERT_TRUE(eventually([&] { return second_in.count() == 1; }));
  EXPECT_EQ(first_in.count(), 0u);
  // The displaced client keeps its connection open. Had it reconnected, the relay would count a
  // third authentication and the two clients would take the slot from each other in turn.
  EXPECT_TRUE(first->connected());
  EXPECT_EQ(relay.authentications(id), 2u);
  first->stop();
  second->stop();
  peer->stop();
}

TEST_F(RelayClientTest, TlsWithTheTrustStoreAndHostNameCheck) {
  testing::TestPki pki;
  if (!pki.ok) GTEST_SKIP() << "openssl command line not available";
  testing::RelayFixtureOptions options;
  options.tls = testing::TlsFiles{pki.cert_pem, pki.key_pem};
  RelayFixture relay(options);
  // The port is read from the running relay, so the URLs below can be built only after it has
  // started.
  const std::string port = std::to_string(relay.port());

  // ca is the file that the client is made to trust, and connects tells whether the handshake
  // should succeed. The two failing cases differ in one point each from the first: the host name,
  // or the authority.
  struct Case {
    std::string ca;
    std::string url;
    bool connects;
  } cases[] = {
      {pki.ca_pem, "https://localhost:" + port + "/", true},
      {pki.ca_pem, "https://localhost.:" + port + "/", true},  // trailing dot: same name
      {pki.ca_pem, "https://127.0.0.1:" + port + "/", false},  // name not in the certificate
      {pki.other_ca_pem, "https://localhost:" + port + "/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " trusting " + c.ca);
    ::setenv("SSL_CERT_FILE", c.ca.c_str(), 1);
    Inbox inbox;
    // A new client is started for each case after the variable is set, because OpenSSL looks up
    // SSL_CERT_FILE when the default trust locations are loaded.
    auto client = RelayClient::start(rt.executor(), c.url, testing::seed_of(11), inbox.events(), fast);
    if (c.connects) {
      EXPECT_TRUE(eventually([&] { return client->connected(); })) << client->last_error();
    } else {
      ASSERT_TRUE(eventually([&] { return !client->last_error().empty(); }));
      // Ties the failure to the TLS handshake, so that a refused connection or a failed upgrade
      // cannot pass for a rejected certificate.
      EXPECT_NE(client->last_error().find("TLS handshake"), std::string::npos) << client->last_error();
      EXPECT_FALSE(client->connected());
    }
    client->stop();
  }
  ::unsetenv("SSL_CERT_FILE");
}

TEST(RelayUrls, ParseAndNormalize) {
  auto u = parse_http_url("https://use1-1.relay.n0.iroh.link./");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->tls);
  // host keeps the trailing dot of a fully qualified name, while tls_name() and host_header()
  // leave it out, as certificates list names without it.
  EXPECT_EQ(u->host, "use1-1.relay.n0.iroh.link.");
  EXPECT_EQ(u->tls_name(), "use1-1.relay.n0.iroh.link");
  // The URL has no port, so it comes from the scheme. host_header() leaves out this default but
  // writes 3340 in the case below.
  EXPECT_EQ(u->port, "443");
  EXPECT_EQ(u->host_header(), "use1-1.relay.n0.iroh.link");
  auto p = parse_http_url("http://[::1]:3340/pkarr");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->tls);
  // The brackets around an IPv6 address belong to the URL syntax. They are removed from host,
  // which is used as an address, and put back in the header, where they keep the port apart.
  EXPECT_EQ(p->host, "::1");
  EXPECT_EQ(p->host_header(), "[::1]:3340");
  EXPECT_EQ(p->target, "/pkarr");
  EXPECT_FALSE(parse_http_url("ftp://x/"));
  EXPECT_FALSE(parse_http_url("not a url"));
  // An empty path becomes "/". The trailing dot in the next case is kept, so normalizing does not
  // change the host name.
  EXPECT_EQ(*normalize_relay_url("http://127.0.0.1:3340"), "http://127.0.0.1:3340/");
  EXPECT_EQ(*normalize_relay_url("https://r.example./"), "https://r.example./");
}

// The test relay is proven first against the network's own client: two real
// iroh endpoints that know each other only by id and relay URL connect
// through it and exchange a stream.
TEST(RelayFixtureInterop, TwoIrohEndpointsConnectThroughIt) {
  if (!testing::node_program()) GTEST_SKIP() << "node is not installed";
  RelayFixture relay;
  auto peer = testing::start_iroh_peer({"pair", relay.url()});
  // This shows just that the process was spawned. Whether the pair works is known from the line
  // that it prints.
  ASSERT_TRUE(peer->started());
  auto line = testing::read_result(*peer, 30s);
  ASSERT_TRUE(line) << "no answer from the iroh pair";
  EXPECT_TRUE(testing::json_true(*line, "ok")) << *line;
  auto server = testing::key_from_hex(testing::json_string(*line, "server"));
  auto client = testing::key_from_hex(testing::json_string(*line, "client"));
  // A count of one for each key also shows that neither endpoint had to reconnect during the
  // exchange.
  EXPECT_EQ(relay.authentications(server), 1u);
  EXPECT_EQ(relay.authentications(client), 1u);
  // The handshake went through the relay: the dialler had no address.
  EXPECT_GT(relay.forwarded_to(server), 0u);
  EXPECT_GT(relay.forwarded_to(client), 0u);
  // wait() gives nothing on a timeout and 128 after a signal. Neither equals 0, so a hanging or
  // killed process fails the test as well as one that reports an error.
  EXPECT_EQ(peer->wait(10s), 0);
}

}  // namespace
}  // namespace tessarel::relay
