// The real program as a child process: command-line errors, services that
// come online on loopback and serve a client, and the Ctrl-C shutdown.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/local_server.hpp"
#include "support/service_client.hpp"
#include "support/subprocess.hpp"
#include "tessarel/runtime/runtime.hpp"

namespace tessarel::testing {
namespace {

using EnvChanges = std::map<std::string, std::optional<std::string>>;

const std::string DAEMON = TESSAREL_DAEMON_PATH;

// Loopback only, no relays, no address publication; nothing inherited that
// the test did not choose.
EnvChanges loopback_env(std::string bind_addr = "127.0.0.1:0") {
  // Port 0 in the default bind address lets the system choose a free port. An empty optional means
  // the variable is absent in the child, which differs from an empty string: the "password
  // variable absent" case relies on it to get "environment variable not found".
  return {{"TESSAREL_RELAY_URLS", ""},
          {"TESSAREL_PKARR_URL", ""},
          {"TESSAREL_BIND_ADDR", std::move(bind_addr)},
          {"TESSAREL_PASSWORD", std::nullopt},
          {"DISPLAY", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt}};
}

// A copy of the program's usage text, not a reference to its constant, so changing the wording
// there fails the first table row until this copy is changed too.
const std::string USAGE_LINES =
    "usage: tessarel-daemon --headless --service <alias>:<password>:<port> [...]\n"
    "or:    tessarel-daemon --headless --alias <alias> --password <password> [--port 1122]\n"
    "(password may also come from the TESSAREL_PASSWORD environment variable)";

struct ErrorCase {
  const char* name;
  std::vector<std::string> args;
  std::optional<std::string> password_env;
  std::string stderr_text;
};

class CommandLineError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(CommandLineError, IsOneFatalLineOnStandardErrorAndStatus1) {
  const auto& c = GetParam();
  auto env = loopback_env();
  // Replaces the entry from loopback_env, so each row decides whether the child sees a password.
  env["TESSAREL_PASSWORD"] = c.password_env;
  Subprocess child(DAEMON, c.args, env);
  EXPECT_EQ(child.wait(), 1) << c.name;
  // The whole text is compared, so an extra line fails the case as well.
  EXPECT_EQ(child.err(), c.stderr_text) << c.name;
  EXPECT_EQ(child.out(), "") << c.name;
}

// The expected texts show how an error chain prints: the context, then ": " and the cause. In the
// third row the mode word comes last and the bad service is still reported the headless way,
// because the mode is chosen from the whole line before the options are read. In the fourth row a
// valid service precedes the bad one, yet nothing starts and standard output stays empty. The byte
// FF in the last row cannot occur in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineError,
    ::testing::Values(
        ErrorCase{"mode word alone", {"--headless"}, std::nullopt, "[daemon] FATAL: " + USAGE_LINES + "\n"},
        ErrorCase{"--service without a value", {"--headless", "--service"}, std::nullopt,
                  "[daemon] FATAL: --service requires alias:password:port\n"},
        ErrorCase{"mode word after a bad service", {"--service", "a:b", "--headless"}, std::nullopt,
                  "[daemon] FATAL: --service expects <alias>:<password>:<port>\n"},
        ErrorCase{"port not a number", {"--headless", "--service", "a:b:80", "--service", "c:d:http"}, std::nullopt,
                  "[daemon] FATAL: --service port must be a number: invalid digit found in string\n"},
        ErrorCase{"password variable absent", {"--headless", "--alias", "web"}, std::nullopt,
                  "[daemon] FATAL: no --password given and TESSAREL_PASSWORD not set (the password is the access "
                  "secret; prefer the environment variable over argv): environment variable not found\n"},
        ErrorCase{"password variable not UTF-8", {"--headless", "--alias", "web"}, std::string("sec\xff" "ret"),
                  "[daemon] FATAL: no --password given and TESSAREL_PASSWORD not set (the password is the access "
                  "secret; prefer the environment variable over argv): environment variable was not valid "
                  "unicode\n"}));

class WindowPath : public ::testing::TestWithParam<std::vector<std::string>> {};

// Without a display the window cannot run: "Error: {}" and status 1, never
// the headless marker.
TEST_P(WindowPath, IsTakenWithoutTheExactModeWord) {
  Subprocess child(DAEMON, GetParam(), loopback_env());
  EXPECT_EQ(child.wait(), 1);
  // A result of 0 from rfind with position 0 means the text starts with the prefix.
  EXPECT_EQ(child.err().rfind("Error: ", 0), 0u) << child.err();
  EXPECT_EQ(child.err().find("[daemon]"), std::string::npos) << child.err();
  EXPECT_EQ(child.out(), "");
}

// The first row passes no arguments at all. The two with a valid --service show that it does not
// select headless mode by itself.
INSTANTIATE_TEST_SUITE_P(Words, WindowPath,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--service", "a:b:80"},
                                           std::vector<std::string>{"--HEADLESS", "--service", "a:b:80"},
                                           std::vector<std::string>{"--headless=1"}));

