// The service host's costs: small GETs at 1 and 64 concurrent streams over
// one connection, and a 64 MiB answer, each against the same requests sent
// straight to the local HTTP server in the same run; and the memory of idle
// authenticated connections. Prints figures and ratios.
//
//   serve_bench
//   serve_bench --idle-clients <id-hex> <addr> <alias> <password> <count>   (used internally)

#include <malloc.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tessarel/testing/child_process.hpp"
#include "serve/options.hpp"
#include "serve/service.hpp"
#include "support/local_server.hpp"
#include "tessarel/common/frame.hpp"
#include "tessarel/common/identity.hpp"
#include "tessarel/common/proof.hpp"
#include "tessarel/http/client.hpp"
#include "tessarel/runtime/runtime.hpp"
#include "tessarel/runtime/spawn.hpp"

namespace tessarel::bench {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using udp = asio::ip::udp;

// The service key is derived from this alias and password, so the service, the clients' proofs and
// the id dialled in run() agree just as long as they share the pair.
constexpr const char* kAlias = "bench";
constexpr const char* kPassword = "bench password";
// Both bulk bodies are built with this size and timed_bulk checks answers against it, so a short
// answer is not taken for a fast one.
constexpr std::size_t kBulk = 64 * 1024 * 1024;
constexpr int kSmallRequests = 4000;
constexpr int kIdle = 200;

// Port 0 lets the system choose a free port, so several endpoints can be bound side by side in one
// process.
transport::EndpointConfig loopback() {
  transport::EndpointConfig c;
  c.bind_addresses = {udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  return c;
}

// Heap bytes in use (glibc), KiB: unlike RSS, not hidden by reuse of freed memory.
double heap_kib() {
  // uordblks counts bytes in use inside the malloc arenas and hblkhd the blocks mapped separately
  // with mmap. Large buffers can land in either, so the sum is needed.
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / 1024.0;
}

// The kernel gives VmRSS in kB. stod skips the blanks after the label and stops before the unit,
// so "VmRSS:   5120 kB" gives 5120. If the line is missing the result is 0.
double rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6));
  }
  return 0;
}

// Answers /bulk with the large body and other targets with a short text. The bulk body is static,
// so it is built at the first request and then reused; header and body are written separately to
// avoid copying 64 MiB into one string.
asio::awaitable<void> local_routes(const testing::SeenRequest& r, testing::ServerConnection& c) {
  if (r.target == "/bulk") {
    static const std::string body(kBulk, 'b');
    co_await c.write("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n");
    co_await c.write(body);
  } else {
    co_await c.write(testing::LocalServer::answer(200, "small answer", "content-type: text/plain\r\n"));
  }
}

// The client's half of authentication on a stream of its own: send Hello, read the Challenge, sign
// its nonce together with own_id, send the proof and end the stream. Both callers pass the id of
// the endpoint that dialled. Success means that the proof was sent, not that the service accepted
// it, which is why run() counts log lines before it measures idle connections.
asio::awaitable<Result<void>> prove(transport::Connection conn, crypto::Bytes32 own_id) {
  auto hs = co_await conn.open_bi();
  if (!hs) co_return fail(hs.error());
  auto w = co_await common::write_frame(hs->send, common::Hello{});
  if (!w) co_return w;
  auto challenge = co_await common::read_frame<common::Challenge>(hs->recv);
  if (!challenge) co_return fail(challenge.error());
  // The same derivation gives service_id in run(), so the client signs with the key whose public
  // half is the service's id.
  auto key = common::derive_endpoint_key(kAlias, kPassword);
  auto sig = crypto::ed25519_sign(key.seed(), common::proof_message(challenge->nonce, own_id));
  const common::AuthProof proof{{sig.begin(), sig.end()}};
  w = co_await common::write_frame(hs->send, proof);
  if (!w) co_return w;
  co_return hs->send.finish();
}

// One request over the service; the answer body's size.
asio::awaitable<Result<std::size_t>> via_service(transport::Connection conn, std::string target) {
  // A request takes one stream of the shared connection, so concurrent calls on copies of the same
  // handle do not mix their frames.
  auto s = co_await conn.open_bi();
  if (!s) co_return fail(s.error());
  common::ProxyRequest req{"GET", std::move(target), {{"accept", "*/*"}}, {}};
  auto w = co_await common::write_frame(s->send, req);
  if (!w) co_return fail(w.error());
  (void)s->send.finish();
  // The answer comes as a single frame with the body inside it, so a 64 MiB answer is held in
  // memory whole before its size is returned.
  auto answer = co_await common::read_frame<common::ProxyResponse>(s->recv);
  if (!answer) co_return fail(answer.error());
  // Another status becomes an error, so that a quick refusal is not counted as a served request.
  if (answer->status != 200) co_return fail("status " + std::to_string(answer->status));
  co_return answer->body.size();
}

