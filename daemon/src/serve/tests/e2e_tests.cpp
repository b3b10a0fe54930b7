// The service on the real peer transport over loopback (no relays): clients
// dial it with our transport and with a real iroh endpoint (npm @number0/iroh).
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "serve/options.hpp"
#include "serve/service.hpp"
#include "support/local_server.hpp"
#include "tessarel/common/frame.hpp"
#include "tessarel/common/identity.hpp"
#include "tessarel/common/proof.hpp"
#include "tessarel/runtime/race.hpp"
#include "tessarel/runtime/runtime.hpp"
#include "tessarel/runtime/spawn.hpp"
#include "test_support.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tessarel::Result;
using tessarel::common::ProxyRequest;
using tessarel::common::ProxyResponse;
using tessarel::testing::eventually;
using tessarel::testing::LocalServer;
using tessarel::testing::RecordingLog;
using tessarel::testing::SeenRequest;
using tessarel::testing::ServerConnection;
using udp = asio::ip::udp;

// Port 0 lets the system choose a free port, so the service and the test client can bind side by
// side on loopback. The port the service really got reaches the tests through options.on_bound.
tessarel::transport::EndpointConfig loopback() {
  tessarel::transport::EndpointConfig c;
  c.bind_addresses = {udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  return c;
}

std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// Plays the HTTP server behind the service. A target other than /hop and /redirect is answered
// with the request written out as text, so a test can read in the answer what the service
// forwarded.
asio::awaitable<void> local_routes(const SeenRequest& r, ServerConnection& c) {
  if (r.target == "/hop") {
    // One chunk of 5 bytes, "hello", then the zero chunk that ends the body. Transfer-Encoding,
    // Connection and Keep-Alive concern this hop alone; X-Kept is the header that has to reach the
    // client.
    co_await c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n"
                     "Keep-Alive: timeout=5\r\nX-Kept: 1\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  } else if (r.target == "/redirect") {
    co_await c.write(LocalServer::answer(302, "", "Location: /elsewhere\r\n"));
  } else {
    std::string body = r.method + " " + r.target + "\n";
    for (const auto& [n, v] : r.headers) body += n + ": " + v + "\n";
    // Each line above ends in a newline, so this one makes an empty line before the body: a POST
    // of "payload" ends in "\n\npayload".
    body += "\n" + r.body;
    co_await c.write(LocalServer::answer(200, body));
  }
}

// Holds a service task and a client endpoint in one process. Tests change config and options
// before start(), since that is where run_service receives them.
class ServiceE2ETest : public ::testing::Test {
protected:
  tessarel::runtime::Runtime rt{4};
  RecordingLog log;
  LocalServer server{local_routes};
  tessarel::runtime::StopSender stop;
  tessarel::serve::SharedStatus status = std::make_shared<tessarel::serve::ServiceShared>();
  tessarel::serve::ServiceConfig config;
  tessarel::serve::ServiceOptions options;
  // Set only while a spawned service still has to be joined. A test that joins the task itself
  // resets it, so that TearDown does not join a second time.
  std::optional<tessarel::runtime::JoinHandle<Result<void>>> task;
  std::mutex mutex;
  // Written by the on_bound callback and read by the test thread, so each access holds mutex.
  std::vector<udp::endpoint> service_addresses;
  tessarel::transport::Endpoint client;

  void SetUp() override {
    config.alias = "e2e";
    config.password = "open sesame";
    config.port = server.port();
    options.endpoint_config = loopback();
    options.on_bound = [this](std::vector<udp::endpoint> a) {
      std::lock_guard lock(mutex);
      service_addresses = std::move(a);
    };
    // A fresh random seed gives the client a new endpoint id for each test. That id appears in the
    // service's log lines and is part of the signed proof.
    auto ep = rt.block_on(tessarel::transport::Endpoint::bind(rt.executor(), tessarel::crypto::SecretSeed(
                                                                                 tessarel::crypto::random32()),
                                                              std::string(tessarel::serve::SERVICE_ALPN), loopback()));
    ASSERT_TRUE(ep) << ep.error().chain();
    client = std::move(*ep);
  }

  // Stop goes out before the join because an online service runs until it is told to end. The
  // callback in options captures this fixture, so the task has to be over before the fixture goes
  // away. The client is checked because a failed bind in SetUp leaves it empty.
  void TearDown() override {
    if (task) {
      stop.send(true);
      auto r = rt.block_on(task->join());
      EXPECT_TRUE(r);
    }
    if (client) rt.block_on(client.close());
  }

  // The prefix repeats the alias set in SetUp; the two must change together.
  bool logged(const std::string& rest) { return log.contains("[e2e] " + rest); }

  void start() {
    task = tessarel::runtime::spawn(rt.executor(),
                                    tessarel::serve::run_service(config, stop.subscribe(), log.sink(), status, options));
    // Waiting for the online line also means that on_bound has filled service_addresses, which
    // dial() and service_address() depend on.
    ASSERT_TRUE(eventually([&] { return logged("online — reachable from anywhere via iroh"); }));
  }

  // The service's id is derived from alias and password, so a client that knows both can work out
  // whom to dial without being told the id.
  tessarel::crypto::Bytes32 service_id() const {
    return tessarel::common::derive_endpoint_key(config.alias, config.password).public_key().bytes();
  }

  // Gives the IPv4 address as host:port for the command line of the Node client, or an empty
  // string if none was bound.
  std::string service_address() {
    std::lock_guard lock(mutex);
    for (const auto& a : service_addresses) {
      if (a.address().is_v4()) return a.address().to_string() + ":" + std::to_string(a.port());
    }
    return {};
  }

  // The addresses are copied in an inner scope so that the mutex is free again before block_on
  // waits for the connection.
  Result<tessarel::transport::Connection> dial() {
    tessarel::transport::RemoteAddress to;
    to.id = service_id();
    {
      std::lock_guard lock(mutex);
      to.direct = service_addresses;
    }
    return rt.block_on(client.connect(to, std::string(tessarel::serve::SERVICE_ALPN)));
  }

  // Hello, Challenge, AuthProof with the key that alias and `password` derive.
  static asio::awaitable<Result<void>> prove(tessarel::transport::Connection conn, std::string alias,
                                             std::string password, tessarel::crypto::Bytes32 own_id) {
    auto hs = co_await conn.open_bi();
    if (!hs) co_return tessarel::fail(hs.error());
    auto w = co_await tessarel::common::write_frame(hs->send, tessarel::common::Hello{});
    if (!w) co_return w;
    auto challenge = co_await tessarel::common::read_frame<tessarel::common::Challenge>(hs->recv);
    if (!challenge) co_return tessarel::fail(challenge.error());
    auto key = tessarel::common::derive_endpoint_key(alias, password);
    // The signature covers the nonce from the challenge and the client's own endpoint id, so it
    // answers this one challenge for this one client.
    auto sig = tessarel::crypto::ed25519_sign(key.seed(), tessarel::common::proof_message(challenge->nonce, own_id));
    tessarel::common::AuthProof proof{{sig.begin(), sig.end()}};
    w = co_await tessarel::common::write_frame(hs->send, proof);
    if (!w) co_return w;
    // Success here means only that the proof was sent. The verdict follows separately, as a log
    // line or as the service closing the connection.
    co_return hs->send.finish();
  }

  // Each request gets a stream of its own: one request frame out, finish, one response frame back.
  // The handshake in prove() has to come first on the connection.
  static asio::awaitable<Result<ProxyResponse>> exchange(tessarel::transport::Connection conn, ProxyRequest request) {
    auto s = co_await conn.open_bi();
    if (!s) co_return tessarel::fail(s.error());
    auto w = co_await tessarel::common::write_frame(s->send, request);
    if (!w) co_return tessarel::fail(w.error());
    (void)s->send.finish();
    co_return co_await tessarel::common::read_frame<ProxyResponse>(s->recv);
  }

  tessarel::transport::Connection authenticated() {
    auto conn = dial();
    EXPECT_TRUE(conn) << conn.error().chain();
    if (!conn) return {};
    auto proved = rt.block_on(prove(*conn, config.alias, config.password, client.id()));
    EXPECT_TRUE(proved) << proved.error().chain();
    // prove() returns before the service has judged the proof, so the log line is what shows that
    // requests may follow.
    EXPECT_TRUE(eventually([&] {
      return logged("connection from " + tessarel::crypto::to_hex(client.id()) + " authenticated");
    }));
    return *conn;
  }

  // A transport error is recorded as a test failure and an empty response returned, so the caller
  // can go on to its own checks.
  ProxyResponse request(tessarel::transport::Connection& conn, ProxyRequest r) {
    auto answer = rt.block_on(exchange(conn, std::move(r)));
    EXPECT_TRUE(answer) << answer.error().chain();
    return answer ? *answer : ProxyResponse{};
  }
};

ProxyRequest make(std::string method, std::string target, std::vector<tessarel::common::Header> headers = {},
                  std::string body = {}) {
  return ProxyRequest{std::move(method), std::move(target), std::move(headers), {body.begin(), body.end()}};
}

}  // namespace

