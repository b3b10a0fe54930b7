// Our endpoint against our endpoint over real QUIC on loopback.
#include <gtest/gtest.h>

#include <chrono>

#include "tessarel/runtime/race.hpp"
#include "test_support.hpp"

namespace tessarel::transport {
namespace {

using namespace testing;
using boost::asio::awaitable;
using namespace std::chrono_literals;

constexpr const char* kAlpn = "iroh-tessarel/2";

struct Pair {
  Endpoint server;
  Endpoint client;
  // Pairs the server's id with the addresses it is really bound to, so a dial needs no fixed port.
  RemoteAddress server_address() const { return RemoteAddress{server.id(), server.bound_addresses(), std::nullopt}; }
};

awaitable<Pair> make_pair(const char* address = "127.0.0.1") {
  auto ex = co_await boost::asio::this_coro::executor;
  auto server = co_await Endpoint::bind(ex, seed_of(1), kAlpn, loopback_config(address));
  auto client = co_await Endpoint::bind(ex, seed_of(2), kAlpn, loopback_config(address));
  // Throws instead of returning a Result, since a failed bind leaves the calling case with nothing
  // to test.
  if (!server || !client) throw std::runtime_error("bind failed");
  co_return Pair{std::move(*server), std::move(*client)};
}

// Takes both steps of the server side: wait for an incoming connection, then complete its
// handshake. The endpoint comes by value, so the coroutine holds its own handle when it is
// spawned.
awaitable<Result<Connection>> accept_one(Endpoint ep) {
  auto incoming = co_await ep.accept();
  if (!incoming) co_return fail("no incoming connection");
  co_return co_await incoming->handshake();
}

// Members are destroyed in reverse order, so both connections go before the endpoints they belong
// to.
struct Established {
  Pair pair;
  Connection server_side;
  Connection client_side;
};

awaitable<Established> establish(const char* address = "127.0.0.1") {
  auto pair = co_await make_pair(address);
  auto ex = co_await boost::asio::this_coro::executor;
  // The accept must already be running when connect() is awaited: the dial finishes only if the
  // server answers the handshake, and one coroutine cannot wait for both in turn.
  auto accepted = runtime::spawn(ex, accept_one(pair.server));
  auto dialled = co_await pair.client.connect(pair.server_address(), kAlpn);
  auto server_side = co_await accepted.join();
  if (!dialled) throw std::runtime_error("connect: " + dialled.error().chain());
  if (!server_side) throw std::runtime_error("accept: " + server_side.error().chain());
  co_return Established{std::move(pair), std::move(*server_side), std::move(*dialled)};
}

class LoopbackTest : public ::testing::Test {
protected:
  template <class T>
  T run(awaitable<T> task) {
    return rt.block_on(std::move(task));
  }
  runtime::Runtime rt{4};
};

awaitable<void> handshake_case(const char* address) {
  auto e = co_await establish(address);
  EXPECT_EQ(e.client_side.remote_id(), e.pair.server.id());
  EXPECT_EQ(e.server_side.remote_id(), e.pair.client.id());
  // Checks the id against the key computed from seed 2 as well, not just against what the client
  // endpoint says of itself.
  EXPECT_EQ(e.server_side.remote_id(), crypto::ed25519_public_key(seed_of(2)));
  EXPECT_EQ(e.client_side.alpn(), kAlpn);
  co_await e.pair.client.close();
  co_await e.pair.server.close();
}

awaitable<void> bind_errors_case() {
  auto ex = co_await boost::asio::this_coro::executor;
  auto first = co_await Endpoint::bind(ex, seed_of(1), kAlpn, loopback_config());
  // CO_ASSERT stands in for ASSERT_TRUE in the coroutines, because the gtest macro expands to a
  // plain `return`, which a coroutine may not contain.
  CO_ASSERT(first);
  EndpointConfig taken;
  // `first` is still open and holds its port, so a second bind to the same address has to fail.
  taken.bind_addresses = first->bound_addresses();
  auto second = co_await Endpoint::bind(ex, seed_of(2), kAlpn, taken);
  CO_ASSERT(!second);
  // The text is matched up to the colon, as the port after it changes from run to run.
  EXPECT_NE(second.error().message().find("bind UDP 127.0.0.1:"), std::string::npos) << second.error().message();
  auto no_alpn = co_await Endpoint::bind(ex, seed_of(2), "", loopback_config());
  EXPECT_FALSE(no_alpn);
  EXPECT_EQ(first->id(), crypto::ed25519_public_key(seed_of(1)));
  co_await first->online();  // no relays: at once
  co_await first->close();
}

TEST_F(LoopbackTest, BindReportsErrorsAndComesOnlineWithoutRelays) { run(bind_errors_case()); }

TEST_F(LoopbackTest, HandshakeAuthenticatesBothSidesOverIpv4AndIpv6) {
  run(handshake_case("127.0.0.1"));
  run(handshake_case("::1"));
}

awaitable<void> concurrent_streams_case() {
  auto e = co_await establish();
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::spawn_detached(ex, echo_connection(e.server_side));
  constexpr int kStreams = 8;
  // This is 3145745 bytes a stream, or 25165960 bytes each way over the eight streams.
  constexpr std::size_t kSize = 3 * 1024 * 1024 + 17;
  std::vector<runtime::JoinHandle<Result<std::vector<std::uint8_t>>>> rounds;
  for (int i = 0; i < kStreams; ++i) {
    // All rounds are spawned before the first join, so the streams compete for the connection
    // instead of following one another.
    rounds.push_back(runtime::spawn(ex, echo_round(e.client_side, pattern_bytes(kSize, static_cast<std::uint8_t>(i)))));
  }
  for (int i = 0; i < kStreams; ++i) {
    auto back = co_await rounds[i].join();
    EXPECT_TRUE(back) << (back ? "" : back.error().chain());
    if (back) {
      // The comparison sits inside EXPECT_TRUE, which keeps the contents out of the failure
      // message.
      EXPECT_TRUE(*back == pattern_bytes(kSize, static_cast<std::uint8_t>(i))) << "stream " << i;
    }
  }
  co_await e.pair.client.close();
  co_await e.pair.server.close();
}

TEST_F(LoopbackTest, ConcurrentStreamsCarryMebibytesBothWays) { run(concurrent_streams_case()); }

awaitable<void> many_streams_case() {
  auto e = co_await establish();
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::spawn_detached(ex, echo_connection(e.server_side));
  // More than the peer's initial stream limit (100): later streams need the
  // limit raised as earlier ones close. Up to 64 are open at once.
  constexpr int kTotal = 260;
  // With 260 streams this gives four batches of 64 and a last one of 4. The second batch, streams
  // 64 to 127, is the first to cross the initial limit of 100.
  constexpr int kBatch = 64;
  int ok = 0;
  for (int done = 0; done < kTotal; done += kBatch) {
    std::vector<runtime::JoinHandle<Result<std::vector<std::uint8_t>>>> rounds;
    for (int i = done; i < std::min(kTotal, done + kBatch); ++i) {
      // The length grows with the index because the pattern byte wraps: stream 256 has the byte of
      // stream 0, but 1256 bytes instead of 1000.
      rounds.push_back(runtime::spawn(ex, echo_round(e.client_side, pattern_bytes(1000 + i, static_cast<std::uint8_t>(i)))));
    }
    for (std::size_t k = 0; k < rounds.size(); ++k) {
      auto back = co_await rounds[k].join();
      // Turns the position in the batch back into the stream's overall index, so the expected
      // length and pattern match those sent.
      const int i = done + static_cast<int>(k);
      if (back && *back == pattern_bytes(1000 + i, static_cast<std::uint8_t>(i))) {
        ++ok;
      } else {
        ADD_FAILURE() << "stream " << i << ": " << (back ? "content differs" : back.error().chain());
      }
    }
  }
  EXPECT_EQ(ok, kTotal);
  co_await e.pair.client.close();
  co_await e.pair.server.close();
}

TEST_F(LoopbackTest, StreamLimitIsRaisedAsStreamsClose) { run(many_streams_case()); }

awaitable<Result<Connection>> dial_and_echo(Endpoint client, RemoteAddress to, int tag) {
  auto c = co_await client.connect(to, kAlpn);
  if (!c) co_return fail(c.error());
  auto back = co_await echo_round(*c, pattern_bytes(20000, static_cast<std::uint8_t>(tag)));
  if (!back) co_return fail(back.error());
  if (*back != pattern_bytes(20000, static_cast<std::uint8_t>(tag))) co_return fail("content differs");
  // Hands the connection back instead of dropping it, which leaves the caller to decide how long
  // it is held.
  co_return c;
}

// Serves connections until accept() yields nothing, which is what closing the endpoint brings
// about. A failed handshake is passed over and the loop goes on. Handshakes are awaited one after
// another, while the echoes run detached.
awaitable<void> accept_and_echo(Endpoint server) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto incoming = co_await server.accept();
    if (!incoming) break;
    auto c = co_await incoming->handshake();
    if (c) runtime::spawn_detached(ex, echo_connection(*c));
  }
}

