/*
 * Connects an endpoint to peers through relays by giving each pair of relay URL and peer key a
 * pseudo address. Outgoing datagrams to such an address are mapped back to a relay client;
 * incoming ones are delivered to the endpoint strand under the same address. The candidate relays
 * are started together and the first to confirm becomes home, which a background coroutine then
 * publishes as a signed address record. The link is a thin front over shared state guarded by one
 * mutex, and that state outlives the link while callbacks or the publisher still use it.
 */
#include "tessarel/relay/relay_link.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <map>
#include <mutex>

#include "tessarel/relay/net.hpp"
#include "tessarel/relay/pkarr.hpp"
#include "tessarel/runtime/notifier.hpp"
#include "tessarel/runtime/race.hpp"
#include "tessarel/runtime/spawn.hpp"

namespace tessarel::relay {

namespace asio = boost::asio;
using boost::asio::ip::udp;
using transport::PublicKey;
using transport::detail::EndpointHooks;

namespace {

std::uint64_t now_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// State shared by the link, its relay clients' callbacks and the publisher;
// it outlives the link while any of them still runs.
struct Core : std::enable_shared_from_this<Core> {
  EndpointHooks* hooks = nullptr;  // touched only on the endpoint strand, until closed
  asio::any_io_executor endpoint_strand;
  asio::any_io_executor pool;
  crypto::SecretSeed seed;
  PublicKey id{};
  std::vector<std::string> relay_urls;
  std::string pkarr_url;
  std::vector<udp::endpoint> bind_addresses;
  LinkTiming timing;

  std::shared_ptr<runtime::Notifier> notifier = runtime::Notifier::create();
  // Under notifier->mutex():
  std::map<std::string, std::shared_ptr<RelayClient>> clients;
  // Empty until a relay confirms; once set it is not changed, even if that relay disconnects.
  std::string home;
  bool online = false;
  bool closed = false;
  unsigned publications = 0;
  std::string publish_error;
  std::map<std::pair<std::string, PublicKey>, std::uint64_t> index_of;
  std::vector<std::pair<std::string, PublicKey>> by_index;  // index - 1

  std::atomic<bool> closed_on_strand = false;  // set on close, read on the endpoint strand

  // The caller holds the notifier's mutex. Entries are never removed, so a pseudo address keeps
  // its meaning for the life of the link. The first pair gets index 1 and sits at by_index[0],
  // which leaves 0 free to mean no peer.
  std::uint64_t index_locked(const std::string& url, const PublicKey& peer) {
    auto key = std::make_pair(url, peer);
    if (auto it = index_of.find(key); it != index_of.end()) return it->second;
    by_index.push_back(key);
    const std::uint64_t index = by_index.size();
    index_of.emplace(std::move(key), index);
    return index;
  }

  // The caller holds the mutex and has checked that the URL has no client yet, because the map
  // entry is overwritten here.
  std::shared_ptr<RelayClient> start_client_locked(const std::string& url) {
    // The map owns the client and the client owns these callbacks, so a strong pointer would form
    // a cycle.
    std::weak_ptr<Core> weak = weak_from_this();
    RelayClient::Events events;
    events.datagram = [weak, url](const crypto::Bytes32& from, std::span<const std::uint8_t> datagram) {
      if (auto self = weak.lock()) self->on_datagram(url, from, datagram);
    };
    events.state = [weak, url](bool connected) {
      if (auto self = weak.lock()) self->on_state(url, connected);
    };
    auto client = RelayClient::start(pool, url, seed, std::move(events), timing.relay);
    clients[url] = client;
    return client;
  }

  // Runs on the relay client's strand. The lock is held just for the index lookup, and the
  // delivery itself is posted to the endpoint strand.
  void on_datagram(const std::string& url, const crypto::Bytes32& from, std::span<const std::uint8_t> datagram) {
    std::uint64_t index;
    {
      std::lock_guard lock(notifier->mutex());
      if (closed) return;
      index = index_locked(url, from);
    }
    // The span points into the client's current frame, which is gone by the time the posted
    // handler runs.
    std::vector<std::uint8_t> copy(datagram.begin(), datagram.end());
    auto deliver = [self = shared_from_this(), index, copy = std::move(copy)] {
      // Once the link is shut down the endpoint behind hooks may be destroyed, so deliveries still
      // in the queue are discarded.
      if (self->closed_on_strand) return;
      self->hooks->deliver(transport::detail::relay_address(index), copy);
    };
    asio::post(endpoint_strand, std::move(deliver));
  }

