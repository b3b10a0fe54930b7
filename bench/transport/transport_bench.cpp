// Transport benchmark: bulk throughput and small-message round trips for
// ours-to-ours, iroh-to-ours and iroh-to-iroh, beside TLS 1.3 over TCP, and
// resident memory with 1,000 idle connections. Prints figures and ratios.
//
//   transport_bench                run everything
//   transport_bench --ours         only TLS over TCP and ours-to-ours
//   transport_bench --idle-clients <id-hex> <addr> <count>   (used internally)
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "tessarel/testing/child_process.hpp"
#include "config_parse.hpp"
#include "tessarel/runtime/race.hpp"
#include "tessarel/runtime/runtime.hpp"
#include "tessarel/runtime/spawn.hpp"
#include "tessarel/transport/endpoint.hpp"
#include "tls_tcp.hpp"

namespace tessarel::bench {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using transport::BiStream;
using transport::Connection;
using transport::Endpoint;
using transport::EndpointConfig;
using transport::RemoteAddress;

constexpr const char* kAlpn = "iroh-tessarel/2";
// The same ping size as in the TLS run, so the two round trip figures can be compared.
constexpr std::size_t kPing = 64;
constexpr std::size_t kChunk = 64 * 1024;

// A fixed fill byte gives an endpoint the same identity on each run. Endpoints that talk to each
// other use different values: 1 and 2 for the main pair, 3 and 77 for the idle test.
crypto::SecretSeed seed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b;
  b.fill(fill);
  return crypto::SecretSeed(std::span<const std::uint8_t, 32>(b));
}

EndpointConfig loopback() {
  EndpointConfig c;
  c.bind_addresses = {boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
  return c;
}

std::string address_text(const Endpoint& ep) {
  std::ostringstream out;
  out << ep.bound_addresses().front();
  return out.str();
}

// The kernel reports kB, so dividing by 1024 gives MiB. The result is 0 if the line is missing.
double rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// ---- the benchmark service: 'B' sinks and answers "done", 'E' echoes.

awaitable<void> serve_stream(BiStream s) {
  std::vector<std::uint8_t> buf(kChunk);
  // The first byte of a stream picks the mode. It is read through a one-byte span, so payload that
  // arrives with it stays in the stream for the loop below.
  std::uint8_t mode = 0;
  auto first = co_await s.recv.read_some(std::span(&mode, 1));
  if (!first || *first == 0) co_return;
  for (;;) {
    auto n = co_await s.recv.read_some(buf);
    if (!n || *n == 0) break;
    // In another mode the data is read and dropped.
    if (mode == 'E') {
      if (!co_await s.send.write_all(std::span(buf.data(), *n))) break;
    }
  }
  // The answer waits for the end of the input, so a client that times up to "done" has measured
  // delivery and not just sending.
  if (mode == 'B') {
    const std::uint8_t done[] = {'d', 'o', 'n', 'e'};
    co_await s.send.write_all(done);
  }
  (void)s.send.finish();
}

// The handshake runs in this connection's own coroutine, so a slow one does not hold up the accept
// loop in serve(). Streams are spawned separately for the same reason.
awaitable<void> serve_connection(transport::Incoming incoming) {
  auto c = co_await incoming.handshake();
  if (!c) co_return;
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto s = co_await c->accept_bi();
    if (!s) break;
    runtime::spawn_detached(ex, serve_stream(std::move(*s)));
  }
}

// The endpoint is taken by value, so the detached coroutine has its own handle and does not refer
// to the caller's variable.
awaitable<void> serve(Endpoint ep) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto incoming = co_await ep.accept();
    if (!incoming) break;
    runtime::spawn_detached(ex, serve_connection(std::move(*incoming)));
  }
}

struct Figures {
  double bulk_mb_per_s = 0;
  double round_trip_us = 0;
  std::string error;
};

// Fills the span, shrinking it as data arrives: if 40 of 64 bytes come first, the next read asks
// for 24. A stream that ends sooner is an error. The stream is held by reference and must outlive
// the call.
awaitable<Result<void>> read_exactly(transport::RecvStream& r, std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = co_await r.read_some(buf);
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return fail("early end");
    buf = buf.subspan(*n);
  }
  co_return Result<void>{};
}