awaitable<void> many_connections_case() {
  auto pair = co_await make_pair();
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::spawn_detached(ex, accept_and_echo(pair.server));
  constexpr int kConnections = 60;
  std::vector<runtime::JoinHandle<Result<Connection>>> dials;
  // The index becomes the pattern of the connection's stream, so data crossing between connections
  // would be noticed, all 60 indexes being distinct as bytes.
  for (int i = 0; i < kConnections; ++i) dials.push_back(runtime::spawn(ex, dial_and_echo(pair.client, pair.server_address(), i)));
  int ok = 0;
  for (auto& d : dials) {
    auto c = co_await d.join();
    if (c) {
      ++ok;
    } else {
      ADD_FAILURE() << c.error().chain();
    }
  }
  EXPECT_EQ(ok, kConnections);
  co_await pair.client.close();
  // Closing the server also ends the detached accept loop.
  co_await pair.server.close();
}

TEST_F(LoopbackTest, ManyConnectionsAtOnce) { run(many_connections_case()); }

awaitable<void> stop_and_reset_case() {
  auto e = co_await establish();
  // The server stops reading a stream: the client's writes fail.
  auto a = co_await e.client_side.open_bi();
  EXPECT_TRUE(a);
  auto first = std::vector<std::uint8_t>(100, 1);
  // Something must be written before the server can accept: in QUIC a peer learns of a new stream
  // from the first frame sent on it.
  EXPECT_TRUE(co_await a->send.write_all(first));
  auto sa = co_await e.server_side.accept_bi();
  EXPECT_TRUE(sa);
  std::vector<std::uint8_t> buf(100);
  auto n = co_await sa->recv.read_some(buf);
  EXPECT_TRUE(n && *n > 0);
  sa->recv.stop(7);
  Result<void> w;
  const auto chunk = std::vector<std::uint8_t>(64 * 1024, 2);
  // One write is not enough, as writes may still succeed until the stop has crossed the network.
  // The loop ends at the first error and gives up after 2000 chunks, 125 MiB in all.
  for (int i = 0; i < 2000 && w; ++i) w = co_await a->send.write_all(chunk);
  CO_ASSERT(!w);
  EXPECT_EQ(w.error().message(), "stream stopped by peer");

  // The client resets a stream: the server's reads fail with the code.
  auto b = co_await e.client_side.open_bi();
  EXPECT_TRUE(co_await b->send.write_all(first));
  auto sb = co_await e.server_side.accept_bi();
  EXPECT_TRUE(sb);
  b->send.reset(9);
  // Starts at 1 just to enter the loop below. Data sent before the reset may still be read first,
  // and a clean end of stream would give 0 and fail the check after the loop.
  Result<std::size_t> r = 1;
  while (r && *r > 0) r = co_await sb->recv.read_some(buf);
  CO_ASSERT(!r);
  EXPECT_EQ(r.error().message(), "stream reset by peer (code 9)");

  // Releasing a receive half early stops the sender too.
  auto c = co_await e.client_side.open_bi();
  EXPECT_TRUE(co_await c->send.write_all(first));
  {
    // `sc` goes out of scope unread at the end of this block, and that release alone has to stop
    // the client.
    auto sc = co_await e.server_side.accept_bi();
    EXPECT_TRUE(sc);
  }
  // `w` still holds the error of the first part, and without clearing it the loop would not run at
  // all.
  w = {};
  for (int i = 0; i < 2000 && w; ++i) w = co_await c->send.write_all(chunk);
  CO_ASSERT(!w);
  EXPECT_EQ(w.error().message(), "stream stopped by peer");
  co_await e.pair.client.close();
  co_await e.pair.server.close();
}

