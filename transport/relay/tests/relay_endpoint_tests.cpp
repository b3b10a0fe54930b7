// Whole endpoints on the relay path: our endpoint comes online through the
// test relay, real iroh endpoints dial it knowing only its id and the relay
// URL, it dials them the same way, and it survives the relay dropping it.
#include <gtest/gtest.h>

#include <atomic>

#include "relay_fixture.hpp"
#include "tessarel/relay/pkarr.hpp"
#include "tessarel/runtime/race.hpp"
#include "tessarel/runtime/runtime.hpp"
#include "tessarel/runtime/spawn.hpp"
#include "tessarel/transport/endpoint.hpp"
#include "test_support.hpp"

namespace tessarel::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::eventually;
using testing::RelayFixture;
using transport::Connection;
using transport::Endpoint;

// Drives endpoints over loopback against a RelayFixture and judges them by the echoed bytes and by
// the relay's own counters. When a peer dials in, serve accepts the connection and passes it to
// echo_streams; when our side dials, round_trip opens a stream, sends, finishes and reads the echo
// back. The helpers block the test thread with block_on while the coroutines run on the runtime.
// Dialling tests first bind and wait until the endpoint is online, because a peer that knows only
// the id needs it registered at the relay.
constexpr std::string_view kAlpn = "tessarel/relay-test";

// Collects chunks until read_some reports zero bytes, which marks the end of the stream. It
// therefore returns only after the sender has finished its side. On an error the bytes gathered so
// far are discarded and only the error comes back.
asio::awaitable<Result<std::string>> read_all(transport::RecvStream& recv) {
  std::string out;
  std::array<std::uint8_t, 16384> buf;
  for (;;) {
    auto n = co_await recv.read_some(buf);
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// Handles one stream at a time and reads it to the end before echoing, so a stream the peer leaves
// unfinished holds up the ones after it. Any failure ends the loop for this connection only.
asio::awaitable<void> echo_streams(Connection conn) {
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    auto data = co_await read_all(bi->recv);
    if (!data) co_return;
    // A view into data, which lives in the coroutine frame and so outlasts the suspended write
    // below.
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data->data()), data->size());
    auto wrote = co_await bi->send.write_all(bytes);
    if (!wrote) co_return;
    (void)bi->send.finish();
  }
}

// Accepts connections and echoes their streams; counts them.
asio::awaitable<void> serve(Endpoint ep, std::shared_ptr<std::atomic<int>> accepted) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto incoming = co_await ep.accept();
    if (!incoming) co_return;
    auto conn = co_await incoming->handshake();
    // A failed handshake is not counted and does not stop the accept loop.
    if (!conn) continue;
    // Counted before any stream is echoed, so once a dialler has its echoes the test can read the
    // count without waiting.
    ++*accepted;
    // Echoing runs as its own coroutine, leaving this loop free to accept a second connection,
    // which the tests need to detect duplicates.
    runtime::spawn_detached(ex, echo_streams(*conn));
  }
}

// Takes both arguments by value so they live in the coroutine frame; the span below points into
// text while the write is suspended.
asio::awaitable<Result<std::string>> round_trip(Connection conn, std::string text) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return fail(bi.error());
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto wrote = co_await bi->send.write_all(bytes);
  if (!wrote) co_return fail(wrote.error());
  // The echo is sent only after the far side has read to the end of the stream. Without finish
  // here, both sides would wait for each other.
  auto fin = bi->send.finish();
  if (!fin) co_return fail(fin.error());
  co_return co_await read_all(bi->recv);
}

struct RelayEndpointTest : ::testing::Test {
  runtime::Runtime rt{4};

  // A skip raised in SetUp also keeps the test body from running, so the tests need no check of
  // their own.
  void SetUp() override {
    if (!testing::node_program()) GTEST_SKIP() << "node is not installed";
  }

  // Port 0 lets the system pick a free port, so endpoints in one test do not collide. The given
  // relay is the only one configured, which makes its counters meaningful. An empty pkarr leaves
  // that URL blank.
  transport::EndpointConfig config_for(const RelayFixture& relay, std::string pkarr = "") {
    transport::EndpointConfig c;
    c.bind_addresses = {{asio::ip::make_address("127.0.0.1"), 0}};
    c.relay_urls = {relay.url()};
    c.pkarr_url = std::move(pkarr);
    return c;
  }
  // Returns a value, so it cannot use ASSERT. A failed bind is recorded with EXPECT and yields a
  // default Endpoint, and callers stop the test with their own ASSERT_TRUE on it.
  Endpoint bind(const crypto::SecretSeed& seed, transport::EndpointConfig config) {
    auto ep = rt.block_on(Endpoint::bind(rt.executor(), seed, std::string(kAlpn), std::move(config)));
    EXPECT_TRUE(ep) << (ep ? "" : ep.error().chain());
    return ep ? *ep : Endpoint();
  }
  bool online(Endpoint& ep, std::chrono::milliseconds limit = 15s) {
    return rt.block_on(runtime::with_timeout(ep.online(), limit)).has_value();
  }
  void close(Endpoint& ep) { rt.block_on(ep.close()); }

