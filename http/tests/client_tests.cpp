/*
 * Runs the client against scripted servers on the loopback address and checks both ends of each
 * exchange. A test gives LocalServer a handler that writes the raw answer, sends requests through
 * run, and then looks at the collected answer and at what the server recorded. Connection counts
 * on the server and the client's idle count show whether a connection was reused or dropped. The
 * handlers decide when to stop keeping a connection alive, which is how the failure cases are
 * produced.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/local_server.hpp"
#include "tessarel/http/client.hpp"
#include "tessarel/runtime/race.hpp"
#include "tessarel/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
using tessarel::Result;
using tessarel::http::Client;
using tessarel::http::Request;
using tessarel::http::Response;
using tessarel::testing::LocalServer;
using tessarel::testing::SeenRequest;
using tessarel::testing::ServerConnection;

// An answer read to its end. chunks counts the non-empty pieces next_chunk delivered, which shows
// whether a body was streamed or came in one go.
struct Collected {
  std::uint16_t status = 0;
  tessarel::http::Headers headers;
  std::string body;
  std::size_t chunks = 0;
};

// The target is joined on before parsing, so it goes through the same encoding as any other URL.
// The result is dereferenced unchecked, so the target must leave the URL valid.
Request make_request(std::string method, std::uint16_t port, std::string target) {
  Request r;
  r.method = std::move(method);
  r.url = *tessarel::http::parse_url("http://127.0.0.1:" + std::to_string(port) + target);
  return r;
}

// Reads until the empty span, which is also what lets the connection return to the pool; the reuse
// tests depend on this. Client and request are taken by value, so the coroutine owns what it uses
// while it is suspended.
asio::awaitable<Result<Collected>> exchange(std::shared_ptr<Client> client, Request request) {
  auto response = co_await client->send(std::move(request));
  if (!response) co_return tessarel::fail(response.error());
  Collected out;
  out.status = response->status();
  out.headers = response->headers();
  for (;;) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) co_return tessarel::fail(chunk.error());
    if (chunk->empty()) break;
    ++out.chunks;
    out.body.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
  }
  co_return out;
}

class ClientTest : public ::testing::Test {
protected:
  // Declared before client so that it is destroyed after it: pooled sockets must be gone before
  // the runtime whose executor they use.
  tessarel::runtime::Runtime rt{4};
  std::shared_ptr<Client> client = *Client::create(rt.executor());

  Result<Collected> run(Request request) { return rt.block_on(exchange(client, std::move(request))); }
};

}  // namespace

TEST_F(ClientTest, SendsHeadersInOrderAndReadsTheAnswer) {
  // The repeated names are placed apart and in mixed case on purpose, to show that the client
  // lower-cases them and moves each repeat up to its first occurrence.
  LocalServer server([](const SeenRequest&, ServerConnection& c) -> asio::awaitable<void> {
    co_await c.write(LocalServer::answer(201, "hello", "Z-First: 1\r\nSet-Cookie: a=1\r\nX-Dup: one\r\n"
                                                       "A-Middle: m\r\nSet-Cookie: b=2\r\nx-dup: two\r\n"));
  });
  auto request = make_request("GET", server.port(), "/p?q=1#frag");
  request.headers = {{"x-b", "1"}, {"x-a", "2"}, {"x-b", "3"}};
  auto got = run(std::move(request));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->body, "hello");
  const tessarel::http::Headers expected = {{"content-length", "5"}, {"z-first", "1"}, {"set-cookie", "a=1"},
                                            {"set-cookie", "b=2"},   {"x-dup", "one"},  {"x-dup", "two"},
                                            {"a-middle", "m"}};
  EXPECT_EQ(got->headers, expected);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The fragment stays with the client; only path and query reach the server.
  EXPECT_EQ(seen[0].target, "/p?q=1");
  EXPECT_EQ(seen[0].version, "HTTP/1.1");
  ASSERT_NE(seen[0].header("host"), nullptr);
  EXPECT_EQ(*seen[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen[0].header("content-length"), nullptr);
  std::vector<std::pair<std::string, std::string>> custom;
  // The client adds lines of its own, such as host and accept, so only the x- names are compared.
  // Both x-b entries must arrive, with x-a still between them.
  for (const auto& h : seen[0].headers) {
    if (h.first.starts_with("x-")) custom.push_back(h);
  }
  const std::vector<std::pair<std::string, std::string>> sent = {{"x-b", "1"}, {"x-a", "2"}, {"x-b", "3"}};
  EXPECT_EQ(custom, sent);
}

TEST_F(ClientTest, BodiesAndContentLength) {
  LocalServer server([](const SeenRequest& r, ServerConnection& c) -> asio::awaitable<void> {
    co_await c.write(LocalServer::answer(200, "got:" + r.body));
  });
  auto post = make_request("POST", server.port(), "/");
  // A body that is present but empty must be announced with length 0, unlike the GET in the test
  // above, which has no body and sends no content-length.
  post.body.emplace();
  auto got = run(std::move(post));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "got:");
  auto get = make_request("GET", server.port(), "/");
  get.body = std::vector<std::uint8_t>{'a', 'b'};
  got = run(std::move(get));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "got:ab");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_NE(seen[0].header("content-length"), nullptr);
  EXPECT_EQ(*seen[0].header("content-length"), "0");
  EXPECT_EQ(*seen[1].header("content-length"), "2");
}

TEST_F(ClientTest, RedirectsComeBackUnfollowed) {
  LocalServer server([](const SeenRequest&, ServerConnection& c) -> asio::awaitable<void> {
    co_await c.write(LocalServer::answer(302, "", "Location: /target\r\n"));
  });
  auto got = run(make_request("GET", server.port(), "/redirect"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 302);
  // The extra header comes after content-length in the answer, so location is the last entry.
  EXPECT_EQ(got->headers.back(), (std::pair<std::string, std::string>{"location", "/target"}));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ClientTest, NothingListeningIsASendingError) {
  const auto port = tessarel::testing::unused_port();
  auto got = run(make_request("GET", port, "/x y#f"));
  ASSERT_FALSE(got);
  // The message shows the URL as serialised: the space is encoded and the fragment left out.
  EXPECT_EQ(got.error().message(), "error sending request for url (http://127.0.0.1:" + std::to_string(port) + "/x%20y)");
}

TEST_F(ClientTest, LargeAndChunkedBodiesArriveInPieces) {
  LocalServer server([](const SeenRequest& r, ServerConnection& c) -> asio::awaitable<void> {
    if (r.target == "/big") {
      // Larger than the 8 MB at which Beast stops a response body by default, so this also checks
      // that the client lifts that limit.
      co_await c.write(LocalServer::answer(200, std::string(10 * 1024 * 1024 + 7, 'b')));
    } else {
      co_await c.write("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n");
      for (int i = 0; i < 5; ++i) {
        co_await c.write("3\r\nab" + std::to_string(i) + "\r\n");
        co_await c.sleep(std::chrono::milliseconds(5));
      }
      // The trailer belongs to the message. If it were left unread on the connection, the next
      // answer could not be parsed from there.
      co_await c.write("0\r\nx-trailer: t\r\n\r\n");
    }
  });
  auto big = run(make_request("GET", server.port(), "/big"));
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->body.size(), 10u * 1024 * 1024 + 7);
  // A piece holds at most 65536 bytes and the body has 10485767, so at least 161 pieces are
  // needed.
  EXPECT_GT(big->chunks, 100u);
  auto chunked = run(make_request("GET", server.port(), "/chunked"));
  ASSERT_TRUE(chunked) << chunked.error().message();
  EXPECT_EQ(chunked->body, "ab0ab1ab2ab3ab4");
  EXPECT_EQ(server.connections_accepted(), 1u);  // reused after a complete chunked body
}

TEST_F(ClientTest, BodyCutShortIsADecodingError) {
  LocalServer server([](const SeenRequest&, ServerConnection& c) -> asio::awaitable<void> {
    // Promises 100 bytes and sends 9. The header is complete, so send succeeds and the error comes
    // from next_chunk.
    co_await c.write("HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\nonly this");
    c.keep_alive = false;
  });
  auto got = run(make_request("GET", server.port(), "/"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "error decoding response body");
  // The failed read dropped the connection, so nothing may be left in the pool.
  EXPECT_EQ(client->idle_connections(), 0u);
}

TEST_F(ClientTest, ReusesConnectionsAndRetriesAStaleOne) {
  // The server closes after every answer without saying so: the pooled
  // connection is dead when the next request takes it.
  LocalServer server([](const SeenRequest&, ServerConnection& c) -> asio::awaitable<void> {
    co_await c.write(LocalServer::answer(200, "ok"));
    c.keep_alive = false;
  });
  for (int i = 0; i < 3; ++i) {
    auto got = run(make_request("POST", server.port(), "/"));
    ASSERT_TRUE(got) << i << ": " << got.error().message();
    EXPECT_EQ(got->body, "ok");
  }
  // The first request connects, and the next two each find a dead connection and open a new one,
  // which makes three. Three recorded requests also show that no POST was handled twice.
  EXPECT_EQ(server.connections_accepted(), 3u);
  EXPECT_EQ(server.requests().size(), 3u);

  // This server leaves the connection open, so one connection carries all three requests.
  LocalServer keep([](const SeenRequest&, ServerConnection& c) -> asio::awaitable<void> {
    co_await c.write(LocalServer::answer(200, "ok"));
  });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(make_request("GET", keep.port(), "/")));
  EXPECT_EQ(keep.connections_accepted(), 1u);
}

TEST_F(ClientTest, ConnectionCloseAnswerIsNotPooled) {
  LocalServer server([](const SeenRequest&, ServerConnection& c) -> asio::awaitable<void> {
    // Here the answer announces the close, so the client can drop the connection at once and need
    // not find it dead later.
    co_await c.write(LocalServer::answer(200, "ok", "connection: close\r\n"));
    c.keep_alive = false;
  });
  ASSERT_TRUE(run(make_request("GET", server.port(), "/")));
  EXPECT_EQ(client->idle_connections(), 0u);
}

TEST_F(ClientTest, CancelledExchangeIsNotPooled) {
  LocalServer server([](const SeenRequest& r, ServerConnection& c) -> asio::awaitable<void> {
    if (r.target == "/slow") {
      // Header and half the body arrive at once and the rest after 300 ms, so the 20 ms timeout
      // strikes while next_chunk is waiting. Were the connection pooled, the late "cd" would be
      // read as the start of the next answer.
      co_await c.write("HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\nab");
      co_await c.sleep(std::chrono::milliseconds(300));
      co_await c.write("cd");
    } else {
      co_await c.write(LocalServer::answer(200, "fast"));
    }
  });
  auto slow = rt.block_on(tessarel::runtime::with_timeout(exchange(client, make_request("GET", server.port(), "/slow")),
                                                          std::chrono::milliseconds(20)));
  EXPECT_FALSE(slow.has_value());
  EXPECT_EQ(client->idle_connections(), 0u);
  auto fast = run(make_request("GET", server.port(), "/fast"));
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "fast");
  // The second request had to open its own connection, as the cancelled one was not reused.
  EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST_F(ClientTest, HeadAndInterimAnswers) {
  LocalServer server([](const SeenRequest& r, ServerConnection& c) -> asio::awaitable<void> {
    if (r.method == "HEAD") {
      // The length describes a body that a HEAD answer never carries. A client that waited for
      // those 5 bytes would hang here.
      co_await c.write("HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n");
    } else {
      // Both answers are written together, so the final one may already be in the client's buffer
      // when the interim one has been parsed; it must not be lost when the parser is replaced.
      co_await c.write("HTTP/1.1 100 Continue\r\n\r\n" + LocalServer::answer(200, "after"));
    }
  });
  auto head = run(make_request("HEAD", server.port(), "/"));
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->body, "");
  auto get = run(make_request("GET", server.port(), "/"));
  ASSERT_TRUE(get) << get.error().message();
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "after");
  // The HEAD answer was complete without a body, so its connection was pooled and then served the
  // GET.
  EXPECT_EQ(server.connections_accepted(), 1u);
}