TEST_F(LoopbackTest, StopSendingAndResetReachThePeer) { run(stop_and_reset_case()); }

// Writes up to 64 chunks of 64 KiB, 4 MiB in total, and then finishes the stream. A failed write
// counts as success, because being stopped is the expected end for these writers.
awaitable<Result<void>> write_until_error(SendStream send) {
  const auto chunk = std::vector<std::uint8_t>(64 * 1024, 3);
  for (int i = 0; i < 64; ++i) {
    auto w = co_await send.write_all(chunk);
    if (!w) co_return Result<void>{};
  }
  co_return send.finish();
}

awaitable<void> stopped_streams_return_credit_case() {
  // Data arriving for streams the application stopped must not use up the
  // connection's receive window: afterwards, streams still flow.
  auto e = co_await establish();
  auto ex = co_await boost::asio::this_coro::executor;
  constexpr int kStopped = 12;  // each may carry up to a full stream window
  std::vector<runtime::JoinHandle<Result<void>>> writers;
  {
    // Keeps the accepted streams alive and unread until the block ends; released inside the loop,
    // they would be stopped before the windows could fill.
    std::vector<BiStream> held;
    for (int i = 0; i < kStopped; ++i) {
      auto s = co_await e.client_side.open_bi();
      CO_ASSERT(s);
      // The writer starts before accept_bi() is awaited, since its first bytes are what makes the
      // stream visible to the server.
      writers.push_back(runtime::spawn(ex, write_until_error(std::move(s->send))));
      auto peer = co_await e.server_side.accept_bi();
      CO_ASSERT(peer);
      held.push_back(std::move(*peer));
    }
    // Let the writers fill the windows (12 streams exceed the connection's).
    co_await runtime::sleep_for(300ms);
  }  // the server's halves are released unread here: STOP_SENDING
  // The joins return only if the writers really end: one blocked on a full window has to be woken
  // by the stop.
  for (auto& w : writers) co_await w.join();
  // Started this late on purpose of order: an echo running earlier would compete with the
  // accept_bi() calls above for the same streams.
  runtime::spawn_detached(ex, echo_connection(e.server_side));
  auto back = co_await runtime::with_timeout(echo_round(e.client_side, pattern_bytes(4 * 1024 * 1024, 1)), 10s);
  // An empty outer result means the 10 s passed, as would happen if the stopped streams had kept
  // the connection's window; the next line checks the echo itself.
  CO_ASSERT(back);
  EXPECT_TRUE(*back) << back->error().chain();
  co_await e.pair.client.close();
  co_await e.pair.server.close();
}

