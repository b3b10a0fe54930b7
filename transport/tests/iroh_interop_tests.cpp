// Our endpoint against real iroh 1.x endpoints (npm @number0/iroh) on
// loopback, in both directions.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "tessarel/testing/child_process.hpp"
#include "config_parse.hpp"
#include "tessarel/runtime/race.hpp"
#include "test_support.hpp"

namespace tessarel::transport {
namespace {

using namespace testing;
using tessarel::testing::ChildProcess;
using namespace std::chrono_literals;
using boost::asio::awaitable;
using boost::asio::ip::udp;

constexpr const char* kAlpn = "iroh-tessarel/2";
constexpr std::uint8_t kOurSeed = 5;
// The two seeds must differ, so that the endpoints have different ids and a mix-up of ours and the
// peer's shows in the checks.
constexpr std::uint8_t kIrohSeed = 0x33;
constexpr int kStreams = 4;
// This makes 1048909 bytes a stream, so the four streams together carry 4195636 bytes each way.
constexpr std::size_t kStreamBytes = 1024 * 1024 + 333;

std::string seed_hex(std::uint8_t fill) {
  auto seed = seed_of(fill);
  return crypto::to_hex(seed.view());
}

// Derives the id from the seed alone, which gives the tests an expected value that does not depend
// on what the peer prints.
std::string id_hex(std::uint8_t fill) { return crypto::to_hex(crypto::ed25519_public_key(seed_of(fill))); }

class IrohInteropTest : public ::testing::Test {
protected:
  // A skip or a failed assertion here keeps the test body from running, so the bodies can rely on
  // a bound `ours` and on Node being there.
  void SetUp() override {
#ifndef TESSAREL_NODE
    GTEST_SKIP() << "node not found: the iroh interop tests need Node.js";
#else
    if (!std::filesystem::exists(TESSAREL_NODE)) GTEST_SKIP() << "node not found at " << TESSAREL_NODE;
#endif
    auto ep = rt.block_on(Endpoint::bind(rt.executor(), seed_of(kOurSeed), kAlpn, loopback_config()));
    ASSERT_TRUE(ep) << ep.error().chain();
    ours = std::move(*ep);
  }
  void TearDown() override {
    // TearDown runs even after a skipped SetUp, when `ours` was never bound, hence the check.
    if (ours) rt.block_on(ours.close());
  }