TEST_F(ServiceE2ETest, AuthenticatedClientIsServed) {
  start();
  EXPECT_EQ(status->snapshot(), tessarel::serve::ServiceState::online());
  auto conn = authenticated();

  // Connection and TE must be dropped on the way. X-A and x-a check that names arrive in lower
  // case and that a repeated header keeps both values in order.
  auto echo = request(conn, make("GET", "/echo?q=1", {{"X-A", "1"}, {"Connection", "close"}, {"TE", "trailers"},
                                                      {"x-a", "2"}}));
  EXPECT_EQ(echo.status, 200);
  const std::string body = text(echo.body);
  EXPECT_TRUE(body.starts_with("GET /echo?q=1\n")) << body;
  EXPECT_NE(body.find("x-a: 1\nx-a: 2\n"), std::string::npos) << body;
  // Leaving out the first letter matches the name in either case.
  EXPECT_EQ(body.find("onnection"), std::string::npos) << body;
  // This would also match a longer name that ends in "te", such as "date: ", so the echoed request
  // must not contain one.
  EXPECT_EQ(body.find("te: "), std::string::npos) << body;

  auto hop = request(conn, make("GET", "/hop"));
  EXPECT_EQ(hop.status, 200);
  EXPECT_EQ(text(hop.body), "hello");
  // Comparing the whole list shows that the hop headers are gone and nothing was added.
  EXPECT_EQ(hop.headers, (std::vector<tessarel::common::Header>{{"x-kept", "1"}}));

  auto redirect = request(conn, make("GET", "/redirect"));
  // The redirect is handed to the client and not followed; following it would have given a 200
  // with the echo of /elsewhere.
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.headers, (std::vector<tessarel::common::Header>{{"location", "/elsewhere"}}));

  auto post = request(conn, make("POST", "/echo", {}, "payload"));
  EXPECT_TRUE(text(post.body).ends_with("\n\npayload")) << text(post.body);

  // The target lacks its leading slash. The local server would have echoed it with a 200, so the
  // 400 shows that the service answered by itself.
  auto bad = request(conn, make("GET", "nope"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(text(bad.body), "invalid request target");
}

TEST_F(ServiceE2ETest, WrongPasswordIsRejectedAndTheServiceGoesOn) {
  start();
  auto conn = dial();
  ASSERT_TRUE(conn) << conn.error().chain();
  // dial() still uses the id from the right password, so the connection comes up; only the proof
  // is signed with a key derived from "guess".
  auto proved = rt.block_on(prove(*conn, config.alias, "guess", client.id()));
  auto info = rt.block_on(conn->closed());
  // An application close with this reason tells a refusal apart from a timeout or a lost
  // connection.
  EXPECT_TRUE(info.application);
  EXPECT_EQ(info.code, 0u);
  EXPECT_EQ(info.reason, "auth-failed");
  EXPECT_TRUE(eventually([&] {
    return logged("connection from " + tessarel::crypto::to_hex(client.id()) +
                  " rejected: invalid proof — wrong alias/password");
  }));
  // The next client is served.
  auto good = authenticated();
  auto r = request(good, make("GET", "/"));
  EXPECT_EQ(r.status, 200);
}

TEST_F(ServiceE2ETest, FailedTransportHandshakeLeavesTheServiceAccepting) {
  start();
  tessarel::transport::RemoteAddress to;
  to.id = service_id();
  {
    std::lock_guard lock(mutex);
    to.direct = service_addresses;
  }
  // The service does not offer this protocol name, so the attempt fails in the transport
  // handshake, before any proof is exchanged.
  auto wrong = rt.block_on(client.connect(to, "iroh-other/1"));
  EXPECT_FALSE(wrong);
  EXPECT_TRUE(eventually([&] {
    for (const auto& line : log.lines()) {
      // Only the prefix is compared, because the rest is the transport's own error text.
      if (line.starts_with("[e2e] incoming connection failed: ")) return true;
    }
    return false;
  }));
  auto conn = authenticated();
  EXPECT_EQ(request(conn, make("GET", "/")).status, 200);
}

TEST_F(ServiceE2ETest, NothingListeningLocallyIs502) {
  // Replaces the port of the running LocalServer and must come before start().
  config.port = tessarel::testing::unused_port();
  start();
  auto conn = authenticated();
  auto r = request(conn, make("GET", "/x"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(text(r.body), "local service unreachable: error sending request for url (http://127.0.0.1:" +
                              std::to_string(config.port) + "/x)");
}

TEST_F(ServiceE2ETest, StopWhileAClientIsConnected) {
  start();
  auto conn = authenticated();
  ASSERT_EQ(request(conn, make("GET", "/")).status, 200);
  stop.send(true);
  auto result = rt.block_on(task->join());
  task.reset();
  EXPECT_TRUE(result);
  // Being the last line, it also shows that dropping the connected client logs nothing afterwards.
  EXPECT_EQ(log.lines().back(), "[e2e] shutting down…");
  EXPECT_EQ(status->snapshot(), tessarel::serve::ServiceState::offline());
  // The limit turns a connection that stays open into a failed check instead of a hanging test.
  auto info = rt.block_on(tessarel::runtime::with_timeout(conn.closed(), 10s));
  EXPECT_TRUE(info.has_value());  // the client's connection ended with the endpoint
}

TEST_F(ServiceE2ETest, BindFailureOnTheRealTransport) {
  asio::io_context ctx;
  // Holds its port until the test ends, so the service's bind to the same address has to fail.
  udp::socket taken(ctx, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  options.endpoint_config->bind_addresses = {taken.local_endpoint()};
  auto result = rt.block_on(tessarel::serve::run_service(config, stop.subscribe(), log.sink(), status, options));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to bind iroh endpoint");
  // The message is general; the transport's own error is kept beneath it as the cause.
  EXPECT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[e2e] starting iroh endpoint…"});
  EXPECT_EQ(status->snapshot(), tessarel::serve::ServiceState::offline());
}

// The shipped entry point reads the transport's settings from the
// environment; a malformed one is a bind error. (Relays and publication are
// switched off too, so nothing could leave the machine.)
TEST_F(ServiceE2ETest, MalformedTransportSettingIsABindError) {
  // The environment belongs to the whole process. An empty optional records that a variable was
  // unset, so it is unset again and not left as an empty string.
  struct Env {
    const char* name;
    std::optional<std::string> old;
  };
  std::vector<Env> saved;
  for (const char* name : {"TESSAREL_BIND_ADDR", "TESSAREL_RELAY_URLS", "TESSAREL_PKARR_URL"}) {
    const char* v = std::getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  ::setenv("TESSAREL_RELAY_URLS", "", 1);
  ::setenv("TESSAREL_PKARR_URL", "", 1);
  ::setenv("TESSAREL_BIND_ADDR", "not an address", 1);
  // No options are passed, so the settings come from the environment. The old values are put back
  // before the first ASSERT, which would leave the test early and pass the changes on to later
  // tests.
  auto result = rt.block_on(tessarel::serve::run_service(config, stop.subscribe(), log.sink(), status));
  for (const auto& e : saved) {
    if (e.old) ::setenv(e.name, e.old->c_str(), 1);
    else ::unsetenv(e.name);
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to bind iroh endpoint");
  EXPECT_NE(result.error().chain().find("TESSAREL_BIND_ADDR"), std::string::npos) << result.error().chain();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[e2e] starting iroh endpoint…"});
  EXPECT_EQ(status->snapshot(), tessarel::serve::ServiceState::offline());
}

TEST_F(ServiceE2ETest, UnreachableRelayTimesOutOrStops) {
  // A relay address where nothing listens: the endpoint never comes online.
  options.endpoint_config->relay_urls = {"http://127.0.0.1:" + std::to_string(tessarel::testing::unused_port())};
  // Short, so that the first run ends by timeout; the 20 seconds of the second run leave room for
  // the stop to end it.
  options.online_timeout = 300ms;
  auto result = rt.block_on(tessarel::serve::run_service(config, stop.subscribe(), log.sink(), status, options));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "timed out waiting to come online (no internet?)");
  EXPECT_EQ(status->snapshot(), tessarel::serve::ServiceState::offline());

  options.online_timeout = std::chrono::seconds(20);
  task = tessarel::runtime::spawn(rt.executor(),
                                  tessarel::serve::run_service(config, stop.subscribe(), log.sink(), status, options));
  ASSERT_TRUE(eventually([&] {
    auto lines = log.lines();
    // The log still holds the first run's lines, so the last line alone could match too early. The
    // count of 6 covers both runs and changes with any added startup line.
    return lines.size() == 6 && lines.back() == "[e2e] connecting to iroh relay servers…";
  }));
  stop.send(true);
  // A stop during startup is a normal end and gives success, unlike the timeout above.
  EXPECT_TRUE(rt.block_on(task->join()));
  task.reset();
  EXPECT_EQ(log.lines().back(), "[e2e] stopped during startup");
  EXPECT_EQ(status->snapshot(), tessarel::serve::ServiceState::offline());
}

TEST_F(ServiceE2ETest, RealIrohClient) {
#ifndef TESSAREL_NODE
  GTEST_SKIP() << "node not found: the iroh client test needs Node.js";
#else
  if (!std::filesystem::exists(TESSAREL_NODE)) GTEST_SKIP() << "node not found at " << TESSAREL_NODE;
  start();
  // Runs the Node script through the shell and returns what it prints. The values are put in
  // single quotes, which lets a password contain spaces, but they must not contain a single quote
  // themselves.
  auto run_client = [&](const std::string& password, const std::string& method) {
    std::string cmd = "TESSAREL_NODE_TOOLS='" TESSAREL_NODE_TOOLS "' '" TESSAREL_NODE "' '" TESSAREL_SERVE_NODE_SCRIPTS
                      "/iroh_client.mjs' " +
                      tessarel::crypto::to_hex(service_id()) + " " + service_address() + " '" + config.alias + "' '" +
                      password + "' '" + std::string(tessarel::common::ENDPOINT_KEY_LABEL) + "' " + method +
                      " '/echo?from=node'";
    // Only standard output is read. The first word, RESPONSE or REJECTED, tells the outcome; the
    // exit status is not used.
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    return out;
  };
  auto out = run_client(config.password, "POST");
  ASSERT_TRUE(out.starts_with("RESPONSE ")) << out;
  EXPECT_NE(out.find("\"status\":200"), std::string::npos) << out;
  // The script prints the response with escaped strings, so a line break in the body shows up as a
  // backslash and an n.
  EXPECT_NE(out.find("POST /echo?from=node\\n"), std::string::npos) << out;
  EXPECT_NE(out.find("x-client: iroh\\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\\n\\nfrom iroh"), std::string::npos) << out;
  EXPECT_TRUE(eventually([&] {
    for (const auto& line : log.lines()) {
      // The Node client has its own endpoint id, which the test does not know, so only the two
      // ends of the line are compared.
      if (line.starts_with("[e2e] connection from ") && line.ends_with(" authenticated")) return true;
    }
    return false;
  }));

  auto rejected = run_client("not the password", "GET");
  ASSERT_TRUE(rejected.starts_with("REJECTED ")) << rejected;
  EXPECT_NE(rejected.find("auth-failed"), std::string::npos) << rejected;
  EXPECT_TRUE(eventually([&] {
    for (const auto& line : log.lines()) {
      if (line.ends_with(" rejected: invalid proof — wrong alias/password")) return true;
    }
    return false;
  }));
#endif
}