TEST_F(LoopbackTest, StoppedStreamsReturnConnectionCredit) { run(stopped_streams_return_credit_case()); }

awaitable<void> app_close_case() {
  auto e = co_await establish();
  auto ex = co_await boost::asio::this_coro::executor;
  // The connection is passed as a parameter and not captured: the lambda object dies at the end of
  // this statement, whereas parameters live on in the coroutine's frame. The call also gives the
  // close a waiting accept_bi() to end.
  auto pending = runtime::spawn(ex, [](Connection c) -> awaitable<Result<BiStream>> {
    co_return co_await c.accept_bi();
  }(e.client_side));
  e.server_side.close(0, "auth-failed");
  auto info = co_await e.client_side.closed();
  EXPECT_TRUE(info.application);
  EXPECT_EQ(info.code, 0u);
  EXPECT_EQ(info.reason, "auth-failed");
  EXPECT_EQ(info.message, "closed by peer: auth-failed (code 0)");
  auto accepted = co_await pending.join();
  CO_ASSERT(!accepted);
  EXPECT_EQ(accepted.error().message(), "connection closed by peer: auth-failed (code 0)");
  // Calls made after the close must fail as well, not just those that were waiting when it came.
  auto opened = co_await e.client_side.open_bi();
  EXPECT_FALSE(opened);
  // The side that closed sees its own reason too.
  auto local = co_await e.server_side.closed();
  EXPECT_EQ(local.reason, "auth-failed");
  co_await e.pair.client.close();
  co_await e.pair.server.close();
}