  // Starts the peer script with the role as its first argument. A client then takes seed, id to
  // dial, addresses, ALPN, stream count and stream size; a server takes seed, ALPN and stream
  // count. The null result of a build without Node is never dereferenced, because SetUp has
  // skipped the test by then.
  std::unique_ptr<ChildProcess> iroh(std::vector<std::string> args) {
#ifdef TESSAREL_NODE
    std::vector<std::string> argv = {TESSAREL_NODE, TESSAREL_TRANSPORT_NODE_SCRIPTS "/iroh_peer.mjs"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(argv, std::vector<std::string>{"TESSAREL_NODE_TOOLS=" TESSAREL_NODE_TOOLS});
#else
    (void)args;
    return nullptr;
#endif
  }

  std::string our_address() const {
    std::ostringstream out;
    out << ours.bound_addresses().front();
    return out.str();
  }

  Result<Connection> accept_with_limit() {
    auto incoming = rt.block_on(runtime::with_timeout(ours.accept(), 20s));
    // Two layers are checked: the outer one is empty when the 20 s ran out, the inner one when
    // accept() ended without a connection. The limit covers accept() and not the handshake that
    // follows.
    if (!incoming || !*incoming) return fail("no incoming connection");
    return rt.block_on(incoming->value().handshake());
  }

  // Declared before `ours`, so the runtime is destroyed after the endpoint that runs on it.
  runtime::Runtime rt{4};
  Endpoint ours;
};

TEST_F(IrohInteropTest, IrohDialsUsAndExchangesStreams) {
  auto peer = iroh({"client", seed_hex(kIrohSeed), crypto::to_hex(ours.id()), our_address(), kAlpn,
                    std::to_string(kStreams), std::to_string(kStreamBytes)});
  ASSERT_TRUE(peer->started());
  // expect() yields an optional, and an empty one never equals a string, so a timeout fails this
  // check as a wrong id would.
  EXPECT_EQ(peer->expect("ID", 20s), id_hex(kIrohSeed));
  auto conn = accept_with_limit();
  ASSERT_TRUE(conn) << conn.error().chain();
  EXPECT_EQ(conn->remote_id(), crypto::ed25519_public_key(seed_of(kIrohSeed)));
  // The echo has to run before the wait for STREAMS, as the peer reports that only after its data
  // has come back.
  runtime::spawn_detached(rt.executor(), echo_connection(*conn));
  EXPECT_EQ(peer->expect("CONNECTED", 20s), crypto::to_hex(ours.id()));
  EXPECT_EQ(peer->expect("STREAMS", 60s), "OK") << peer->skipped();
  // The refusal the service host sends to a client that failed to
  // authenticate: iroh must see its code and reason.
  conn->close(0, "auth-failed");
  EXPECT_EQ(peer->expect("CLOSED", 20s), "closed by peer: auth-failed (code 0)") << peer->skipped();
}

TEST_F(IrohInteropTest, DuplicateInitialsOnTwoAddressesMakeOneConnection) {
  // iroh sends its Initial to every address it knows: both copies must end
  // in the same connection.
  EndpointConfig config;
  // Port 0 lets the system choose. The two addresses differ in the IP itself, so each gets a
  // socket of its own.
  config.bind_addresses = {udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0),
                           udp::endpoint(boost::asio::ip::make_address("127.0.0.2"), 0)};
  // Seed 6 gives this endpoint an id different from that of the fixture's `ours`, which stays
  // bound during the test.
  auto two = rt.block_on(Endpoint::bind(rt.executor(), seed_of(kOurSeed + 1), kAlpn, config));
  ASSERT_TRUE(two) << two.error().chain();
  std::ostringstream addresses;
  // The second address is listed first, so the order the peer is given is not the order of
  // binding.
  addresses << two->bound_addresses()[1] << "," << two->bound_addresses()[0];
  auto peer = iroh({"client", seed_hex(kIrohSeed), crypto::to_hex(two->id()), addresses.str(), kAlpn, "2", "100000"});
  ASSERT_TRUE(peer->started());
  auto incoming = rt.block_on(runtime::with_timeout(two->accept(), 20s));
  ASSERT_TRUE(incoming && *incoming);
  auto conn = rt.block_on(incoming->value().handshake());
  ASSERT_TRUE(conn) << conn.error().chain();
  runtime::spawn_detached(rt.executor(), echo_connection(*conn));
  EXPECT_EQ(peer->expect("STREAMS", 30s), "OK") << peer->skipped();
  // Here the timeout is the success: an empty outer result means that nothing more arrived within
  // 300 ms.
  auto second = rt.block_on(runtime::with_timeout(two->accept(), 300ms));
  EXPECT_FALSE(second) << "a second connection was made";
  conn->close(0, "bye");
  EXPECT_EQ(peer->expect("CLOSED", 20s), "closed by peer: bye (code 0)");
  // TearDown closes only `ours`, so this endpoint is closed by hand.
  rt.block_on(two->close());
}

// Starts all echo rounds before joining the first, so the streams overlap on one connection. Each
// round is joined even after a failure, which leaves none running on return; with several failures
// the last one is reported.
awaitable<Result<void>> exchange_streams(Connection c) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<runtime::JoinHandle<Result<std::vector<std::uint8_t>>>> rounds;
  for (int i = 0; i < kStreams; ++i) {
    // The index selects the pattern, so data delivered on the wrong stream shows up as differing
    // content.
    rounds.push_back(runtime::spawn(ex, echo_round(c, pattern_bytes(kStreamBytes, static_cast<std::uint8_t>(i)))));
  }
  Result<void> out;
  for (int i = 0; i < kStreams; ++i) {
    auto back = co_await rounds[i].join();
    if (!back) {
      out = fail(back.error());
    } else if (*back != pattern_bytes(kStreamBytes, static_cast<std::uint8_t>(i))) {
      out = fail("stream " + std::to_string(i) + ": content differs");
    }
  }
  co_return out;
}

TEST_F(IrohInteropTest, WeDialIrohAndExchangeStreams) {
  auto peer = iroh({"server", seed_hex(kIrohSeed), kAlpn, std::to_string(kStreams)});
  ASSERT_TRUE(peer->started());
  EXPECT_EQ(peer->expect("ID", 20s), id_hex(kIrohSeed));
  // The peer prints its address after READY, and waiting for that line keeps us from dialling
  // before it listens.
  auto addr = peer->expect("READY", 20s);
  ASSERT_TRUE(addr);
  auto at = detail::parse_socket_address(*addr);
  ASSERT_TRUE(at) << *addr;
  const auto iroh_id = crypto::ed25519_public_key(seed_of(kIrohSeed));
  auto conn = rt.block_on(ours.connect(RemoteAddress{iroh_id, {*at}, std::nullopt}, kAlpn));
  ASSERT_TRUE(conn) << conn.error().chain();
  EXPECT_EQ(conn->remote_id(), iroh_id);
  EXPECT_EQ(peer->expect("CONNECTED", 20s), crypto::to_hex(ours.id()));
  auto streams = rt.block_on(exchange_streams(*conn));
  EXPECT_TRUE(streams) << streams.error().chain();
  conn->close(0, "bye");
  EXPECT_EQ(peer->expect("CLOSED", 20s), "closed by peer: bye (code 0)") << peer->skipped();
}

// What each side must see when iroh dials us wrongly.
struct InboundRefusal {
  const char* name;
  const char* alpn;
  // If set, iroh dials our address but expects the key of seed 99.
  bool wrong_id;
  const char* iroh_error;  // part of iroh's connect error (the binding keeps no more detail)
  const char* our_error;   // part of our handshake error
};

TEST_F(IrohInteropTest, WrongInboundDialsAreRefused) {
  // The two cases fail on opposite sides. With a wrong ALPN our server refuses and sends alert
  // 120, no_application_protocol. With a wrong id iroh refuses our key, and our handshake learns
  // of it from the peer.
  const InboundRefusal cases[] = {
      {"wrong ALPN", "other-alpn/1", false, "ConnectionError", "TLS alert 120"},
      {"wrong id", kAlpn, true, "ConnectionError", "handshake refused by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dialled = c.wrong_id ? id_hex(99) : crypto::to_hex(ours.id());
    auto peer = iroh({"client", seed_hex(kIrohSeed), dialled, our_address(), c.alpn, "0", "0"});
    ASSERT_TRUE(peer->started());
    auto conn = accept_with_limit();
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().chain().find(c.our_error), std::string::npos) << conn.error().chain();
    // Well within iroh's 30 s idle timeout: it was told, not left waiting.
    auto err = peer->expect("CONNECT_ERROR", 20s);
    ASSERT_TRUE(err) << peer->skipped();
    EXPECT_NE(err->find(c.iroh_error), std::string::npos) << *err;
  }
}

struct OutboundRefusal {
  const char* name;
  const char* alpn;
  bool wrong_id;
  const char* our_error;
};

TEST_F(IrohInteropTest, WrongOutboundDialsAreRefused) {
  // Roles are swapped against the inbound cases: iroh refuses the ALPN and we receive its alert,
  // while the wrong id is caught by our own comparison with the dialled id.
  const OutboundRefusal cases[] = {
      {"wrong ALPN", "other-alpn/1", false, "handshake refused by peer: TLS alert 120"},
      {"wrong id", kAlpn, true, "is not the dialled id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh peer, so its output lines cannot be taken for those of the case
    // before.
    auto peer = iroh({"server", seed_hex(kIrohSeed), kAlpn, "0"});
    ASSERT_TRUE(peer->started());
    auto addr = peer->expect("READY", 20s);
    ASSERT_TRUE(addr);
    auto at = detail::parse_socket_address(*addr);
    ASSERT_TRUE(at);
    auto id = crypto::ed25519_public_key(seed_of(c.wrong_id ? 99 : kIrohSeed));
    auto conn = rt.block_on(ours.connect(RemoteAddress{id, {*at}, std::nullopt}, c.alpn));
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().chain().find(c.our_error), std::string::npos) << conn.error().chain();
    EXPECT_TRUE(peer->expect("CONNECT_ERROR", 20s)) << peer->skipped();
  }
}

}  // namespace
}  // namespace tessarel::transport
