/*
 * Drives one proxied HTTP exchange per stream: request bytes go into an in-memory pipe,
 * handle_stream forwards them to a server on a local port, and the answer frame is read back from
 * a second pipe. Most tests use answer(), which runs serve(), serve_bytes() and read_answer() in
 * turn; tests of broken or stalled input call serve_bytes() directly, and the log test runs
 * stream_task instead. The fixture's limits are handed over at each call, so a test changes them
 * before the exchange they should govern.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "memory_stream.hpp"
#include "serve/forward.hpp"
#include "support/local_server.hpp"
#include "tessarel/common/frame.hpp"
#include "tessarel/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tessarel::common::Header;
using tessarel::serve::ProxyRequest;
using tessarel::serve::ProxyResponse;
using tessarel::testing::LocalServer;
using tessarel::testing::Pipe;
using tessarel::testing::SeenRequest;
using tessarel::testing::ServerConnection;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

ProxyRequest get(std::string target) {
  ProxyRequest r;
  r.method = "GET";
  r.target = std::move(target);
  return r;
}

struct Served {
  // Starts out as a failure, so a Served that was not filled in cannot pass for a decoded answer.
  tessarel::Result<ProxyResponse> answer = tessarel::fail("not read");
  // Set when the read after the frame succeeds with zero bytes; a surplus byte or a failed read
  // leaves it false.
  bool ended_after_answer = false;
  // What handle_stream itself returned, kept apart from whether its answer could be decoded.
  tessarel::Result<void> result;
};

class ForwardTest : public ::testing::Test {
protected:
  tessarel::runtime::Runtime rt{4};
  // Built on the executor of rt, so rt has to be declared first; members are destroyed in reverse
  // order, which releases this pointer before the runtime.
  std::shared_ptr<tessarel::http::Client> client = *tessarel::http::Client::create(rt.executor());
  tessarel::serve::StreamLimits limits;

  tessarel::serve::ServiceConfig config(std::uint16_t port) {
    tessarel::serve::ServiceConfig c;
    c.alias = "svc";
    c.port = port;
    return c;
  }

  // Takes the reader by reference, so the caller must keep the pipe alive until the coroutine
  // ends; serve_bytes does so by blocking on it.
  static asio::awaitable<Served> read_answer(tessarel::ByteReader& answers, tessarel::Result<void> result) {
    Served out;
    out.result = std::move(result);
    out.answer = co_await tessarel::common::read_frame<ProxyResponse>(answers);
    // Needs room for at least one byte: with an empty buffer, a pipe that still holds data would
    // also report 0 and look ended.
    std::uint8_t extra[1];
    auto more = co_await answers.read_some(extra);
    out.ended_after_answer = more && *more == 0;
    co_return out;
  }

  // Runs handle_stream over in-memory halves fed with `request_bytes`.
  Served serve_bytes(std::uint16_t port, std::vector<std::uint8_t> request_bytes, bool end_request = true) {
    // The pipe has no size limit, so the whole request can be queued before handle_stream starts
    // and the whole answer can be read after it returns. Without end_request the writer stays
    // alive in this local, which keeps the request stream open for the full call.
    Pipe requests, answers;
    requests.writer->push(request_bytes);
    if (end_request) requests.writer->end();
    // With a single permit, taken here, the count is 0 during the exchange, and 1 afterwards shows
    // that handle_stream gave it up.
    auto sem = tessarel::runtime::Semaphore::create(1);
    auto permit = *sem->try_acquire();
    auto result = rt.block_on(tessarel::serve::handle_stream(std::move(answers.writer), std::move(requests.reader),
                                                             client, config(port), std::move(permit), limits));
    EXPECT_EQ(sem->available(), 1u);  // the permit is back
    return rt.block_on(read_answer(*answers.reader, std::move(result)));
  }

  Served serve(std::uint16_t port, const ProxyRequest& request) {
    return serve_bytes(port, *tessarel::common::encode_frame(request));
  }

  // Uses EXPECT because ASSERT cannot leave a function that returns a value. A failed decode
  // yields a default ProxyResponse, so the calling test goes on to its own checks instead of
  // dereferencing an error.
  ProxyResponse answer(std::uint16_t port, const ProxyRequest& request) {
    auto s = serve(port, request);
    EXPECT_TRUE(s.result);
    EXPECT_TRUE(s.ended_after_answer);
    EXPECT_TRUE(s.answer) << s.answer.error().message();
    return s.answer ? *s.answer : ProxyResponse{};
  }

  // Compares the complete header list, so an additional header fails the check as well as a
  // missing one.
  static void expect_text(const ProxyResponse& r, std::uint16_t status, std::string_view body) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(text(r.body), body);
    EXPECT_EQ(r.headers, (std::vector<Header>{{"content-type", "text/plain; charset=utf-8"}}));
  }
};

// Answers every request with what it saw: method, target and headers.
LocalServer echo_server() {
  return LocalServer([](const SeenRequest& r, ServerConnection& c) -> asio::awaitable<void> {
    // The request line comes first and ends in a newline, which lets a test cut it off with
    // find('\n'); an empty line separates the headers from the echoed body.
    std::string body = r.method + " " + r.target + "\n";
    for (const auto& [n, v] : r.headers) body += n + ": " + v + "\n";
    body += "\n" + r.body;
    co_await c.write(LocalServer::answer(200, body, "x-seen: yes\r\n"));
  });
}

}  // namespace

TEST_F(ForwardTest, ForwardsAGetAndFinishesTheStream) {
  auto server = echo_server();
  // The space is escaped to %20, the "./" segment is folded away, the query stays and the fragment
  // is not sent, which leaves "/a%20b/c?q=1".
  auto r = answer(server.port(), get("/a b/./c?q=1#frag"));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(text(r.body).starts_with("GET /a%20b/c?q=1\n")) << text(r.body);
  EXPECT_EQ(r.headers, (std::vector<Header>{{"x-seen", "yes"}}));  // content-length is hop-by-hop
}

TEST_F(ForwardTest, TargetAndMethodChecks) {
  auto server = echo_server();
  struct Case {
    std::string method, target;
    std::uint16_t status;
    std::string expected;  // the error text, or the request line the server saw
  };
  // A target without a leading slash is refused, even a full URL, and then the method is checked.
  // The accepted rows show that the method keeps its case, and that a double slash or an @ in the
  // target stays part of the path and does not redirect the request to another host.
  const std::vector<Case> cases = {
      {"GET", "", 400, "invalid request target"},
      {"GET", "index.html", 400, "invalid request target"},
      {"GET", "*", 400, "invalid request target"},
      {"GET", "http://127.0.0.1/x", 400, "invalid request target"},
      {"", "/", 400, "unsupported method: "},
      {"GE T", "/", 400, "unsupported method: GE T"},
      {"", "", 400, "invalid request target"},  // the target is checked first
      {"GET", "/", 200, "GET /"},
      {"get", "/", 200, "get /"},
      {"M-SEARCH", "//evil.example/x", 200, "M-SEARCH //evil.example/x"},
      {"GET", "/user@evil.example:80/x", 200, "GET /user@evil.example:80/x"},
  };
  for (const auto& c : cases) {
    ProxyRequest req;
    req.method = c.method;
    req.target = c.target;
    auto r = answer(server.port(), req);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.status == 400) {
      expect_text(r, 400, c.expected);
    } else {
      auto body = text(r.body);
      EXPECT_EQ(body.substr(0, body.find('\n')), c.expected);
      EXPECT_EQ(server.requests().back().header("host") != nullptr, true);
    }
  }
  // Four rows expect 200, so a count of four shows that the refused requests were answered without
  // contacting the server.
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(ForwardTest, BodiesByMethod) {
  auto server = echo_server();
  struct Case {
    std::string method, body;
    const char* content_length;  // nullptr: no body stated
  };
  // An empty body is stated as length 0 for POST, PUT and PATCH in capitals, while "post" states
  // none, so the method comparison depends on case. A body with content gets its length whatever
  // the method here: "xy" gives 2 for GET and "abc" gives 3 for "post".
  const std::vector<Case> cases = {
      {"POST", "", "0"}, {"PUT", "", "0"},      {"PATCH", "", "0"},    {"GET", "", nullptr},
      {"GET", "xy", "2"}, {"get", "", nullptr}, {"post", "", nullptr}, {"DELETE", "", nullptr},
      {"post", "abc", "3"},
  };
  for (const auto& c : cases) {
    ProxyRequest req = get("/b");
    req.method = c.method;
    req.body = bytes(c.body);
    auto r = answer(server.port(), req);
    EXPECT_EQ(r.status, 200) << c.method;
    // Has to be a named copy, because cl below points into it.
    auto seen = server.requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body);
    auto* cl = seen.header("content-length");
    if (c.content_length) {
      // Must end the test on null, since the next line dereferences the pointer.
      ASSERT_NE(cl, nullptr) << c.method;
      EXPECT_EQ(*cl, c.content_length);
    } else {
      EXPECT_EQ(cl, nullptr) << c.method;
    }
  }
}

TEST_F(ForwardTest, RequestHeaderFiltering) {
  auto server = echo_server();
  ProxyRequest req = get("/h");
  // Dropped are the hop-by-hop names in any case, the name containing a space and the value
  // containing a newline. Trailers and proxy-connection resemble hop-by-hop names but pass, and so
  // does the non-ASCII value.
  req.headers = {{"Host", "evil"},       {"CONTENT-LENGTH", "99"}, {"te", "trailers"},   {"Connection", "close"},
                 {"Keep-Alive", "1"},    {"Trailers", "t"},        {"proxy-connection", "p"}, {"bad name", "x"},
                 {"X-Line", "a\nb"},     {"X-High", "\xC3\xBC"},   {"X-Dup", "1"},        {"Upgrade", "h2c"},
                 {"X-Dup", "2"},         {"Transfer-Encoding", "chunked"}, {"Proxy-Authorization", "s"}};
  auto r = answer(server.port(), req);
  ASSERT_EQ(r.status, 200);
  auto seen = server.requests().back();
  std::vector<std::pair<std::string, std::string>> forwarded;
  for (const auto& h : seen.headers) {
    // The request carries no accept and its own host is dropped, so whatever arrives under these
    // two names was added while forwarding.
    if (h.first != "host" && h.first != "accept") forwarded.push_back(h);
  }
  // Names arrive in lower case, and the two x-dup values stay separate and in order although
  // Upgrade stood between them.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"trailers", "t"}, {"proxy-connection", "p"}, {"x-high", "\xC3\xBC"}, {"x-dup", "1"}, {"x-dup", "2"}};
  EXPECT_EQ(forwarded, expected);
  // The "evil" host has been replaced by the address actually dialled.
  EXPECT_EQ(*seen.header("host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(ForwardTest, AnswerHeaderFilteringAndRedirects) {
  LocalServer server([](const SeenRequest& r, ServerConnection& c) -> asio::awaitable<void> {
    if (r.target == "/redirect") {
      co_await c.write(LocalServer::answer(302, "", "Location: /elsewhere\r\n"));
    } else {
      // Written out by hand to get chunked framing and hop-by-hop headers into the answer; the
      // single chunk of 4 bytes decodes to "body".
      co_await c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n"
                       "X-High: a\xC3\xBC\r\nSet-Cookie: a=1\r\nX-Tab: a\tb\r\nSet-Cookie: b=2\r\nKeep-Alive: 5\r\n"
                       "Upgrade: x\r\nTrailer: t\r\n\r\n4\r\nbody\r\n0\r\n\r\n");
    }
  });
  auto r = answer(server.port(), get("/h"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(text(r.body), "body");
  // The non-ASCII value turns into an empty one while its name is kept, unlike in requests, where
  // such bytes pass. A tab is preserved. Repeated names are gathered at their first position, so
  // the second set-cookie moves ahead of x-tab, which the server sent before it.
  EXPECT_EQ(r.headers, (std::vector<Header>{{"x-high", ""}, {"set-cookie", "a=1"}, {"set-cookie", "b=2"},
                                            {"x-tab", "a\tb"}}));
  auto redirect = answer(server.port(), get("/redirect"));
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.headers, (std::vector<Header>{{"location", "/elsewhere"}}));
  EXPECT_EQ(server.requests().size(), 2u);  // not followed
}

TEST_F(ForwardTest, NothingListeningIs502) {
  const auto port = tessarel::testing::unused_port();
  auto r = answer(port, get("/x?y#z"));
  // The URL in the message keeps the query but has lost the fragment "#z".
  expect_text(r, 502,
              "local service unreachable: error sending request for url (http://127.0.0.1:" + std::to_string(port) +
                  "/x?y)");
}

TEST_F(ForwardTest, ExchangeLimitBeforeAndDuringTheBody) {
  LocalServer server([](const SeenRequest& r, ServerConnection& c) -> asio::awaitable<void> {
    if (r.target == "/slow-head") {
      co_await c.sleep(2000ms);
      co_await c.write(LocalServer::answer(200, "late"));
    } else {
      // Promises ten bytes and sends three, so the head is complete and the limit runs out while
      // the body is being read.
      co_await c.write("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc");
      co_await c.sleep(2000ms);
      co_await c.write("defghij");
    }
  });
  // One limit spans head and body, and is far below the server's 2000 ms pause. The phase in which
  // it expires picks the message: before the head the service counts as unreachable, after it the
  // body read has failed.
  limits.local_request_timeout = 150ms;
  auto head = answer(server.port(), get("/slow-head"));
  expect_text(head, 502,
              "local service unreachable: error sending request for url (http://127.0.0.1:" +
                  std::to_string(server.port()) + "/slow-head)");
  auto body = answer(server.port(), get("/slow-body"));
  expect_text(body, 502, "failed reading local response: error decoding response body");
}

TEST_F(ForwardTest, BodyCutByTheServerIs502) {
  LocalServer server([](const SeenRequest&, ServerConnection& c) -> asio::awaitable<void> {
    // Three of the ten announced bytes arrive before the connection ends, and the text is the same
    // as for a timeout inside the body.
    co_await c.write("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc");
    c.keep_alive = false;
  });
  expect_text(answer(server.port(), get("/")), 502, "failed reading local response: error decoding response body");
}

TEST_F(ForwardTest, AnswerSizeCap) {
  LocalServer server([](const SeenRequest& r, ServerConnection& c) -> asio::awaitable<void> {
    // The target carries the size to send: "/100001" becomes 100001 bytes.
    const std::size_t n = std::stoul(r.target.substr(1));
    co_await c.write(LocalServer::answer(200, std::string(n, 'z')));
  });
  // The cap is inclusive: 100000 bytes pass, and one more yields a 413 in place of a shortened
  // body.
  limits.max_answer_body = 100'000;
  auto exact = answer(server.port(), get("/100000"));
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.body.size(), 100'000u);
  expect_text(answer(server.port(), get("/100001")), 413, "local service response too large");
  expect_text(answer(server.port(), get("/3000000")), 413, "local service response too large");
}

TEST_F(ForwardTest, ReadStageAnswers) {
  // No server is needed, as these requests fail before forwarding; one that was forwarded by
  // mistake would show up as a 502.
  const auto port = tessarel::testing::unused_port();
  // Nothing at all, then the end of the stream.
  auto empty = serve_bytes(port, {});
  ASSERT_TRUE(empty.answer);
  expect_text(*empty.answer, 400, "bad request: early eof");
  EXPECT_TRUE(empty.ended_after_answer);
  // A prefix one above the frame limit.
  auto big = serve_bytes(port, {0x01, 0x00, 0x00, 0x10, 'x'});
  ASSERT_TRUE(big.answer);
  // The prefix is little-endian, so 01 00 00 10 reads as 0x10000001, which is 268435457. The
  // announced length alone is enough for the refusal, although a single byte follows.
  expect_text(*big.answer, 400, "bad request: incoming frame exceeds maximum body size (268435457 bytes)");
  // A method that is not UTF-8.
  std::vector<std::uint8_t> bad_utf8 = {0x05, 0, 0, 0, 0x01, 0xFF, 0x01, '/', 0x00};
  // The prefix announces five bytes and five follow, so the frame is complete and the failure
  // comes from decoding: 0xFF cannot occur in UTF-8.
  auto undecodable = serve_bytes(port, bad_utf8);
  ASSERT_TRUE(undecodable.answer);
  expect_text(*undecodable.answer, 400, "bad request: Tried to parse invalid utf-8");
  // Nothing sent and the stream left open: the read deadline.
  limits.request_read_timeout = 50ms;
  // Passing false keeps the writer open, so no end of stream can cut the wait short as in the
  // empty case, and the 50 ms deadline decides.
  auto silent = serve_bytes(port, {}, false);
  ASSERT_TRUE(silent.answer);
  expect_text(*silent.answer, 408, "request timeout");
  EXPECT_TRUE(silent.ended_after_answer);
}

TEST_F(ForwardTest, StreamTaskLogsOnlyAFailedForwardedAnswer) {
  auto server = echo_server();
  std::mutex mutex;
  std::vector<std::string> lines;
  // The sink may be called on a runtime thread, hence the mutex around lines here and in the final
  // checks.
  auto log = tessarel::serve::make_log_sink([&](std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  });
  auto run = [&](std::vector<std::uint8_t> request_bytes) {
    Pipe requests, answers;
    requests.writer->push(request_bytes);
    requests.writer->end();
    // Releasing the reader sets reader_gone in the pipe, so writing the answer fails with
    // "connection lost".
    answers.reader.reset();  // the client is gone
    auto sem = tessarel::runtime::Semaphore::create(1);
    rt.block_on(tessarel::serve::stream_task(std::move(answers.writer), std::move(requests.reader),
                                             config(server.port()), client, *sem->try_acquire(), "svc", log, limits));
    // The permit has to come back even when the answer could not be delivered.
    EXPECT_EQ(sem->available(), 1u);
  };
  run({});  // 400 that cannot be written: no line
  // This request does reach the server, and the failed write of its answer accounts for the one
  // line expected below.
  run(*tessarel::common::encode_frame(get("/")));
  std::lock_guard lock(mutex);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[svc] stream error: ")) << lines[0];
}

TEST(ForwardHelpers, HopByHopAndTextResponse) {
  using tessarel::serve::is_hop_by_hop;
  // Matching ignores case, and Host and content-length count as hop-by-hop here too.
  for (auto name : {"connection", "Keep-Alive", "PROXY-AUTHENTICATE", "proxy-authorization", "TE", "trailer",
                    "transfer-encoding", "upgrade", "Host", "content-length"}) {
    EXPECT_TRUE(is_hop_by_hop(name)) << name;
  }
  // Near misses: the whole name must match, so a plural, a surrounding space, an extra letter or a
  // missing one is enough to fail.
  for (auto name : {"trailers", "proxy-connection", " host", "host ", "hostx", "", "content-lengt"}) {
    EXPECT_FALSE(is_hop_by_hop(name)) << name;
  }
  // The three escaped bytes are one UTF-8 dash and must reach the body unchanged.
  auto r = tessarel::serve::text_response(413, "too large \xE2\x80\x94 ok");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(text(r.body), "too large \xE2\x80\x94 ok");
  EXPECT_EQ(r.headers, (std::vector<Header>{{"content-type", "text/plain; charset=utf-8"}}));
}

TEST(ShippedLimits, AreTheProtocolValues) {
  // Default-constructed on purpose, so the checks cover the values a caller gets without setting
  // anything.
  const tessarel::serve::ConnectionLimits connection;
  EXPECT_EQ(connection.hello_timeout, std::chrono::seconds(30));
  EXPECT_EQ(connection.max_streams, 64u);
  EXPECT_EQ(connection.stream.request_read_timeout, std::chrono::seconds(30));
  EXPECT_EQ(connection.stream.local_request_timeout, std::chrono::seconds(30));
  // Compared with the constant and not a number, so the answer cap and the frame limit have to
  // change together.
  EXPECT_EQ(connection.stream.max_answer_body, tessarel::common::MAX_FRAME_BODY);
  EXPECT_EQ(tessarel::serve::ONLINE_TIMEOUT, std::chrono::seconds(20));
  EXPECT_EQ(tessarel::serve::SERVICE_ALPN, "iroh-tessarel/2");
}