TEST_F(LoopbackTest, ApplicationCloseReachesPeerWithCodeAndReason) { run(app_close_case()); }

awaitable<void> close_during_handshake_case() {
  // An Incoming closed (here: released) before its handshake ends still
  // delivers the close once the handshake is through.
  auto pair = co_await make_pair();
  auto ex = co_await boost::asio::this_coro::executor;
  auto dial = runtime::spawn(ex, pair.client.connect(pair.server_address(), kAlpn));
  {
    auto incoming = co_await pair.server.accept();
    EXPECT_TRUE(incoming);
  }
  auto c = co_await dial.join();
  // Both outcomes are allowed: the dial may fail outright, or succeed and then see the connection
  // closed with application code 0.
  if (c) {
    auto info = co_await c->closed();
    EXPECT_TRUE(info.application);
    EXPECT_EQ(info.code, 0u);
  }
  co_await pair.client.close();
  co_await pair.server.close();
}

TEST_F(LoopbackTest, ReleasedIncomingIsClosed) { run(close_during_handshake_case()); }

struct Refusal {
  const char* name;
  const char* alpn;
  bool wrong_id;
  const char* client_error;  // a part of the client's error
  const char* server_error;
};

awaitable<void> refusal_case(Refusal c) {
  auto pair = co_await make_pair();
  auto ex = co_await boost::asio::this_coro::executor;
  auto accepted = runtime::spawn(ex, accept_one(pair.server));
  auto to = pair.server_address();
  // Only the id is changed. The address is still the server's, so the handshake takes place and
  // fails on the key the server presents.
  if (c.wrong_id) to.id = crypto::ed25519_public_key(seed_of(99));
  auto dialled = co_await pair.client.connect(to, c.alpn);
  CO_ASSERT(!dialled);
  EXPECT_NE(dialled.error().chain().find(c.client_error), std::string::npos) << c.name << ": " << dialled.error().chain();
  auto server_side = co_await accepted.join();
  CO_ASSERT(!server_side);
  EXPECT_NE(server_side.error().chain().find(c.server_error), std::string::npos)
      << c.name << ": " << server_side.error().chain();
  co_await pair.client.close();
  co_await pair.server.close();
}

TEST_F(LoopbackTest, MismatchesAreRefused) {
  // With a wrong ALPN the server gives up and the client is told, by alert 120,
  // no_application_protocol. With a wrong id the client gives up and the server is told, by alert
  // 42, bad_certificate.
  const Refusal cases[] = {
      {"wrong ALPN", "other-alpn/1", false, "handshake refused by peer: TLS alert 120", "handshake failed: TLS alert 120"},
      {"wrong id", kAlpn, true, "is not the dialled id", "handshake refused by peer: TLS alert 42"},
  };
  for (const auto& c : cases) run(refusal_case(c));
}