  void on_state(const std::string& url, bool connected) {
    std::vector<std::shared_ptr<RelayClient>> losers;
    {
      std::lock_guard lock(notifier->mutex());
      // Disconnects are ignored, as are relays that confirm once home is set, including extra ones
      // that send() has started.
      if (closed || !connected || !home.empty()) return;
      // The first relay to confirm us is the nearest that works: it becomes
      // home and the other candidates are let go.
      home = url;
      online = true;
      for (auto it = clients.begin(); it != clients.end();) {
        if (it->first != url) {
          // A relay let go here can return later: send() starts a new client when a peer's index
          // names its URL.
          losers.push_back(it->second);
          it = clients.erase(it);
        } else {
          ++it;
        }
      }
      notifier->notify_all_locked();
    }
    for (auto& c : losers) c->stop();
  }

  asio::awaitable<void> publisher() {
    auto self = shared_from_this();  // the link may go first
    std::uint64_t last_ts = 0;
    std::string published_home;
    unsigned failures = 0;
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      std::string home_now;
      {
        // Closing or a home not yet published ends the wait early; otherwise the deadline does,
        // for a refresh or a retry.
        auto ready = [&] { return closed || (online && home != published_home); };
        auto woken = co_await runtime::with_deadline(notifier->wait(ready), next);
        (void)woken;
        std::lock_guard lock(notifier->mutex());
        if (closed) co_return;
        if (!online) continue;
        home_now = home;
      }
      // Nothing is due when the home is unchanged and the deadline still lies ahead.
      if (home_now == published_home && std::chrono::steady_clock::now() < next) continue;

      // Strictly increasing, as the publication service keeps only newer records.
      const std::uint64_t ts = std::max(now_us(), last_ts + 1);
      last_ts = ts;
      // Runs without the mutex, so the link stays usable during the HTTP request. The home is
      // passed as a copy because the shared one must be read under the lock.
      auto result = co_await publish(home_now, ts);
      std::lock_guard lock(notifier->mutex());
      if (result) {
        published_home = home_now;
        failures = 0;
        ++publications;
        publish_error.clear();
        next = std::chrono::steady_clock::now() + timing.republish_interval;
      } else {
        // Publication is best effort: note it and try again later.
        ++failures;
        publish_error = result.error().chain();
        // The delay grows linearly: the third failure in a row waits three retry steps. A success
        // resets the count.
        next = std::chrono::steady_clock::now() + timing.retry_step * failures;
        published_home = home_now;  // the deadline, not the change, triggers the retry
      }
    }
  }