  // A real iroh endpoint dials `id` through `relay_url` (and `direct`, if
  // given) and echoes two streams.
  void iroh_dials(const transport::PublicKey& id, const std::string& relay_url, std::string direct = "") {
    std::vector<std::string> args = {"dial", relay_url, std::string(kAlpn), crypto::to_hex(id)};
    if (!direct.empty()) args.push_back(direct);
    auto dialer = testing::start_iroh_peer(args);
    // ASSERT in this helper leaves only the helper. The calling test carries on with its remaining
    // checks and still closes its endpoint.
    auto line = testing::read_result(*dialer, 40s);
    ASSERT_TRUE(line) << "no answer from the iroh dialler";
    EXPECT_TRUE(testing::json_true(*line, "ok")) << *line;
    EXPECT_EQ(testing::json_string(*line, "remote"), crypto::to_hex(id)) << *line;
    // Compares raw text, so it depends on the peer's JSON having no spaces here and on the two
    // streams being echoed in this order.
    EXPECT_NE(line->find("\"echoed\":[\"first stream\",\"second stream\"]"), std::string::npos) << *line;
  }
};

TEST_F(RelayEndpointTest, IrohDialsUsByIdThroughTheRelay) {
  RelayFixture relay;
  auto seed = testing::seed_of(1);
  auto ep = bind(seed, config_for(relay));
  ASSERT_TRUE(ep);
  ASSERT_TRUE(online(ep));
  // The relay raises this count before it confirms the client, so it is already visible once
  // online succeeds. Exactly one means no reconnect happened on the way.
  EXPECT_EQ(relay.authentications(ep.id()), 1u);
  auto accepted = std::make_shared<std::atomic<int>>(0);
  runtime::spawn_detached(rt.executor(), serve(ep, accepted));
  iroh_dials(ep.id(), relay.url());
  EXPECT_EQ(accepted->load(), 1);
  // The dialler had no address of ours: everything came through the relay.
  EXPECT_GT(relay.forwarded_to(ep.id()), 0u);
  close(ep);
}

// iroh sends its Initial both ways at once; the two copies must reach one
// connection, not two.
TEST_F(RelayEndpointTest, IrohDialsUsThroughTheRelayAndDirectlyAtOnce) {
  RelayFixture relay;
  auto ep = bind(testing::seed_of(6), config_for(relay));
  ASSERT_TRUE(ep);
  ASSERT_TRUE(online(ep));
  auto accepted = std::make_shared<std::atomic<int>>(0);
  runtime::spawn_detached(rt.executor(), serve(ep, accepted));
  auto bound = ep.bound_addresses();
  ASSERT_FALSE(bound.empty());
  // The system chose the port at bind time, so it has to be read back from the endpoint.
  iroh_dials(ep.id(), relay.url(), "127.0.0.1:" + std::to_string(bound.front().port()));
  EXPECT_EQ(accepted->load(), 1);
  // Some of it did come through the relay.
  EXPECT_GT(relay.forwarded_to(ep.id()), 0u);
  close(ep);
}

TEST_F(RelayEndpointTest, WeDialAnIrohEndpointThroughTheRelay) {
  RelayFixture relay;
  // The peer starts first because its id, needed for dialling, is known only from its first output
  // line.
  auto server = testing::start_iroh_peer({"serve", relay.url(), std::string(kAlpn)});
  auto hello = testing::read_result(*server, 30s);
  ASSERT_TRUE(hello) << "iroh endpoint did not start";
  auto iroh_id = testing::key_from_hex(testing::json_string(*hello, "id"));

  auto ep = bind(testing::seed_of(2), config_for(relay));
  ASSERT_TRUE(ep);
  ASSERT_TRUE(online(ep));
  transport::RemoteAddress to;
  to.id = iroh_id;
  // Only the id and relay URL are filled in, so connect is given no direct address to try.
  to.relay_url = relay.url();
  auto conn = rt.block_on(ep.connect(to, std::string(kAlpn)));
  ASSERT_TRUE(conn) << conn.error().chain();
  EXPECT_EQ(conn->remote_id(), iroh_id);
  // The second text exceeds the 16384-byte buffer in read_all: 100000 bytes take at least seven
  // reads, six full ones giving 98304 and one for the last 1696.
  for (const std::string& text : std::vector<std::string>{"one over the relay", std::string(100000, 'x')}) {
    auto echoed = rt.block_on(round_trip(*conn, text));
    ASSERT_TRUE(echoed) << echoed.error().chain();
    EXPECT_EQ(*echoed, text);
  }
  EXPECT_GT(relay.forwarded_to(iroh_id), 0u);
  conn->close(0, "done");
  close(ep);
}