// The same request straight to the local server.
asio::awaitable<Result<std::size_t>> direct(std::shared_ptr<http::Client> client, std::uint16_t port,
                                            std::string target) {
  // The target and the accept header match those in via_service, so both paths put the same
  // question to the local server. The body is read chunk by chunk and just its length is kept.
  http::Request req;
  req.method = "GET";
  req.url = *http::parse_url("http://127.0.0.1:" + std::to_string(port) + target);
  req.headers = {{"accept", "*/*"}};
  auto answer = co_await client->send(std::move(req));
  if (!answer) co_return fail(answer.error());
  std::size_t n = 0;
  for (;;) {
    auto chunk = co_await answer->next_chunk();
    if (!chunk) co_return fail(chunk.error());
    // An empty chunk marks the end of the body.
    if (chunk->empty()) break;
    n += chunk->size();
  }
  co_return n;
}

// Bare transport baseline: every stream gets back what it sent, or 64 MiB
// for a stream that sent the single byte 'B'.
asio::awaitable<void> bare_stream(transport::BiStream s) {
  // The input is collected up to its end before the reply starts, which gives the baseline the
  // same request-then-answer shape as the service path.
  std::vector<std::uint8_t> in;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await s.recv.read_some(buf);
    if (!n) co_return;
    if (*n == 0) break;
    in.insert(in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  // Both the length and the value are tested, so a longer request that happens to start with 'B'
  // is still echoed.
  if (in.size() == 1 && in[0] == 'B') {
    // Static, so the 64 MiB are filled once and later bulk streams reuse them.
    static const std::vector<std::uint8_t> bulk(kBulk, 'b');
    (void)co_await s.send.write_all(bulk);
  } else {
    (void)co_await s.send.write_all(in);
  }
  (void)s.send.finish();
}

// Accepts connections until accept gives nothing. The handshake is awaited inside the loop, so
// connections are set up one after another; that is enough here, since run() dials this endpoint
// once. A failed handshake just moves on to the next connection.
asio::awaitable<void> bare_server(transport::Endpoint ep) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto incoming = co_await ep.accept();
    if (!incoming) co_return;
    auto conn = co_await incoming->handshake();
    if (!conn) continue;
    // The lambda captures nothing and takes the connection as a parameter. A coroutine copies its
    // parameters into its own frame but not its captures, and this lambda object is gone at the
    // end of the loop pass while the detached coroutine still runs.
    auto serve_streams = [](transport::Connection c) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      for (;;) {
        auto s = co_await c.accept_bi();
        if (!s) co_return;
        runtime::spawn_detached(ex, bare_stream(std::move(*s)));
      }
    };
    runtime::spawn_detached(ex, serve_streams(std::move(*conn)));
  }
}

// Sends the bytes, ends the stream and counts the reply. The buffer is taken by value so that it
// lives in the coroutine frame for as long as the write needs it.
asio::awaitable<Result<std::size_t>> bare_exchange(transport::Connection conn, std::vector<std::uint8_t> out) {
  auto s = co_await conn.open_bi();
  if (!s) co_return fail(s.error());
  auto w = co_await s->send.write_all(out);
  if (!w) co_return fail(w.error());
  (void)s->send.finish();
  std::size_t n = 0;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto got = co_await s->recv.read_some(buf);
    if (!got) co_return fail(got.error());
    if (*got == 0) break;
    n += *got;
  }
  co_return n;
}

// Shared by the workers of one run, which may finish requests on different runtime threads, so
// they write under the mutex. small_gets reads it without the lock, but after joining the workers.
// If several workers fail, the last error written is the one kept.
struct Latencies {
  std::mutex mutex;
  std::vector<double> us;
  std::string error;
};

// Runs op count times back to back with one request in flight, so the number of workers is the
// number of concurrent streams. The first failure ends this worker; the others carry on. op is
// held by value, which keeps the handles it captured alive across the awaits.
template <class Op>
asio::awaitable<void> worker(Op op, int count, std::shared_ptr<Latencies> out) {
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    auto r = co_await op();
    // The time is taken before the lock, so waiting for other workers is not counted as latency.
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    // The lock is released at the end of the loop pass, before the next co_await. Holding it
    // across a suspension could block other workers and might unlock on a different thread.
    std::lock_guard lock(out->mutex);
    if (!r) {
      out->error = r.error().chain();
      co_return;
    }
    out->us.push_back(us);
  }
}