// Runs the bulk part and then the pings over one connection, on two streams, so the figures do not
// disturb each other. The data and ping pattern match run_tls_tcp, which makes the two comparable.
awaitable<Figures> ours_client(Endpoint client, RemoteAddress to, std::size_t bulk_bytes, int pings) {
  Figures f;
  auto c = co_await client.connect(to, kAlpn);
  if (!c) {
    f.error = c.error().chain();
    co_return f;
  }
  auto bulk = co_await c->open_bi();
  std::vector<std::uint8_t> block(kChunk, 7);
  const auto t0 = std::chrono::steady_clock::now();
  const std::uint8_t mode_b[] = {'B'};
  co_await bulk->send.write_all(mode_b);
  // Goes up in whole chunks, so bulk_bytes should be a multiple of kChunk; 256 MiB is 4096 writes.
  for (std::size_t sent = 0; sent < bulk_bytes; sent += kChunk) {
    auto w = co_await bulk->send.write_all(block);
    if (!w) {
      f.error = w.error().chain();
      co_return f;
    }
  }
  (void)bulk->send.finish();
  std::uint8_t done[4];
  // The server answers after reading to the end of the stream, so finish() above has to come
  // before this wait.
  co_await read_exactly(bulk->recv, done);
  const auto t1 = std::chrono::steady_clock::now();
  f.bulk_mb_per_s = static_cast<double>(bulk_bytes) / 1e6 / std::chrono::duration<double>(t1 - t0).count();

  auto echo = co_await c->open_bi();
  const std::uint8_t mode_e[] = {'E'};
  co_await echo->send.write_all(mode_e);
  // One ping goes round before the clock starts, which leaves opening the stream and the mode byte
  // out of the average.
  std::vector<std::uint8_t> msg(kPing, 1);
  co_await echo->send.write_all(msg);
  co_await read_exactly(echo->recv, msg);
  const auto p0 = std::chrono::steady_clock::now();
  for (int i = 0; i < pings; ++i) {
    co_await echo->send.write_all(msg);
    co_await read_exactly(echo->recv, msg);
  }
  const auto p1 = std::chrono::steady_clock::now();
  f.round_trip_us = std::chrono::duration<double, std::micro>(p1 - p0).count() / pings;
  (void)echo->send.finish();
  c->close(0, "done");
  co_return f;
}