// A local web service answering every request with its target.
LocalServer make_web_server() {
  auto handler = [](const SeenRequest& req, ServerConnection& conn) -> boost::asio::awaitable<void> {
    // Echoing the target lets a test see that its own request got through the service to this
    // server and back.
    co_await conn.write(LocalServer::answer(200, "hello from " + req.target));
  };
  return LocalServer(handler);
}

Result<common::ProxyResponse> fetch(const std::string& alias, const std::string& password, std::uint16_t udp_port,
                                    const std::string& target) {
  // The client gets its own runtime for the call, and block_on turns the asynchronous fetch into a
  // plain function for the test thread.
  runtime::Runtime rt(2);
  common::ProxyRequest request;
  request.method = "GET";
  request.target = target;
  const boost::asio::ip::udp::endpoint address(boost::asio::ip::make_address_v4("127.0.0.1"), udp_port);
  return rt.block_on(fetch_via_service(alias, password, address, std::move(request)));
}

std::string body_text(const common::ProxyResponse& response) {
  return std::string(response.body.begin(), response.body.end());
}

// Every line of standard output is a whole "[daemon] " line.
void expect_whole_daemon_lines(const std::string& out) {
  // Guards the call to back(), which is undefined on an empty string. ASSERT_ leaves only this
  // helper, so the calling test goes on, but the failure still counts.
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  std::size_t start = 0;
  while (start < out.size()) {
    const auto end = out.find('\n', start);
    const std::string line = out.substr(start, end - start);
    EXPECT_EQ(line.rfind("[daemon] ", 0), 0u) << line;
    // A last piece without a newline is checked like the others and must end the loop here: npos +
    // 1 wraps to 0 and would start the scan again from the beginning.
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

void stop_with_ctrl_c(Subprocess& child) {
  // The services are started before the daemon begins to wait for SIGINT, so an "online" line does
  // not prove that the handler is in place. A signal sent too early would get the default action
  // and kill the child instead of giving status 0.
  ASSERT_TRUE(child.wait_until_catching_sigint());
  child.send_signal(SIGINT);
  EXPECT_EQ(child.wait(), 0) << child.err();
}

TEST(HeadlessRun, PasswordFromTheEnvironmentServesAClientUntilCtrlC) {
  auto web = make_web_server();
  auto env = loopback_env();
  env["TESSAREL_PASSWORD"] = "correct horse";
  Subprocess child(DAEMON, {"--headless", "--alias", "web", "--port", std::to_string(web.port())}, env);

  ASSERT_TRUE(child.wait_for_line("[daemon] [web] online — reachable from anywhere via iroh")) << child.out()
                                                                                                << child.err();
  // The bind address had port 0, so the test has to ask the running process which port it got.
  // This comes after the "online" line, and one service must hold exactly one port; the check also
  // guards ports[0] below.
  const auto ports = loopback_udp_ports(child.pid());
  ASSERT_EQ(ports.size(), 1u);
  const auto response = fetch("web", "correct horse", ports[0], "/index.html");
  ASSERT_TRUE(response) << response.error().chain();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(body_text(*response), "hello from /index.html");

  stop_with_ctrl_c(child);
  // Read after the child has exited, so the shutdown lines are included.
  const std::string out = child.out();
  const auto notice = out.find("[daemon] Ctrl-C received, shutting down\n");
  const auto shutting_down = out.find("[daemon] [web] shutting down…\n");
  ASSERT_NE(notice, std::string::npos) << out;
  ASSERT_NE(shutting_down, std::string::npos) << out;
  // The daemon prints its notice before it sends the stop signal, so the service's own line can
  // only follow it.
  EXPECT_LT(notice, shutting_down);
  expect_whole_daemon_lines(out);
  // The password reached the child through the environment and must not show up in its log.
  EXPECT_EQ(out.find("correct horse"), std::string::npos);
  EXPECT_EQ(child.err(), "");
}

std::uint16_t free_udp_port() {
  boost::asio::io_context ctx;
  // Port 0 makes the system choose. The socket closes on return, which leaves the port for the
  // child to bind.
  boost::asio::ip::udp::socket s(ctx, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  return s.local_endpoint().port();
}

// Both services read the same bind address from the environment, so only one of them can have the
// port. Which one wins depends on scheduling, and the test accepts either.
TEST(HeadlessRun, TwoServicesOnOneFixedPortOneFailsTheOtherServes) {
  auto web = make_web_server();
  const auto udp_port = free_udp_port();
  const std::string port = std::to_string(web.port());
  Subprocess child(DAEMON, {"--headless", "--service", "one:pw-one:" + port, "--service", "two:pw-two:" + port},
                   loopback_env("127.0.0.1:" + std::to_string(udp_port)));

  const std::string online_one = "[daemon] [one] online — reachable from anywhere via iroh\n";
  const std::string online_two = "[daemon] [two] online — reachable from anywhere via iroh\n";
  const std::string fatal = "[daemon] FATAL: failed to bind iroh endpoint\n";
  ASSERT_TRUE(child.wait_for_output([&](const std::string& out) {
    // The two tasks run concurrently, so the success and the failure may be logged in either
    // order; the wait ends when both are there.
    const bool online = out.find(online_one) != std::string::npos || out.find(online_two) != std::string::npos;
    return online && out.find(fatal) != std::string::npos;
  })) << child.out() << child.err();

  const std::string out = child.out();
  const bool one_online = out.find(online_one) != std::string::npos;
  const bool two_online = out.find(online_two) != std::string::npos;
  // For two bools, being unequal means that exactly one service is online. The alias and password
  // for the request follow from which one it was.
  ASSERT_NE(one_online, two_online) << out;
  const std::string alias = one_online ? "one" : "two";
  const std::string password = one_online ? "pw-one" : "pw-two";

  // The failure of the other service left this one serving.
  const auto response = fetch(alias, password, udp_port, "/after-the-failure");
  ASSERT_TRUE(response) << response.error().chain();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(body_text(*response), "hello from /after-the-failure");

  stop_with_ctrl_c(child);
  const std::string final_out = child.out();
  const auto notice = final_out.find("[daemon] Ctrl-C received, shutting down\n");
  ASSERT_NE(notice, std::string::npos) << final_out;
  // The search starts at the notice, so a shutdown line printed before it would not count.
  EXPECT_NE(final_out.find("[daemon] [" + alias + "] shutting down…\n", notice), std::string::npos) << final_out;
  // The first and the last match are at the same position only if there is just one.
  EXPECT_EQ(final_out.find(fatal), final_out.rfind(fatal)) << "one FATAL line only";
  expect_whole_daemon_lines(final_out);
  EXPECT_EQ(child.err(), "");
}

TEST(HeadlessRun, EveryServiceFailedTheRunStillWaitsForCtrlC) {
  // The test holds the port, so neither service can bind it.
  boost::asio::io_context ctx;
  // Declared before the child and kept in scope to the end, so the port stays taken for the
  // child's whole life.
  boost::asio::ip::udp::socket holder(ctx, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  const auto held = std::to_string(holder.local_endpoint().port());
  // The service ports 1 and 2 need no server behind them, since this test sends no request.
  Subprocess child(DAEMON, {"--headless", "--service", "one:a:1", "--service", "two:b:2"},
                   loopback_env("127.0.0.1:" + held));

  const std::string fatal = "[daemon] FATAL: failed to bind iroh endpoint\n";
  ASSERT_TRUE(child.wait_for_output([&](const std::string& out) {
    const auto first = out.find(fatal);
    // Searching from one past the first match finds a second FATAL line, not the same one again,
    // so the wait lasts until both services have failed.
    return first != std::string::npos && out.find(fatal, first + 1) != std::string::npos;
  })) << child.out() << child.err();

  // Also checks that the exit status is 0 here: failed services do not change the outcome of a run
  // that ends by Ctrl-C.
  stop_with_ctrl_c(child);
  const std::string out = child.out();
  EXPECT_NE(out.find("[daemon] Ctrl-C received, shutting down\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("online"), std::string::npos) << out;
  expect_whole_daemon_lines(out);
  EXPECT_EQ(child.err(), "");
}

}  // namespace
}  // namespace tessarel::testing