TEST_F(RelayEndpointTest, StaysOnlineAndReachableAfterTheRelayDropsUs) {
  RelayFixture relay;
  auto ep = bind(testing::seed_of(3), config_for(relay));
  ASSERT_TRUE(ep);
  ASSERT_TRUE(online(ep));
  relay.drop(ep.id());
  // The count is cumulative: the first authentication came from going online, so two proves a
  // reconnect.
  ASSERT_TRUE(relay.wait_authentications(ep.id(), 2, 10s));
  EXPECT_TRUE(online(ep, 1ms));
  // Serving starts only after the reconnect, so the dial below has to arrive over the new relay
  // connection.
  auto accepted = std::make_shared<std::atomic<int>>(0);
  runtime::spawn_detached(rt.executor(), serve(ep, accepted));
  iroh_dials(ep.id(), relay.url());
  close(ep);
}

// Two endpoints with one key: the relay hands the slot to the newer one,
// which is the one a dialler reaches; the older stays up but hears nothing.
TEST_F(RelayEndpointTest, ASecondEndpointWithTheSameKeyTakesTheRelaySlot) {
  RelayFixture relay;
  auto seed = testing::seed_of(4);
  auto first = bind(seed, config_for(relay));
  ASSERT_TRUE(first);
  ASSERT_TRUE(online(first));
  auto second = bind(seed, config_for(relay));
  ASSERT_TRUE(second);
  ASSERT_TRUE(online(second));
  // Both endpoints share one key and hence one counter, so two means each has registered. The bind
  // order matters, since the later registration takes the slot.
  ASSERT_TRUE(relay.wait_authentications(crypto::ed25519_public_key(seed), 2, 10s));
  auto first_accepted = std::make_shared<std::atomic<int>>(0);
  auto second_accepted = std::make_shared<std::atomic<int>>(0);
  runtime::spawn_detached(rt.executor(), serve(first, first_accepted));
  runtime::spawn_detached(rt.executor(), serve(second, second_accepted));
  iroh_dials(second.id(), relay.url());
  EXPECT_EQ(second_accepted->load(), 1);
  EXPECT_EQ(first_accepted->load(), 0);
  close(first);
  close(second);
}

TEST_F(RelayEndpointTest, ComesOnlineOverTlsAndPublishesItsHomeRelay) {
  testing::TestPki pki;
  if (!pki.ok) GTEST_SKIP() << "openssl command line not available";
  testing::RelayFixtureOptions options;
  options.tls = testing::TlsFiles{pki.cert_pem, pki.key_pem};
  RelayFixture relay(options);
  // A second fixture without TLS serves only as the PUT sink, keeping published records apart from
  // the relay under test.
  RelayFixture pkarr;
  ::setenv("SSL_CERT_FILE", pki.ca_pem.c_str(), 1);
  auto seed = testing::seed_of(5);
  auto ep = bind(seed, config_for(relay, pkarr.url() + "pkarr"));
  ASSERT_TRUE(ep);
  ASSERT_TRUE(online(ep));
  // Publishing may still be under way when online returns, so the test waits before reading the
  // log.
  ASSERT_TRUE(pkarr.wait_puts(1, 10s));
  auto put = pkarr.puts().at(0);
  EXPECT_EQ(put.target, "/pkarr/" + z32_encode(ep.id()));
  // Built from iterators, so zero bytes in the body do not cut the text short before the searches
  // below.
  std::string text(put.body.begin(), put.body.end());
  EXPECT_NE(text.find("relay=" + relay.url()), std::string::npos);
  // No addr= record: the only bound address is loopback.
  EXPECT_EQ(text.find("addr="), std::string::npos);
  close(ep);
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace tessarel::relay