struct SmallFigures {
  double per_second = 0, p50 = 0, p90 = 0, p99 = 0;
  std::string error;
};

// Starts the workers, waits for them and turns their samples into a rate and percentiles. make_op
// is called once per worker, which gives each its own operation.
template <class MakeOp>
SmallFigures small_gets(runtime::Runtime& rt, int concurrency, MakeOp make_op) {
  auto lat = std::make_shared<Latencies>();
  std::vector<runtime::JoinHandle<void>> workers;
  const auto t0 = Clock::now();
  for (int w = 0; w < concurrency; ++w) {
    // Integer division drops the remainder: 4000 / 64 is 62 per worker, 3968 requests in total.
    // The rate below divides the number of recorded samples, so it stays right.
    workers.push_back(runtime::spawn(rt.executor(), worker(make_op(), kSmallRequests / concurrency, lat)));
  }
  for (auto& w : workers) rt.block_on(w.join());
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  SmallFigures f;
  f.error = lat->error;
  // With an error or no samples the figures stay at 0, and pct is not reached; on an empty list
  // its size - 1 would wrap around.
  if (!f.error.empty() || lat->us.empty()) return f;
  std::sort(lat->us.begin(), lat->us.end());
  // Takes the sample at the truncated position in the sorted list, without interpolation. With
  // 4000 samples p99 is 0.99 * 3999 = 3959.01, so index 3959.
  auto pct = [&](double p) { return lat->us[static_cast<std::size_t>(p * static_cast<double>(lat->us.size() - 1))]; };
  f.per_second = static_cast<double>(lat->us.size()) / seconds;
  f.p50 = pct(0.50);
  f.p90 = pct(0.90);
  f.p99 = pct(0.99);
  return f;
}

void print_small(const char* name, const SmallFigures& f) {
  if (!f.error.empty()) {
    std::printf("  %-22s error: %s\n", name, f.error.c_str());
    return;
  }
  std::printf("  %-22s %9.0f req/s   p50 %7.0f us   p90 %7.0f us   p99 %7.0f us\n", name, f.per_second, f.p50, f.p90,
              f.p99);
}

// The child side of the idle measurement. It opens and proves the connections one by one, then
// reports READY, or FAILED with the reason, as a single line on standard output that the parent
// waits for.
int idle_clients(const std::string& id_hex, const std::string& addr, int count) {
  runtime::Runtime rt(2);
  auto ep = rt.block_on(transport::Endpoint::bind(rt.executor(), crypto::SecretSeed(crypto::random32()),
                                                  std::string(serve::SERVICE_ALPN), loopback()));
  if (!ep) return 1;
  transport::RemoteAddress to;
  // Two hex digits make one byte, "a3" giving 163, so id_hex must hold at least 64 digits.
  for (std::size_t i = 0; i < 32; ++i) to.id[i] = static_cast<std::uint8_t>(std::stoi(id_hex.substr(2 * i, 2), nullptr, 16));
  const auto colon = addr.rfind(':');
  to.direct = {udp::endpoint(asio::ip::make_address(addr.substr(0, colon)),
                             static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1))))};
  std::vector<transport::Connection> conns;
  for (int i = 0; i < count; ++i) {
    auto c = rt.block_on(ep->connect(to, std::string(serve::SERVICE_ALPN)));
    if (!c) {
      std::cout << "FAILED " << c.error().chain() << std::endl;
      return 1;
    }
    auto p = rt.block_on(prove(*c, ep->id()));
    if (!p) {
      std::cout << "FAILED " << p.error().chain() << std::endl;
      return 1;
    }
    // The handles are kept in conns so that the connections stay open while the parent measures.
    conns.push_back(std::move(*c));
  }
  // endl flushes. Output to a pipe is buffered, and without the flush the parent would wait for a
  // line still held here.
  std::cout << "READY" << std::endl;
  // This loop does not end by itself; the process lasts until it is ended from outside.
  for (;;) std::this_thread::sleep_for(1s);
}