// When TESSAREL_NODE is defined, the node program and the script path come before the given
// arguments. The path is made at compile time by joining two adjacent string literals.
std::vector<std::string> node_args(std::vector<std::string> args) {
  std::vector<std::string> argv;
#ifdef TESSAREL_NODE
  argv = {TESSAREL_NODE, TESSAREL_BENCH_SCRIPTS "/iroh_bench.mjs"};
#endif
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Built by literal joining too, so TESSAREL_NODE_TOOLS must be defined as a string literal.
const std::vector<std::string> kNodeEnv = {"TESSAREL_NODE_TOOLS=" TESSAREL_NODE_TOOLS};

// Runs the iroh client as a child process and takes its figures from its BULK and RTT lines. They
// are used unconverted, so the script must report MB/s and microseconds. If one does not arrive in
// time, the child's other output goes into the error.
Figures iroh_client(const std::string& id_hex, const std::string& addr, std::size_t bulk_bytes, int pings) {
  Figures f;
  tessarel::testing::ChildProcess client(
      node_args({"client", id_hex, addr, std::to_string(bulk_bytes), std::to_string(pings)}), kNodeEnv);
  auto bulk = client.expect("BULK", 300s);
  auto rtt = client.expect("RTT", 120s);
  if (!bulk || !rtt) {
    f.error = "iroh client failed: " + client.skipped();
    return f;
  }
  f.bulk_mb_per_s = std::stod(*bulk);
  f.round_trip_us = std::stod(*rtt);
  return f;
}

// The child side of the idle test: opens count connections to the parent one by one and reports
// READY or FAILED on standard output.
int idle_clients(const std::string& id_hex, const std::string& addr, int count) {
  runtime::Runtime rt(2);
  auto ep = rt.block_on(Endpoint::bind(rt.executor(), seed(77), kAlpn, loopback()));
  if (!ep) return 1;
  auto target = transport::detail::parse_socket_address(addr);
  transport::PublicKey id{};
  for (std::size_t i = 0; i < 32; ++i) id[i] = static_cast<std::uint8_t>(std::stoi(id_hex.substr(2 * i, 2), nullptr, 16));
  std::vector<Connection> conns;
  // The vector keeps the handles, and so the connections, alive while the parent measures.
  for (int i = 0; i < count; ++i) {
    auto c = rt.block_on(ep->connect(RemoteAddress{id, {*target}, std::nullopt}, kAlpn));
    if (!c) {
      std::cout << "FAILED " << c.error().chain() << std::endl;
      return 1;
    }
    conns.push_back(std::move(*c));
  }
  // endl flushes the line at once; left in the pipe's buffer it would keep the parent waiting.
  std::cout << "READY" << std::endl;
  // Stay until the parent is done (it kills us).
  for (;;) std::this_thread::sleep_for(1s);
}

void print(const char* name, const Figures& f) {
  if (!f.error.empty()) {
    std::printf("%-28s error: %s\n", name, f.error.c_str());
    return;
  }
  std::printf("%-28s bulk %8.1f MB/s   round trip %8.1f us\n", name, f.bulk_mb_per_s, f.round_trip_us);
}

int run_all(bool ours_only) {
  // The iroh runs are smaller than ours. The figures are per second and per ping, so they can
  // still be set side by side.
  constexpr std::size_t kBulk = 256 * 1024 * 1024;
  constexpr std::size_t kIrohBulk = 64 * 1024 * 1024;
  constexpr int kPings = 2000;
  constexpr int kIrohPings = 1000;
  constexpr int kIdle = 1000;
  runtime::Runtime rt(4);

  auto server = rt.block_on(Endpoint::bind(rt.executor(), seed(1), kAlpn, loopback()));
  auto client = rt.block_on(Endpoint::bind(rt.executor(), seed(2), kAlpn, loopback()));
  if (!server || !client) {
    std::printf("bind failed\n");
    return 1;
  }
  runtime::spawn_detached(rt.executor(), serve(*server));
  const RemoteAddress to{server->id(), server->bound_addresses(), std::nullopt};

  // The runs follow one another, so they do not compete for the processor. TLS and ours get the
  // same byte and ping counts.
  const auto tls = run_tls_tcp(kBulk, kPings);
  const Figures tls_f{tls.bulk_mb_per_s, tls.round_trip_us, tls.error};
  const auto ours = rt.block_on(ours_client(*client, to, kBulk, kPings));

  // These texts stay in place when TESSAREL_NODE is not defined, and a non-empty error also keeps
  // the ratios below from being printed.
  Figures iroh_ours{0, 0, "node not found"};
  Figures iroh_iroh{0, 0, "node not found"};
#ifdef TESSAREL_NODE
  if (!ours_only) iroh_ours = iroh_client(crypto::to_hex(server->id()), address_text(*server), kIrohBulk, kIrohPings);
  {
    // The server process has to outlive the client run, so both sit in this block. Its ID and
    // READY lines supply the id and address to dial.
    tessarel::testing::ChildProcess iroh_server(node_args({"server"}), kNodeEnv);
    auto id = iroh_server.expect("ID", 30s);
    auto addr = iroh_server.expect("READY", 30s);
    if (ours_only) iroh_iroh.error = "skipped";
    else if (id && addr) iroh_iroh = iroh_client(*id, *addr, kIrohBulk, kIrohPings);
    else iroh_iroh.error = "iroh server did not start";
  }
#endif

  std::printf("\nTransport benchmark (loopback; 4 runtime threads)\n\n");
  print(("TLS 1.3 over TCP (" + tls.cipher + ")").c_str(), tls_f);
  print("ours -> ours", ours);
  print("iroh -> ours", iroh_ours);
  print("iroh -> iroh", iroh_iroh);
  // A failed run has zero or partial figures, so a ratio needs both sides free of errors.
  if (ours.error.empty() && tls.error.empty()) {
    std::printf("\nours-to-ours bulk / TLS-over-TCP bulk: %.0f%% (target >= 40%%)\n",
                100.0 * ours.bulk_mb_per_s / tls.bulk_mb_per_s);
  }
  if (iroh_ours.error.empty() && iroh_iroh.error.empty()) {
    std::printf("iroh-to-ours bulk / iroh-to-iroh bulk: %.2f (target >= 1)\n",
                iroh_ours.bulk_mb_per_s / iroh_iroh.bulk_mb_per_s);
    std::printf("iroh-to-ours round trip / iroh-to-iroh round trip: %.2f (lower is better)\n",
                iroh_ours.round_trip_us / iroh_iroh.round_trip_us);
  }
  // The first pair is shut down before the idle test, so its connections are not part of that
  // measurement.
  rt.block_on(client->close());
  rt.block_on(server->close());
  if (ours_only) return 0;

  // Idle connections: a fresh server endpoint here, the clients in a child
  // process, so this RSS holds the server side only.
  auto idle = rt.block_on(Endpoint::bind(rt.executor(), seed(3), kAlpn, loopback()));
  if (!idle) return 1;
  runtime::spawn_detached(rt.executor(), serve(*idle));
  // A short pause lets the closing work settle before the baseline is read.
  std::this_thread::sleep_for(200ms);
  const double before = rss_mib();
  {
    std::vector<std::string> argv = {"/proc/self/exe", "--idle-clients", crypto::to_hex(idle->id()),
                                     address_text(*idle), std::to_string(kIdle)};
    // The same binary is started again; with the program name it gets five arguments, as main()
    // expects.
    tessarel::testing::ChildProcess clients(argv, {});
    auto ready = clients.expect("READY", 120s);
    if (!ready) {
      std::printf("idle clients failed: %s\n", clients.skipped().c_str());
    } else {
      // Gives the last handshakes time to settle before memory is read.
      std::this_thread::sleep_for(2s);
      const double after = rss_mib();
      // The growth is spread over the connections: from 25 to 45 MiB is 20 * 1024 / 1000 = 20.5
      // KiB for one.
      std::printf("\n%d idle connections: RSS %.1f MiB (%.1f MiB before, %.1f KiB per connection; target < 100 MiB)\n",
                  kIdle, after, before, (after - before) * 1024.0 / kIdle);
    }
  }
  rt.block_on(idle->close());
  return 0;
}

}  // namespace
}  // namespace tessarel::bench

int main(int argc, char** argv) {
  // The count includes the program name: mode, id, address and number of clients follow it.
  if (argc == 5 && std::string(argv[1]) == "--idle-clients") {
    return tessarel::bench::idle_clients(argv[2], argv[3], std::stoi(argv[4]));
  }
  // --ours: only TLS over TCP and ours-to-ours (for profiling).
  return tessarel::bench::run_all(argc == 2 && std::string(argv[1]) == "--ours");
}