awaitable<void> endpoint_close_case() {
  auto e = co_await establish();
  auto ex = co_await boost::asio::this_coro::executor;
  // Waits in accept() on its own handle to the endpoint, so the close below has a pending call to
  // end.
  auto next = runtime::spawn(ex, [](Endpoint ep) -> awaitable<bool> {
    auto i = co_await ep.accept();
    co_return i.has_value();
  }(e.pair.server));
  co_await e.pair.server.close();
  EXPECT_FALSE(co_await next.join());
  // An accept() begun after the close must return empty too, instead of waiting.
  EXPECT_FALSE(co_await e.pair.server.accept());
  auto local = co_await e.server_side.closed();
  // `application` is false on both sides, which tells an endpoint's shutdown from a close() made
  // on the connection with a code and reason.
  EXPECT_FALSE(local.application);
  auto remote = co_await e.client_side.closed();
  EXPECT_FALSE(remote.application);
  EXPECT_EQ(remote.message, "closed by peer");
  auto s = co_await e.client_side.accept_bi();
  EXPECT_FALSE(s);
  co_await e.pair.client.close();
}

TEST_F(LoopbackTest, EndpointCloseEndsConnectionsAndAccept) { run(endpoint_close_case()); }

awaitable<void> cancellation_case() {
  auto e = co_await establish();
  // A read with nothing to read loses against a deadline and leaves the
  // stream usable.
  auto s = co_await e.client_side.open_bi();
  EXPECT_TRUE(co_await s->send.write_all(std::vector<std::uint8_t>(10, 5)));
  auto peer = co_await e.server_side.accept_bi();
  EXPECT_TRUE(peer);
  std::vector<std::uint8_t> buf(64);
  auto timed = co_await runtime::with_timeout(peer->recv.read_some(buf), 10ms);
  EXPECT_TRUE(timed);  // the 10 bytes are there
  // The earlier read has taken the 10 bytes, so this one has nothing to return and must lose to
  // the deadline.
  auto idle = co_await runtime::with_timeout(peer->recv.read_some(buf), 20ms);
  EXPECT_FALSE(idle);
  auto idle_accept = co_await runtime::with_timeout(e.pair.server.accept(), 20ms);
  EXPECT_FALSE(idle_accept);
  auto idle_stream = co_await runtime::with_timeout(e.server_side.accept_bi(), 20ms);
  EXPECT_FALSE(idle_stream);
  // These 3 bytes have to arrive complete in read_all(), which shows that the read given up above
  // neither consumed data nor broke the stream.
  EXPECT_TRUE(co_await s->send.write_all(std::vector<std::uint8_t>(3, 6)));
  (void)s->send.finish();
  auto rest = co_await read_all(peer->recv);
  CO_ASSERT(rest);
  EXPECT_EQ(*rest, std::vector<std::uint8_t>(3, 6));
  co_await e.pair.client.close();
  co_await e.pair.server.close();
}

TEST_F(LoopbackTest, WaitsHonourCancellation) { run(cancellation_case()); }

awaitable<void> connect_cancellation_case() {
  // A peer that never answers: the dial loses against a deadline, and the
  // endpoint still closes promptly.
  auto ex = co_await boost::asio::this_coro::executor;
  // The socket is bound but never read. A bound port swallows the packets, while an unbound one
  // could answer with an ICMP error and end the dial early.
  boost::asio::ip::udp::socket silent(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto client = co_await Endpoint::bind(ex, seed_of(2), kAlpn, loopback_config());
  CO_ASSERT(client);
  RemoteAddress to{crypto::ed25519_public_key(seed_of(1)), {silent.local_endpoint()}, std::nullopt};
  auto dial = co_await runtime::with_timeout(client->connect(to, kAlpn), 100ms);
  EXPECT_FALSE(dial);
  // The abandoned dial must not hold up close(); the 5 s is a ceiling that turns a hang into a
  // failed check.
  auto closing = co_await runtime::with_timeout(client->close(), 5s);
  EXPECT_TRUE(closing);
}

TEST_F(LoopbackTest, ConnectHonoursCancellation) { run(connect_cancellation_case()); }

}  // namespace
}  // namespace tessarel::transport
