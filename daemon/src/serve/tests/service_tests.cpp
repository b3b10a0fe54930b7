/*
 * Runs run_service_on against a fake network and checks the log lines, the recorded network calls
 * and the final service state. FakeBinder and the tests share one FakeNetState, which a test
 * configures before the run and feeds with connections during it. run() blocks until the service
 * ends; start() spawns it, so the test can wait for a log line or call, act on the running service
 * and then join it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fake_transport.hpp"
#include "serve/service_impl.hpp"
#include "tessarel/runtime/runtime.hpp"
#include "tessarel/runtime/spawn.hpp"
#include "test_support.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tessarel::Result;
using tessarel::serve::ServiceState;
using tessarel::testing::eventually;
using tessarel::testing::FakeClient;
using tessarel::testing::FakeEndpoint;
using tessarel::testing::FakeNetState;
using tessarel::testing::RecordingLog;

// Stands in for the real binder; its calls are recorded in net, which also decides whether they
// hang, fail or succeed.
struct FakeBinder {
  std::shared_ptr<FakeNetState> net;

  asio::awaitable<Result<FakeEndpoint>> bind(asio::any_io_executor, const tessarel::common::ServiceKey&) {
    net->record("bind");
    if (net->bind == FakeNetState::Bind::Hang) {
      // The predicate does not hold on any wake-up, so the loop ends when wait() itself gives up,
      // and bind() then reports "cancelled".
      auto never = [] { return false; };
      while (co_await net->notifier->wait(never)) {
      }
      co_return tessarel::fail("cancelled");
    }
    if (net->bind == FakeNetState::Bind::Fail) co_return tessarel::fail(net->bind_error);
    co_return FakeEndpoint(net);
  }

  Result<std::shared_ptr<tessarel::http::Client>> build_client(asio::any_io_executor ex) {
    net->record("client");
    if (net->client_fails) return tessarel::fail("no client today");
    return tessarel::http::Client::create(ex);
  }
};

std::string kind(const ServiceState& s) {
  switch (s.kind) {
    case ServiceState::Kind::Offline: return "Offline";
    case ServiceState::Kind::Connecting: return "Connecting";
    case ServiceState::Kind::Online: return "Online";
    case ServiceState::Kind::Error: return "Error";
  }
  return "?";
}

class ServiceTest : public ::testing::Test {
protected:
  tessarel::runtime::Runtime rt{4};
  RecordingLog log;
  std::shared_ptr<FakeNetState> net = std::make_shared<FakeNetState>();
  FakeBinder binder{net};
  tessarel::serve::SharedStatus status = std::make_shared<tessarel::serve::ServiceShared>();
  tessarel::runtime::StopSender stop;
  tessarel::serve::detail::RunLimits limits;
  tessarel::serve::ServiceConfig config;
  // Derived from the same alias and password that SetUp puts into config, so the two places must
  // be changed together.
  const std::string id = tessarel::common::derive_endpoint_key("svc", "pw").public_key().to_text();

  void SetUp() override {
    config.alias = "svc";
    config.password = "pw";
    // Supplies the state recorded with each call: a bind while connecting becomes
    // "bind:Connecting". This is how the tests prove the order of network calls and state changes.
    net->state_now = [this] { return kind(status->snapshot()); };
    // The window may have written an error; the runner replaces it.
    tessarel::serve::set_service_state(*status, ServiceState::error("bad port"));
  }

  // The task logs through a sink that points at the fixture's log, so a test has to join it before
  // the fixture is destroyed.
  tessarel::runtime::JoinHandle<Result<void>> start() {
    return tessarel::runtime::spawn(rt.executor(), tessarel::serve::detail::run_service_on(
                                                       binder, config, stop.subscribe(), log.sink(), status, limits));
  }
  // Subscribes at the call unless given a receiver; a test that raises the stop beforehand must
  // pass one it subscribed earlier.
  Result<void> run(std::optional<tessarel::runtime::StopReceiver> rx = std::nullopt) {
    if (!rx) rx = stop.subscribe();
    return rt.block_on(
        tessarel::serve::detail::run_service_on(binder, config, std::move(*rx), log.sink(), status, limits));
  }
  // Matches a complete line, prefix included, not a part of one.
  bool logged(const std::string& rest) { return log.contains("[svc] " + rest); }
  std::vector<std::string> prefixed(std::vector<std::string> rest) {
    for (auto& r : rest) r = "[svc] " + r;
    return rest;
  }
};

}  // namespace

TEST_F(ServiceTest, StopBeforeBind) {
  // A hanging bind cannot finish by itself, so the stop is what ends this run.
  net->bind = FakeNetState::Bind::Hang;
  auto rx = stop.subscribe();  // handed over, then the stop is raised before the run begins
  stop.send(true);
  auto result = run(std::move(rx));
  EXPECT_TRUE(result);
  EXPECT_EQ(log.lines(), prefixed({"starting iroh endpoint…", "stopped during startup"}));
  EXPECT_EQ(kind(status->snapshot()), "Offline");
  // Bind is entered although the stop was already raised, and no close follows because no endpoint
  // came into being.
  EXPECT_EQ(net->recorded(), std::vector<std::string>{"bind:Connecting"});
}

TEST_F(ServiceTest, FalseOrAGoneSenderAlsoStops) {
  net->bind = FakeNetState::Bind::Hang;
  auto task = start();
  ASSERT_TRUE(eventually([&] { return !net->recorded().empty(); }));
  // The value sent does not matter: false ends the run just as true does.
  stop.send(false);
  EXPECT_TRUE(rt.block_on(task.join()));
  EXPECT_TRUE(logged("stopped during startup"));

  auto again = start();
  // The second run records into the same net, so its bind is the second entry.
  ASSERT_TRUE(eventually([&] { return net->recorded().size() == 2; }));
  stop = tessarel::runtime::StopSender();  // the old sender goes away
  EXPECT_TRUE(rt.block_on(again.join()));
  EXPECT_EQ(kind(status->snapshot()), "Offline");
}

TEST_F(ServiceTest, BindFailure) {
  net->bind = FakeNetState::Bind::Fail;
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to bind iroh endpoint");
  // The message holds the outer context alone, while the chain appends the cause reported by the
  // binder.
  EXPECT_EQ(result.error().chain(), "failed to bind iroh endpoint: no sockets");
  // The error is returned to the caller and not logged.
  EXPECT_EQ(log.lines(), prefixed({"starting iroh endpoint…"}));
  EXPECT_EQ(kind(status->snapshot()), "Offline");
}

TEST_F(ServiceTest, StopDuringOnlineWaitClosesTheEndpointFirst) {
  net->online_hangs = true;
  auto task = start();
  ASSERT_TRUE(eventually([&] { return logged("connecting to iroh relay servers…"); }));
  stop.send(true);
  EXPECT_TRUE(rt.block_on(task.join()));
  EXPECT_EQ(log.lines(), prefixed({"starting iroh endpoint…", "endpoint id: " + id,
                                   "connecting to iroh relay servers…", "stopped during startup"}));
  // Close is recorded while the state is still Connecting, so the endpoint is closed before the
  // state turns Offline.
  EXPECT_EQ(net->recorded(), (std::vector<std::string>{"bind:Connecting", "close:Connecting"}));
  EXPECT_EQ(kind(status->snapshot()), "Offline");
}

TEST_F(ServiceTest, OnlineTimeout) {
  net->online_hangs = true;
  limits.online_timeout = 50ms;
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "timed out waiting to come online (no internet?)");
  // A timeout has no underlying error, unlike a failed bind.
  EXPECT_EQ(result.error().cause(), nullptr);
  EXPECT_EQ(net->recorded(), std::vector<std::string>{"bind:Connecting"});  // released without a close
  EXPECT_EQ(kind(status->snapshot()), "Offline");
  // The three lines are the start, the endpoint id and the relay wait; neither an online nor a
  // stop line follows.
  EXPECT_EQ(log.lines().size(), 3u);
}

TEST_F(ServiceTest, ClientBuildFailureComesAfterOnline) {
  net->client_fails = true;
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to build http client");
  EXPECT_EQ(result.error().chain(), "failed to build http client: no client today");
  // The client is built when the state is already Online, and its failure ends the run without a
  // close.
  EXPECT_EQ(net->recorded(), (std::vector<std::string>{"bind:Connecting", "client:Online"}));
  EXPECT_EQ(kind(status->snapshot()), "Offline");
  EXPECT_EQ(log.lines().back(), "[svc] online — reachable from anywhere via iroh");
}

TEST_F(ServiceTest, AcceptLoopSurvivesFailedHandshakesAndStops) {
  auto task = start();
  ASSERT_TRUE(eventually([&] { return logged("online — reachable from anywhere via iroh"); }));
  EXPECT_EQ(kind(status->snapshot()), "Online");
  // A failed handshake must cost one log line and leave the loop accepting, which the next
  // connection proves.
  net->push({tessarel::fail("tls: no common alpn"), nullptr});
  ASSERT_TRUE(eventually([&] { return logged("incoming connection failed: tls: no common alpn"); }));

  // A connection that closes without a stream reaches handle_connection.
  FakeClient c(tessarel::crypto::random32());
  net->push({c.service_side(), nullptr});
  c.close();
  const std::string rejected = "connection from " + tessarel::crypto::to_hex(c.id()) + " rejected: accept handshake stream";
  ASSERT_TRUE(eventually([&] { return logged(rejected); }));

  stop.send(true);
  EXPECT_TRUE(rt.block_on(task.join()));
  EXPECT_EQ(log.lines().back(), "[svc] shutting down…");
  // One client entry despite two incoming connections, and the close still happens in the Online
  // state.
  EXPECT_EQ(net->recorded(), (std::vector<std::string>{"bind:Connecting", "client:Online", "close:Online"}));
  EXPECT_EQ(kind(status->snapshot()), "Offline");
}

TEST_F(ServiceTest, EndpointThatStopsAcceptingEndsLikeAStop) {
  auto task = start();
  ASSERT_TRUE(eventually([&] { return logged("online — reachable from anywhere via iroh"); }));
  // No stop is sent here, yet the run returns success and logs the same last line as a stop.
  net->stop_accepting();
  EXPECT_TRUE(rt.block_on(task.join()));
  EXPECT_EQ(log.lines().back(), "[svc] shutting down…");
  EXPECT_EQ(kind(status->snapshot()), "Offline");
}

TEST_F(ServiceTest, SlowHandshakeHoldsTheStop) {
  auto task = start();
  ASSERT_TRUE(eventually([&] { return logged("online — reachable from anywhere via iroh"); }));
  // Holds the handshake result back until open_gate() is called.
  auto gate = std::make_shared<bool>(false);
  net->push({tessarel::fail("late failure"), gate});
  // Waits until the service has taken the connection, so that the stop falls into the middle of
  // the handshake. The queue is shared with runtime threads and is read under the notifier's lock.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(net->notifier->mutex());
    return net->incoming.empty();
  }));
  stop.send(true);
  // Gives a run that did not wait for the handshake time to finish and be noticed.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(task.finished());
  EXPECT_FALSE(logged("shutting down…"));
  net->open_gate(gate);
  EXPECT_TRUE(rt.block_on(task.join()));
  const auto lines = log.lines();
  ASSERT_GE(lines.size(), 2u);
  // The failed handshake is logged before the shutdown line, which shows that the stop waited for
  // it.
  EXPECT_EQ(lines[lines.size() - 2], "[svc] incoming connection failed: late failure");
  EXPECT_EQ(lines.back(), "[svc] shutting down…");
}

TEST_F(ServiceTest, EndpointIdIsStable) {
  // Counts lines because the log spans both rounds: in the second, logged() would already be true
  // from the first.
  auto online_lines = [&] {
    std::size_t n = 0;
    for (const auto& line : log.lines()) n += line == "[svc] online — reachable from anywhere via iroh";
    return n;
  };
  for (std::size_t i = 1; i <= 2; ++i) {
    // Subscribes anew, so the stop sent in the first round does not end the second.
    auto task = start();
    ASSERT_TRUE(eventually([&] { return online_lines() == i; }));
    stop.send(true);
    EXPECT_TRUE(rt.block_on(task.join()));
    std::lock_guard lock(net->notifier->mutex());
    // The first run left the fake network closed; it has to be reopened before the next round.
    net->closed = false;
  }
  std::vector<std::string> ids;
  for (const auto& line : log.lines()) {
    // The prefix "[svc] endpoint id: " is 19 characters long, so the rest is the bare id.
    if (line.starts_with("[svc] endpoint id: ")) ids.push_back(line.substr(19));
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(ids[0], id);
  // 64 lower-case hex digits stand for 32 bytes.
  ASSERT_EQ(ids[0].size(), 64u);
  for (char ch : ids[0]) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'));
}

TEST(SetServiceState, ReplacesWhateverIsThere) {
  tessarel::serve::ServiceShared shared;
  tessarel::serve::set_service_state(shared, ServiceState::error("x"));
  // An earlier error does not stick: the new state replaces it completely.
  tessarel::serve::set_service_state(shared, ServiceState::online());
  EXPECT_EQ(shared.snapshot(), ServiceState::online());
}
