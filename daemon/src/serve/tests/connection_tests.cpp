/*
 * Tests serve_connection over an in-memory transport, with a real local HTTP server where requests
 * are forwarded. The fixture's connect starts the service side as a task on the runtime, while the
 * test thread plays the client by pushing raw frames and blocking on the replies. Results are
 * judged by the log lines, the close code and reason, and the answers received. Each test must
 * bring its connections to an end, by rejection or by closing the client, because TearDown fails
 * when a connection task is still running.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fake_transport.hpp"
#include "serve/connection_impl.hpp"
#include "support/local_server.hpp"
#include "tessarel/common/frame.hpp"
#include "tessarel/common/proof.hpp"
#include "tessarel/runtime/runtime.hpp"
#include "tessarel/runtime/spawn.hpp"
#include "test_support.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tessarel::common::AuthProof;
using tessarel::common::Challenge;
using tessarel::common::ServiceKey;
using tessarel::serve::ProxyRequest;
using tessarel::serve::ProxyResponse;
using tessarel::testing::eventually;
using tessarel::testing::FakeClient;
using tessarel::testing::LocalServer;
using tessarel::testing::RecordingLog;

template <class T>
std::vector<std::uint8_t> frame(const T& m) {
  return *tessarel::common::encode_frame(m);
}

// rt is declared first and so destroyed last, after the task handles and the client made on its
// executor.
class ConnectionTest : public ::testing::Test {
protected:
  tessarel::runtime::Runtime rt{4};
  RecordingLog log;
  // The service side gets this finished key, so config needs only the alias for its log lines and
  // its password stays empty.
  ServiceKey key = tessarel::common::derive_endpoint_key("shop", "secret");
  tessarel::serve::ServiceConfig config;
  tessarel::serve::ConnectionLimits limits;
  std::shared_ptr<tessarel::http::Client> client = *tessarel::http::Client::create(rt.executor());
  // The newest connection is at the back, and expect_rejected relies on that.
  std::vector<tessarel::runtime::JoinHandle<void>> tasks;

  void SetUp() override { config.alias = "shop"; }
  void TearDown() override {
    for (auto& t : tasks) {
      if (!eventually([&] { return t.finished(); })) ADD_FAILURE() << "a connection task is still running";
    }
  }

  // serve_connection takes config and limits by value, so a test must change them before it
  // connects; later changes reach only later connections.
  FakeClient connect() {
    FakeClient c(tessarel::crypto::random32());
    tasks.push_back(tessarel::runtime::spawn(
        rt.executor(), tessarel::serve::detail::serve_connection(c.service_side(), key, config, log.sink(), client,
                                                                 limits)));
    return c;
  }

  std::string hex(const FakeClient& c) { return tessarel::crypto::to_hex(c.id()); }
  std::string rejected(const FakeClient& c, const std::string& reason) {
    return "[shop] connection from " + hex(c) + " rejected: " + reason;
  }
  std::string authenticated(const FakeClient& c) { return "[shop] connection from " + hex(c) + " authenticated"; }

  // Sends Hello and reads the Challenge.
  Challenge hello(FakeClient::Halves& hs) {
    hs.send->push(frame(tessarel::common::Hello{}));
    auto challenge = rt.block_on(tessarel::common::read_frame<Challenge>(*hs.recv));
    // EXPECT and a default Challenge are used because ASSERT cannot return from a function that
    // yields a value.
    EXPECT_TRUE(challenge) << challenge.error().message();
    return challenge ? *challenge : Challenge{};
  }

  // Key, challenge and id are separate arguments so that a test can falsify one of them and keep
  // the others right.
  AuthProof sign(const ServiceKey& with, const Challenge& c, const tessarel::crypto::Bytes32& id) {
    auto message = tessarel::common::proof_message(c.nonce, id);
    auto sig = tessarel::crypto::ed25519_sign(with.seed(), message);
    return AuthProof{{sig.begin(), sig.end()}};
  }

  // The service logs the rejection before it closes, so once the close is seen the line must be
  // there and needs no polling. The task ends only after the close, hence the second wait.
  void expect_rejected(const FakeClient& c, const std::string& reason) {
    EXPECT_TRUE(eventually([&] { return c.closed_with().has_value(); })) << reason;
    EXPECT_TRUE(log.contains(rejected(c, reason))) << reason;
    // Guards the dereferences below. It leaves only this helper; the calling test goes on.
    ASSERT_TRUE(c.closed_with());
    EXPECT_EQ(c.closed_with()->first, 0u);
    EXPECT_EQ(c.closed_with()->second, "auth-failed");
    EXPECT_TRUE(eventually([&] { return tasks.back().finished(); }));
  }

  // Authenticates a fresh client and returns it.
  FakeClient authenticated_client() {
    auto c = connect();
    auto hs = c.open_bi();
    auto challenge = hello(hs);
    hs.send->push(frame(sign(key, challenge, c.id())));
    EXPECT_TRUE(eventually([&] { return log.contains(authenticated(c)); }));
    // The handshake stream is finished after success.
    std::uint8_t b[1];
    // Zero bytes read means end of stream, so nothing follows the challenge on this stream.
    auto end = rt.block_on(hs.recv->read_some(b));
    EXPECT_TRUE(end && *end == 0);
    return c;
  }

  // Opens a stream of its own for the request and blocks until the whole answer frame is in.
  ProxyResponse request(FakeClient& c, const ProxyRequest& r) {
    auto s = c.open_bi();
    s.send->push(frame(r));
    s.send->end();
    auto answer = rt.block_on(tessarel::common::read_frame<ProxyResponse>(*s.recv));
    EXPECT_TRUE(answer) << answer.error().message();
    return answer ? *answer : ProxyResponse{};
  }
};

}  // namespace

TEST_F(ConnectionTest, AuthenticatesAndServesRequests) {
  LocalServer server([](const tessarel::testing::SeenRequest& r, tessarel::testing::ServerConnection& c)
                         -> asio::awaitable<void> { co_await c.write(LocalServer::answer(200, "hi " + r.target)); });
  config.port = server.port();
  auto c = authenticated_client();
  ProxyRequest r;
  r.method = "GET";
  r.target = "/x";
  // Both requests run over one handshake, each on a new stream.
  auto a = request(c, r);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(std::string(a.body.begin(), a.body.end()), "hi /x");
  r.target = "/y";
  a = request(c, r);
  EXPECT_EQ(std::string(a.body.begin(), a.body.end()), "hi /y");
  // The client leaves: the task ends without another line.
  c.close();
  EXPECT_TRUE(eventually([&] { return tasks.back().finished(); }));
  // Exactly one line: neither the served requests nor the client's leaving is logged. The service
  // also does not call close itself when accept_bi fails after authentication.
  EXPECT_EQ(log.lines(), std::vector<std::string>{authenticated(c)});
  EXPECT_FALSE(c.closed_with());
}

TEST_F(ConnectionTest, HelloBodyIsNotLookedAt) {
  auto c = connect();
  auto hs = c.open_bi();
  // The length prefix has its lowest byte first, so 3, 0, 0, 0 announces the three bytes that
  // follow. They are no regular Hello body, yet the challenge must come.
  hs.send->push(std::vector<std::uint8_t>{3, 0, 0, 0, 'a', 'b', 'c'});
  auto challenge = rt.block_on(tessarel::common::read_frame<Challenge>(*hs.recv));
  ASSERT_TRUE(challenge);
  hs.send->push(frame(sign(key, *challenge, c.id())));
  EXPECT_TRUE(eventually([&] { return log.contains(authenticated(c)); }));
  c.close();
}

// Both connections stop after the challenge, so closing the clients ends them as rejected
// handshakes.
TEST_F(ConnectionTest, ChallengeIsFreshEachTime) {
  auto a = connect();
  auto b = connect();
  auto ha = a.open_bi();
  auto hb = b.open_bi();
  EXPECT_NE(hello(ha).nonce, hello(hb).nonce);
  a.close();
  b.close();
}

TEST_F(ConnectionTest, RejectionReasons) {
  // Same alias but another password, which must derive a different key.
  const ServiceKey other = tessarel::common::derive_endpoint_key("shop", "wrong");
  {
    auto c = connect();
    c.close();  // no stream at all
    expect_rejected(c, "accept handshake stream");
  }
  {
    // Shortened before connecting so the case does not wait out the default 30 seconds, and
    // restored afterwards for the cases below.
    limits.hello_timeout = 50ms;
    auto c = connect();
    auto hs = c.open_bi();  // and nothing sent
    expect_rejected(c, "handshake hello timeout");
    limits = {};
  }
  {
    auto c = connect();
    auto hs = c.open_bi();
    // Lowest byte first this is 0x10000001, or 268435457: one more than the frame limit of
    // 268435456. The Hello is refused on its length alone, as no body follows.
    hs.send->push(std::vector<std::uint8_t>{0x01, 0x00, 0x00, 0x10});
    expect_rejected(c, "read handshake hello");
  }
  {
    auto c = connect();
    auto hs = c.open_bi();
    hs.send->end();  // early end inside the Hello
    expect_rejected(c, "read handshake hello");
  }
  {
    auto c = connect();
    auto hs = c.open_bi();
    // Dropped before the Hello goes out; the other way round, the challenge could be written in
    // time. The reason is the bare write error, since authenticate adds no context to it.
    hs.recv.reset();  // the challenge cannot be written
    hs.send->push(frame(tessarel::common::Hello{}));
    expect_rejected(c, "connection lost");
  }
  {
    auto c = connect();
    auto hs = c.open_bi();
    hello(hs);
    hs.send->push(std::vector<std::uint8_t>{0, 0, 0, 0});  // an empty AuthProof body
    expect_rejected(c, "read auth proof");
  }
  // The lengths sit on both sides of 64. At 65 the whole genuine signature is there with one byte
  // appended, so the rejection shows that the length is tested before the signature.
  for (std::size_t len : {0u, 63u, 65u}) {
    auto c = connect();
    auto hs = c.open_bi();
    auto challenge = hello(hs);
    auto proof = sign(key, challenge, c.id());
    proof.signature.resize(len, 0x5A);
    hs.send->push(frame(proof));
    expect_rejected(c, "bad signature length");
  }
  // Every proof made here has 64 bytes, so it passes the length test and fails in the verification
  // itself.
  struct Bad {
    const char* what;
    std::function<AuthProof(const Challenge&, const FakeClient&)> make;
  };
  // The first entry has the wrong key, the second leaves the client id out of the message, the
  // third names another id, and the last is no signature at all.
  const std::vector<Bad> bad = {
      {"other password", [&](const Challenge& ch, const FakeClient& c) { return sign(other, ch, c.id()); }},
      {"nonce alone",
       [&](const Challenge& ch, const FakeClient&) {
         auto sig = tessarel::crypto::ed25519_sign(key.seed(), ch.nonce);
         return AuthProof{{sig.begin(), sig.end()}};
       }},
      {"other endpoint id",
       [&](const Challenge& ch, const FakeClient&) { return sign(key, ch, tessarel::crypto::random32()); }},
      {"garbage", [&](const Challenge&, const FakeClient&) { return AuthProof{std::vector<std::uint8_t>(64, 0xFF)}; }},
  };
  for (const auto& b : bad) {
    auto c = connect();
    auto hs = c.open_bi();
    auto challenge = hello(hs);
    hs.send->push(frame(b.make(challenge, c)));
    // All four cases expect the same reason, so the label is what tells a failing one apart.
    SCOPED_TRACE(b.what);
    expect_rejected(c, "invalid proof — wrong alias/password");
  }
  // The log has gathered the lines of every case above, so one pass at the end covers them all.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("authenticated"), std::string::npos) << line;
}

// A proof is bound to one nonce and one client id; each half of this test changes one of the two.
TEST_F(ConnectionTest, ReplayedProofFailsElsewhere) {
  auto first = connect();
  auto hs1 = first.open_bi();
  auto challenge1 = hello(hs1);
  const AuthProof proof = sign(key, challenge1, first.id());
  hs1.send->push(frame(proof));
  EXPECT_TRUE(eventually([&] { return log.contains(authenticated(first)); }));

  // The same bytes on another connection of the same client id (another nonce).
  FakeClient same_id(first.id());
  // Spawned by hand because connect draws a random id. It still goes into tasks, where
  // expect_rejected looks at the last entry.
  tasks.push_back(tessarel::runtime::spawn(
      rt.executor(), tessarel::serve::detail::serve_connection(same_id.service_side(), key, config, log.sink(),
                                                               client, limits)));
  auto hs2 = same_id.open_bi();
  hello(hs2);
  hs2.send->push(frame(proof));
  expect_rejected(same_id, "invalid proof — wrong alias/password");

  // And from another client that saw this challenge.
  auto thief = connect();
  auto hs3 = thief.open_bi();
  auto challenge3 = hello(hs3);
  // Key and nonce are right, but the message names first's id, while the service builds its own
  // from the thief's remote_id.
  hs3.send->push(frame(sign(key, challenge3, first.id())));
  expect_rejected(thief, "invalid proof — wrong alias/password");
  // This connection is authenticated and waits for streams, so without the close its task would
  // not end and TearDown would report it.
  first.close();
}

TEST_F(ConnectionTest, StreamLimitHoldsTheNextStreamUnread) {
  std::atomic<int> released{0};
  std::atomic<int> arrived{0};
  LocalServer server([&](const tessarel::testing::SeenRequest&, tessarel::testing::ServerConnection& c)
                         -> asio::awaitable<void> {
    // Requests are numbered from 0 as they arrive, and number n is held until released exceeds n.
    // Setting released to 1 therefore frees number 0 alone. Numbers from 64 up are answered at
    // once, so the extra streams depend only on getting a slot.
    const int me = arrived.fetch_add(1);
    while (released.load() <= me && me < 64) co_await c.sleep(2ms);
    co_await c.write(LocalServer::answer(200, "done"));
  });
  config.port = server.port();
  limits.max_streams = 64;
  auto c = authenticated_client();
  ProxyRequest r;
  r.method = "GET";
  r.target = "/";
  std::vector<FakeClient::Halves> streams;
  for (int i = 0; i < 64; ++i) {
    streams.push_back(c.open_bi());
    streams.back().send->push(frame(r));
  }
  // All 64 slots must be taken before the extra streams open, or one of those could get a slot.
  ASSERT_TRUE(eventually([&] { return arrived.load() == 64; }));
  auto extra = c.open_bi();
  const auto request_bytes = frame(r);
  extra.send->push(request_bytes);
  auto extra2 = c.open_bi();
  extra2.send->push(request_bytes);
  // The 65th stream is accepted but stays unread; the 66th is not accepted.
  ASSERT_TRUE(eventually([&] { return c.accepted_streams() == 1 + 65; }));
  // That something does not happen cannot be polled for, so the service gets a while in which it
  // could wrongly read or accept more. The 1 in the count above is the handshake stream.
  std::this_thread::sleep_for(100ms);
  {
    // The service's threads may touch this buffer, so it is read under the stream's own mutex. An
    // unchanged size means not one byte was consumed.
    std::lock_guard lock(extra.request_state->notifier->mutex());
    EXPECT_EQ(extra.request_state->data.size(), request_bytes.size());
  }
  EXPECT_EQ(c.pending_streams(), 1u);
  EXPECT_EQ(arrived.load(), 64);

  // The freed slot goes to the 65th stream, whose answer shows that it was only waiting. The other
  // 63 are still held at this point.
  released = 1;  // one of the 64 ends
  auto a = rt.block_on(tessarel::common::read_frame<ProxyResponse>(*extra.recv));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->status, 200);
  // Above every number handed out, so all remaining handlers finish and each stream gets its
  // answer.
  released = 1000;
  auto b = rt.block_on(tessarel::common::read_frame<ProxyResponse>(*extra2.recv));
  ASSERT_TRUE(b);
  for (auto& s : streams) {
    auto done = rt.block_on(tessarel::common::read_frame<ProxyResponse>(*s.recv));
    ASSERT_TRUE(done);
  }
  c.close();
}
