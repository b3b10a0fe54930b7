// Through the local test relay: round trip (one small stream each) and bulk
// echo throughput, our endpoint dialling a real iroh endpoint, beside an iroh
// endpoint dialling the same one. Prints figures and ratios.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "relay_fixture.hpp"
#include "tessarel/runtime/race.hpp"
#include "tessarel/runtime/runtime.hpp"
#include "tessarel/transport/endpoint.hpp"
#include "test_support.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace tessarel;

namespace {

// The peer commands and our own bind and connect take this same string, because ALPN lets a
// connection through only when both ends name the same protocol.
constexpr std::string_view kAlpn = "tessarel/relay-test";

// Opens a fresh stream, writes the data, ends the sending side, then counts what comes back until
// a read gives 0. The result is a byte count and the content is not compared, so a caller that
// needs a full echo must check the count itself, as the bulk run does.
asio::awaitable<Result<std::size_t>> echo(transport::Connection conn, std::span<const std::uint8_t> data) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return fail(bi.error());
  auto wrote = co_await bi->send.write_all(data);
  if (!wrote) co_return fail(wrote.error());
  // Ending our side before reading tells the peer that no more input is coming; the loop below
  // stops when the peer ends its side in turn.
  auto fin = bi->send.finish();
  if (!fin) co_return fail(fin.error());
  std::size_t total = 0;
  std::array<std::uint8_t, 65536> buf;
  for (;;) {
    auto n = co_await bi->recv.read_some(buf);
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return total;
    total += *n;
  }
}

// Finds the quoted key with its colon and reads the number right behind it. For rtt_us the pattern
// is 6 + 3 = 9 characters (two quotes and the colon), so atof starts just past the colon. A
// missing key gives 0, and so does text that is not a number.
double number_after(const std::string& line, const std::string& key) {
  auto at = line.find("\"" + key + "\":");
  if (at == std::string::npos) return 0;
  return std::atof(line.c_str() + at + key.size() + 3);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  // The default is 8 << 20 = 8,388,608 bytes.
  const std::size_t bulk = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 8u << 20;
  // Without node there is no peer to measure against. The exit code is 0 so that this counts as
  // skipped, not failed.
  if (!relay::testing::node_program()) {
    std::printf("relay_bench: node is not installed; nothing measured\n");
    return 0;
  }
  runtime::Runtime rt(4);
  relay::testing::RelayFixture relay;
  // The serving peer has to come first: its first result line carries the id that both dialling
  // sides need.
  auto server = relay::testing::start_iroh_peer({"serve", relay.url(), std::string(kAlpn)});
  auto hello = relay::testing::read_result(*server, 30s);
  if (!hello) {
    std::fprintf(stderr, "relay_bench: the iroh endpoint did not start\n");
    return 1;
  }
  const std::string id_hex = relay::testing::json_string(*hello, "id");

  // iroh -> iroh through the same relay.
  auto client = relay::testing::start_iroh_peer(
      {"bench", relay.url(), std::string(kAlpn), id_hex, std::to_string(rounds), std::to_string(bulk)});
  // Waiting here for the figures keeps the iroh run from overlapping with ours, so the two do not
  // compete for the relay.
  auto iroh_line = relay::testing::read_result(*client, 120s);
  if (!iroh_line || !relay::testing::json_true(*iroh_line, "ok")) {
    std::fprintf(stderr, "relay_bench: iroh-to-iroh run failed: %s\n", iroh_line ? iroh_line->c_str() : "(none)");
    return 1;
  }
  const double iroh_rtt = number_after(*iroh_line, "rtt_us");
  const double iroh_mbps = number_after(*iroh_line, "bulk_mbps");
  const std::string iroh_path = relay::testing::json_string(*iroh_line, "path");

  // ours -> iroh.
  transport::EndpointConfig config;
  config.bind_addresses = {{asio::ip::make_address("127.0.0.1"), 0}};
  config.relay_urls = {relay.url()};
  auto seed = relay::testing::seed_of(1);
  auto ep = rt.block_on(transport::Endpoint::bind(rt.executor(), seed, std::string(kAlpn), config));
  if (!ep) {
    std::fprintf(stderr, "relay_bench: bind: %s\n", ep.error().chain().c_str());
    return 1;
  }
  // The dial below knows the peer just by id and relay, so our endpoint must be online before it
  // starts.
  if (!rt.block_on(runtime::with_timeout(ep->online(), 15s))) {
    std::fprintf(stderr, "relay_bench: our endpoint did not come online\n");
    return 1;
  }
  // No direct address is filled in, so the relay is the one route given for the first contact.
  transport::RemoteAddress to;
  to.id = relay::testing::key_from_hex(id_hex);
  to.relay_url = relay.url();
  auto conn = rt.block_on(ep->connect(to, std::string(kAlpn)));
  if (!conn) {
    std::fprintf(stderr, "relay_bench: connect: %s\n", conn.error().chain().c_str());
    return 1;
  }
  std::vector<std::uint8_t> small = {1};
  // One untimed exchange keeps first-use costs out of the average.
  if (!rt.block_on(echo(*conn, small))) return 1;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (!rt.block_on(echo(*conn, small))) {
      std::fprintf(stderr, "relay_bench: round trip failed\n");
      return 1;
    }
  }
  // A mean over the rounds, stream opening and block_on included: 200 rounds in 100,000 us give
  // 500 us.
  const double our_rtt =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / rounds;
  std::vector<std::uint8_t> payload(bulk, 7);
  t0 = std::chrono::steady_clock::now();
  auto got = rt.block_on(echo(*conn, payload));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!got || *got != bulk) {
    std::fprintf(stderr, "relay_bench: bulk echo failed\n");
    return 1;
  }
  // The factor 2 counts the payload in both directions and 8 turns bytes into bits: 8,388,608
  // bytes echoed in one second give 134.2 Mbit/s.
  const double our_mbps = 2.0 * static_cast<double>(bulk) * 8 / secs / 1e6;
  conn->close(0, "done");
  rt.block_on(ep->close());

  std::printf("relay_bench: %d round trips, %zu-byte bulk echo, through the local test relay\n", rounds, bulk);
  std::printf("  %-28s %12s %14s\n", "", "rtt (us)", "bulk (Mbit/s)");
  std::printf("  %-28s %12.0f %14.1f\n", "ours -> iroh (relayed)", our_rtt, our_mbps);
  std::printf("  %-28s %12.0f %14.1f   (iroh's selected path: %s)\n", "iroh -> iroh", iroh_rtt, iroh_mbps,
              iroh_path.c_str());
  // For ours to be ahead, the round trip ratio must be below 1 and the throughput ratio above 1.
  std::printf("  ratio ours/iroh: rtt %.2f, throughput %.2f\n", our_rtt / iroh_rtt, our_mbps / iroh_mbps);
  if (iroh_path != "relay") {
    std::printf("  note: iroh-to-iroh moved to a direct path (hole punching), so it is not a relayed baseline\n");
  }
  return 0;
}
