/*
 * Runs an io_context on one background thread, where an accept loop starts a separate coroutine
 * for each connection. That coroutine reads a head, then a body sized by content-length, records
 * the request, awaits the handler, and repeats until a read fails or the handler clears
 * keep_alive. Since the coroutines share that one thread, they need no strand among themselves.
 * The test's thread looks in from outside, so the counters are atomic and the recorded requests
 * sit behind a mutex.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests, on plain asio sockets so a
// handler controls every byte it answers with (slow bodies, odd headers,
// keep-alive or not). It runs on a thread of its own.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessarel::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct SeenRequest {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
  std::string raw_head;

  // The first value of a header (name compared without case), or nothing.
  const std::string* header(std::string_view name) const {
    // The pointer returned leads into this request's own headers, so it lasts only as long as they
    // stay unchanged.
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size()) {
        bool same = true;
        for (std::size_t i = 0; i < n.size(); ++i) {
          // The casts matter because std::tolower is undefined for negative values, which a plain
          // char above 0x7F may have.
          if (std::tolower(static_cast<unsigned char>(n[i])) != std::tolower(static_cast<unsigned char>(name[i]))) {
            same = false;
            break;
          }
        }
        if (same) return &v;
      }
    }
    return nullptr;
  }
};

// One accepted connection, as a handler sees it.
class ServerConnection {
public:
  explicit ServerConnection(tcp::socket s) : socket(std::move(s)) {}
  // Takes data by value so that the bytes live in the coroutine frame until the write completes. A
  // failed write gives false instead of throwing.
  asio::awaitable<bool> write(std::string data) {
    boost::system::error_code ec;
    co_await asio::async_write(socket, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  // Suspends only this connection's coroutine; the server thread goes on serving the others
  // meanwhile.
  asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(socket.get_executor(), d);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  tcp::socket socket;
  bool keep_alive = true;  // a handler sets false to close after its answer
};

class LocalServer {
public:
  using Handler = std::function<asio::awaitable<void>(const SeenRequest&, ServerConnection&)>;

  explicit LocalServer(Handler handler)
      : handler_(std::move(handler)), acceptor_(context_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    // Port 0 lets the system pick a free port. It is read back before the thread starts, so port()
    // needs no lock.
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(context_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  ~LocalServer() {
    // Stopping makes run() return even with connections still open, but a handler step already
    // running finishes first. The join must come before the members it uses are destroyed.
    context_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  std::size_t connections_accepted() const { return accepted_.load(); }
  std::size_t requests_served() const { return served_.load(); }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // A plain answer with a content-length.
  static std::string answer(int status, std::string body, std::string extra_headers = {}) {
    // Status 200 with body "ok" gives a status line, "content-length: 2", a blank line and "ok".
    // Each line in extra_headers must bring its own "\r\n", because the next one added here ends
    // the head.
    return "HTTP/1.1 " + std::to_string(status) + " X\r\ncontent-length: " + std::to_string(body.size()) + "\r\n" +
           extra_headers + "\r\n" + body;
  }

private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ++accepted_;
      // The coroutine's copy of the shared_ptr keeps the connection alive, so the socket closes at
      // the latest when serve() ends.
      asio::co_spawn(context_, serve(std::make_shared<ServerConnection>(std::move(s))), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<ServerConnection> conn) {
    std::string buffer;
    for (;;) {
      boost::system::error_code ec;
      // The read may fetch more than the head. n counts only up to and including the blank line;
      // what follows stays in buffer as the start of the body or of the next request.
      std::size_t n = co_await asio::async_read_until(conn->socket, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      SeenRequest req;
      req.raw_head = buffer.substr(0, n);
      buffer.erase(0, n);
      parse_head(req);
      std::size_t length = 0;
      if (const auto* cl = req.header("content-length")) length = std::stoul(*cl);
      if (buffer.size() < length) {
        std::size_t have = buffer.size();
        // With a length of 10 and 4 bytes already here, the buffer grows to 10 and exactly 6 more
        // are read in at offset 4.
        buffer.resize(length);
        co_await asio::async_read(conn->socket, asio::buffer(buffer.data() + have, length - have),
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
      req.body = buffer.substr(0, length);
      buffer.erase(0, length);
      {
        // Recorded before the handler runs, so a client that has its answer will find its request
        // in requests(). The lock is released before the co_await below.
        std::lock_guard lock(mutex_);
        seen_.push_back(req);
      }
      co_await handler_(req, *conn);
      // Counted only after the handler returns, so a client can hold the full answer shortly
      // before the count rises.
      ++served_;
      if (!conn->keep_alive) {
        conn->socket.shutdown(tcp::socket::shutdown_both, ec);
        conn->socket.close(ec);
        co_return;
      }
    }
  }

  static void parse_head(SeenRequest& req) {
    std::string_view head = req.raw_head;
    auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    auto sp1 = line.find(' ');
    // Searching from the right keeps spaces inside the target: "GET /a b HTTP/1.1" gives the
    // target "/a b".
    auto sp2 = line.rfind(' ');
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    req.version = std::string(line.substr(sp2 + 1));
    head.remove_prefix(line_end + 2);
    while (!head.empty()) {
      auto end = head.find("\r\n");
      std::string_view field = head.substr(0, end);
      head.remove_prefix(end + 2);
      if (field.empty()) break;
      auto colon = field.find(':');
      std::string_view value = field.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      req.headers.emplace_back(std::string(field.substr(0, colon)), std::string(value));
    }
  }

  // Declared before context_ and so destroyed after it: handler coroutines still suspended are
  // destroyed with the context while the callable they came from exists.
  Handler handler_;
  asio::io_context context_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> served_{0};
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

// A port on 127.0.0.1 with nothing listening (bound, then released).
inline std::uint16_t unused_port() {
  asio::io_context ctx;
  tcp::acceptor a(ctx, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace tessarel::testing