  asio::awaitable<Result<void>> publish(const std::string& home_url, std::uint64_t ts) {
    // Bind addresses that are unspecified, loopback or private are filtered out by the builder, so
    // the record may carry just the relay.
    auto dns = build_endpoint_dns_packet(id, home_url, bind_addresses);
    if (!dns) co_return fail(dns.error());
    auto packet = build_signed_packet(seed, ts, *dns);
    std::string target = pkarr_url;
    // The key is the last path segment, so a base ending in /pkarr first becomes /pkarr/.
    if (target.empty() || target.back() != '/') target += '/';
    target += z32_encode(id);
    auto url = parse_http_url(target);
    if (!url) co_return fail(url.error());
    auto status = co_await http_put(pool, *url, std::move(packet));
    if (!status) co_return fail_with_context("publish address record", status.error());
    // A completed request can still be a refusal; only a 2xx status counts as published.
    if (*status < 200 || *status >= 300) {
      co_return fail("publish address record: HTTP status " + std::to_string(*status));
    }
    co_return Result<void>{};
  }
};

class Link final : public transport::detail::RelayLink, public RelayLinkStatus {
public:
  explicit Link(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  // Closing earlier makes this a no-op, since shutdown() acts once.
  ~Link() override { shutdown(); }

  void send(const udp::endpoint& pseudo_remote, std::span<const std::uint8_t> datagram) override {
    if (!transport::detail::is_relay_address(pseudo_remote)) return;
    const std::uint64_t index = transport::detail::relay_index(pseudo_remote);
    std::shared_ptr<RelayClient> client;
    PublicKey peer;
    {
      std::lock_guard lock(core_->notifier->mutex());
      // Index 0 and indexes beyond the table belong to no known peer, and their datagrams are
      // dropped without an error.
      if (core_->closed || index == 0 || index > core_->by_index.size()) return;
      const auto& [url, key] = core_->by_index[index - 1];
      // Copied because the reference into by_index is protected by the mutex, and the peer is
      // needed after it is released.
      peer = key;
      auto it = core_->clients.find(url);
      // A peer at another relay: connect there too.
      client = it != core_->clients.end() ? it->second : core_->start_client_locked(url);
    }
    // A new client is not connected yet, but it queues the datagram. A refusal is ignored, so the
    // datagram is lost as it could be on a plain network.
    client->send(peer, datagram);
  }

  asio::awaitable<void> online() override {
    auto core = core_;
    // Closing also ends the wait, so a caller may return from here without a working relay.
    auto ready = [&] { return core->online || core->closed; };
    co_await core->notifier->wait(ready);
  }

  // Closes the relay connections after they sent what was queued (the
  // connections' close packets among it), waiting a bounded time.
  asio::awaitable<void> close() override {
    // A second close gets an empty list and waits for nothing.
    auto clients = shutdown();
    for (auto& c : clients) {
      // All clients were told to stop beforehand and drain side by side, but each is awaited in
      // turn with its own limit.
      auto done = co_await runtime::with_timeout(c->finished(), RelayClient::DRAIN_LIMIT * 4);
      (void)done;
    }
  }

  std::optional<udp::endpoint> pseudo_address_for(const PublicKey& peer, const std::string& relay_url) override {
    // Normalizing first lets different spellings of one relay URL share an index and a client.
    auto url = normalize_relay_url(relay_url);
    if (!url) return std::nullopt;
    std::lock_guard lock(core_->notifier->mutex());
    if (core_->closed) return std::nullopt;
    // This reserves the index only; the relay is contacted when send() first uses the address.
    return transport::detail::relay_address(core_->index_locked(*url, peer));
  }

  std::string home_relay() const override {
    std::lock_guard lock(core_->notifier->mutex());
    return core_->home;
  }
  unsigned publications() const override {
    std::lock_guard lock(core_->notifier->mutex());
    return core_->publications;
  }
  std::string last_publish_error() const override {
    std::lock_guard lock(core_->notifier->mutex());
    return core_->publish_error;
  }

private:
  // Called on the endpoint strand (close, destruction); the clients stopped.
  std::vector<std::shared_ptr<RelayClient>> shutdown() {
    // Set before anything else, so deliveries already posted to the endpoint strand no longer
    // touch hooks.
    core_->closed_on_strand = true;
    std::vector<std::shared_ptr<RelayClient>> clients;
    {
      std::lock_guard lock(core_->notifier->mutex());
      // The list is filled by the first call alone; later calls return it empty.
      if (core_->closed) return clients;
      core_->closed = true;
      for (auto& [url, c] : core_->clients) clients.push_back(c);
      core_->clients.clear();
      // Wakes the publisher, which then exits, and anyone waiting in online().
      core_->notifier->notify_all_locked();
    }
    // The clients are stopped after the mutex is released, as their callbacks take it too.
    for (auto& c : clients) c->stop();
    return clients;
  }

  std::shared_ptr<Core> core_;
};

// The pool under a strand: relay connections need not share the QUIC strand.
asio::any_io_executor unwrap_strand(const asio::any_io_executor& ex) {
  // The executor is type-erased, so each known strand type is tried by name; an executor that
  // matches neither is used as it is.
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  return ex;
}

}  // namespace

// Returns null when no configured relay URL can be normalized, and then neither clients nor a
// publisher are started. The hooks must stay valid until the link is closed or destroyed.
std::unique_ptr<transport::detail::RelayLink> make_relay_link_with(EndpointHooks& hooks,
                                                                   const transport::EndpointConfig& config,
                                                                   const crypto::SecretSeed& seed, LinkTiming timing) {
  auto core = std::make_shared<Core>();
  core->hooks = &hooks;
  core->endpoint_strand = hooks.strand();
  // Relay connections and publication run on the pool, off the QUIC strand.
  core->pool = unwrap_strand(hooks.strand());
  core->seed = seed;
  core->id = crypto::ed25519_public_key(seed);
  core->pkarr_url = config.pkarr_url;
  core->bind_addresses = config.bind_addresses;
  core->timing = timing;
  for (const auto& u : config.relay_urls) {
    auto url = normalize_relay_url(u);
    if (url) core->relay_urls.push_back(*url);
  }
  if (core->relay_urls.empty()) return nullptr;
  {
    // Held until all candidates are in the map: a relay that confirms early waits in on_state, so
    // it finds every other candidate there and can let them go.
    std::lock_guard lock(core->notifier->mutex());
    for (const auto& url : core->relay_urls) {
      // Two configured URLs may normalize to the same text. Starting a second client would replace
      // the first in the map, leaving it running with nobody to stop it.
      if (!core->clients.contains(url)) core->start_client_locked(url);
    }
  }
  // The publisher holds the shared state itself and ends when it sees closed. An empty URL turns
  // publication off.
  if (!core->pkarr_url.empty()) runtime::spawn_detached(core->pool, core->publisher());
  return std::make_unique<Link>(core);
}

}  // namespace tessarel::relay

namespace tessarel::transport::detail {

// The entry point for the transport layer, using the default timings.
std::unique_ptr<RelayLink> make_relay_link(EndpointHooks& hooks, const EndpointConfig& config,
                                           const crypto::SecretSeed& seed) {
  return relay::make_relay_link_with(hooks, config, seed, relay::LinkTiming{});
}

}  // namespace tessarel::transport::detail