int run() {
  runtime::Runtime rt(4);
  testing::LocalServer server(local_routes);
  // The log and on_bound callbacks write the next three variables under this mutex, because the
  // service runs on the runtime's threads and not on this one.
  std::mutex mutex;
  std::vector<udp::endpoint> addresses;
  std::size_t authenticated = 0;
  std::string last_line;
  auto log = serve::make_log_sink([&](std::string line) {
    std::lock_guard lock(mutex);
    // The count rests on the exact end of the service's log line. If that wording changes, the
    // idle part below sees no clients and waits out its limit. The test must also come before the
    // line is moved away.
    if (line.ends_with(" authenticated")) ++authenticated;
    last_line = std::move(line);
  });
  serve::ServiceConfig config{kAlias, kPassword, std::string(serve::LOCAL_SERVICE_HOST), server.port()};
  serve::ServiceOptions options;
  options.endpoint_config = loopback();
  options.on_bound = [&](std::vector<udp::endpoint> a) {
    std::lock_guard lock(mutex);
    addresses = std::move(a);
  };
  runtime::StopSender stop;
  auto status = std::make_shared<serve::ServiceShared>();
  auto service = runtime::spawn(rt.executor(), serve::run_service(config, stop.subscribe(), log, status, options));
  // Polls for at most 1000 * 5 ms = 5 seconds. The addresses used for dialling further down come
  // from on_bound, so nothing may connect before the service is up.
  for (int i = 0; i < 1000 && status->snapshot() != serve::ServiceState::online(); ++i) std::this_thread::sleep_for(5ms);
  if (status->snapshot() != serve::ServiceState::online()) {
    std::printf("service did not come online: %s\n", last_line.c_str());
    return 1;
  }
  // The id is the public half of the key derived from alias and password, so the client can work
  // it out without asking the service.
  const auto service_id = common::derive_endpoint_key(kAlias, kPassword).public_key().bytes();

  auto client_ep = rt.block_on(transport::Endpoint::bind(rt.executor(), crypto::SecretSeed(crypto::random32()),
                                                         std::string(serve::SERVICE_ALPN), loopback()));
  if (!client_ep) return 1;
  transport::RemoteAddress to;
  to.id = service_id;
  {
    std::lock_guard lock(mutex);
    to.direct = addresses;
  }
  auto conn = rt.block_on(client_ep->connect(to, std::string(serve::SERVICE_ALPN)));
  if (!conn || !rt.block_on(prove(*conn, client_ep->id()))) {
    std::printf("could not connect and authenticate\n");
    return 1;
  }
  // The bare transport on the same kind of connection, for comparison.
  auto bare_ep = rt.block_on(transport::Endpoint::bind(rt.executor(), crypto::SecretSeed(crypto::random32()),
                                                       std::string(serve::SERVICE_ALPN), loopback()));
  if (!bare_ep) return 1;
  runtime::spawn_detached(rt.executor(), bare_server(*bare_ep));
  // The same client endpoint dials the bare server and the service, so both connections share the
  // client side.
  auto bare_conn = rt.block_on(client_ep->connect(
      transport::RemoteAddress{bare_ep->id(), bare_ep->bound_addresses(), std::nullopt}, std::string(serve::SERVICE_ALPN)));
  if (!bare_conn) return 1;
  const transport::Connection bc = *bare_conn;
  // The very frame that via_service writes for /small, so the bare echo carries the same request
  // bytes.
  const auto small_frame = *common::encode_frame(common::ProxyRequest{"GET", "/small", {{"accept", "*/*"}}, {}});
  // Two levels: small_gets calls the outer lambda once per worker, and the worker calls the inner
  // one per request. Captures are copies, so a worker does not depend on this function's locals.
  // The next two follow the same pattern.
  auto bare_small = [bc, small_frame] {
    return [bc, small_frame] { return bare_exchange(bc, small_frame); };
  };
  auto direct_client = *http::Client::create(rt.executor());
  const std::uint16_t port = server.port();
  transport::Connection c = *conn;
  auto service_small = [c] {
    return [c] { return via_service(c, "/small"); };
  };
  auto direct_small = [direct_client, port] {
    return [direct_client, port] { return direct(direct_client, port, "/small"); };
  };

  std::printf("\nService host benchmark (loopback; 4 runtime threads; %d small GETs per run)\n\n", kSmallRequests);
  // Warm both paths (connections, pools) first.
  small_gets(rt, 64, service_small);
  small_gets(rt, 64, direct_small);
  small_gets(rt, 64, bare_small);
  for (int concurrency : {1, 64}) {
    std::printf("small GETs, %d concurrent stream%s over one connection:\n", concurrency, concurrency == 1 ? "" : "s");
    const auto via = small_gets(rt, concurrency, service_small);
    const auto dir = small_gets(rt, concurrency, direct_small);
    const auto bare = small_gets(rt, concurrency, bare_small);
    print_small("through the service", via);
    print_small("straight to local", dir);
    print_small("bare transport echo", bare);
    if (via.error.empty() && dir.error.empty()) {
      // A failed run leaves its rate at 0, so the ratio is printed just when both runs succeeded.
      std::printf("  rate ratio service/direct: %.2f%s\n\n", via.per_second / dir.per_second,
                  concurrency == 64 ? " (target >= 0.50)" : "");
    }
  }

  // Runs the transfer three times, one after another, and keeps the fastest, which lessens the
  // effect of first-use costs and other load. 67,108,864 bytes in 0.1 s give 671.1 MB/s. A failure
  // or a wrong size returns -1, which the check before the ratio filters out.
  auto timed_bulk = [&](auto op) {
    double best = 0;
    for (int i = 0; i < 3; ++i) {
      const auto t0 = Clock::now();
      auto n = rt.block_on(op());
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      if (!n || *n != kBulk) return -1.0;
      best = std::max(best, static_cast<double>(kBulk) / s / 1e6);
    }
    return best;
  };
  const double bulk_via = timed_bulk([&] { return via_service(c, "/bulk"); });
  const double bulk_direct = timed_bulk([&] { return direct(direct_client, port, "/bulk"); });
  const double bulk_bare = timed_bulk([&] { return bare_exchange(bc, std::vector<std::uint8_t>{'B'}); });
  std::printf("64 MiB answer (best of 3):\n  through the service   %8.1f MB/s\n  straight to local     %8.1f MB/s\n"
              "  bare transport        %8.1f MB/s\n",
              bulk_via, bulk_direct, bulk_bare);
  if (bulk_via > 0 && bulk_direct > 0) {
    std::printf("  throughput ratio service/direct: %.2f (target >= 0.33)\n", bulk_via / bulk_direct);
  }

  // Idle authenticated connections: the clients live in a child process, so
  // this process's growth is the service side alone.
  std::this_thread::sleep_for(500ms);
  // Both baselines are read after the bulk runs, so memory those left behind is already in them
  // and does not count towards the idle clients.
  const double before = rss_kib();
  const double heap_before = heap_kib();
  // Connections authenticated so far, such as the one used above, are in the counter already and
  // are subtracted below.
  std::size_t authenticated_before = 0;
  std::string addr;
  {
    std::lock_guard lock(mutex);
    authenticated_before = authenticated;
    for (const auto& a : addresses) {
      if (a.address().is_v4()) addr = a.address().to_string() + ":" + std::to_string(a.port());
    }
  }
  {
    // /proc/self/exe starts this same binary again. With the program name that makes seven
    // arguments, the number main() tests for.
    std::vector<std::string> argv = {"/proc/self/exe", "--idle-clients", crypto::to_hex(service_id), addr, kAlias,
                                     kPassword, std::to_string(kIdle)};
    // The child belongs to this block, so its handle is gone before the service is stopped below.
    tessarel::testing::ChildProcess clients(argv, {});
    auto ready = clients.read_line(120s);
    if (!ready || *ready != "READY") {
      std::printf("\nidle clients failed: %s\n", ready ? ready->c_str() : "no answer");
    } else {
      std::size_t seen = 0;
      // READY says that the proofs were sent; the service may still be checking them. This waits
      // up to 5 seconds for the log to show them accepted, and goes on with the number reached if
      // some are missing.
      for (int i = 0; i < 1000; ++i) {
        {
          std::lock_guard lock(mutex);
          seen = authenticated - authenticated_before;
        }
        if (seen >= static_cast<std::size_t>(kIdle)) break;
        std::this_thread::sleep_for(5ms);
      }
      // A pause for handshake work to settle before memory is read.
      std::this_thread::sleep_for(1s);
      const double after = rss_kib();
      const double heap_after = heap_kib();
      // The growth is divided by the connections actually seen, with 1 in place of 0: 4000 KiB
      // over 200 connections is 20.0 KiB.
      std::printf("\n%zu idle authenticated connections: heap +%.0f KiB, %.1f KiB per connection (target < 256 KiB);"
                  " RSS +%.0f KiB\n",
                  seen, heap_after - heap_before, (heap_after - heap_before) / static_cast<double>(seen ? seen : 1),
                  after - before);
    }
  }

  // The stop signal must go out before the join, which waits for run_service to return. Its result
  // then decides the exit code.
  stop.send(true);
  auto result = rt.block_on(service.join());
  rt.block_on(client_ep->close());
  rt.block_on(bare_ep->close());
  return result ? 0 : 1;
}

}  // namespace
}  // namespace tessarel::bench

int main(int argc, char** argv) {
  // The count includes the program name, and the number of clients is the last argument.
  if (argc == 7 && std::string(argv[1]) == "--idle-clients") {
    return tessarel::bench::idle_clients(argv[2], argv[3], std::stoi(argv[6]));
  }
  return tessarel::bench::run();
}
