#pragma once
// Helpers for transport tests: endpoints on loopback, stream pumps.

#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <vector>

#include "tessarel/runtime/runtime.hpp"
#include "tessarel/runtime/spawn.hpp"
#include "tessarel/transport/endpoint.hpp"

// ASSERT_* cannot return from a coroutine.
#define CO_ASSERT(cond)                           \
  do {                                            \
    if (!(cond)) {                                \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                  \
    }                                             \
  } while (false)

namespace tessarel::transport::testing {

inline crypto::SecretSeed seed_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(fill);
  return crypto::SecretSeed(std::span<const std::uint8_t, 32>(bytes));
}

inline EndpointConfig loopback_config(const char* address = "127.0.0.1") {
  EndpointConfig config;
  config.bind_addresses = {boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(address), 0)};
  return config;
}

// Deterministic content: byte i of stream `tag`.
inline std::uint8_t pattern(std::uint64_t i, std::uint8_t tag) {
  return static_cast<std::uint8_t>((i * 131 + (i >> 9) + tag * 7) & 0xff);
}

inline std::vector<std::uint8_t> pattern_bytes(std::size_t n, std::uint8_t tag) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = pattern(i, tag);
  return out;
}

// Reads to the end of the stream.
inline boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_all(RecvStream& recv) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await recv.read_some(buf);
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

inline boost::asio::awaitable<Result<void>> write_and_finish(SendStream send, std::vector<std::uint8_t> data) {
  auto r = co_await send.write_all(data);
  if (!r) co_return r;
  co_return send.finish();
}

// Echoes one stream until its end, then finishes.
inline boost::asio::awaitable<void> echo_stream(BiStream s) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await s.recv.read_some(buf);
    if (!n || *n == 0) break;
    auto w = co_await s.send.write_all(std::span(buf.data(), *n));
    if (!w) break;
  }
  (void)s.send.finish();
}

// Echoes every stream the peer opens until the connection ends.
inline boost::asio::awaitable<void> echo_connection(Connection c) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto s = co_await c.accept_bi();
    if (!s) break;
    runtime::spawn_detached(ex, echo_stream(std::move(*s)));
  }
}

// Sends `data` on a new stream and returns what came back.
inline boost::asio::awaitable<Result<std::vector<std::uint8_t>>> echo_round(Connection c, std::vector<std::uint8_t> data) {
  auto s = co_await c.open_bi();
  if (!s) co_return fail(s.error());
  auto ex = co_await boost::asio::this_coro::executor;
  auto writer = runtime::spawn(ex, write_and_finish(std::move(s->send), std::move(data)));
  auto back = co_await read_all(s->recv);
  auto w = co_await writer.join();
  if (!w) co_return fail(w.error());
  co_return back;
}

}  // namespace tessarel::transport::testing
