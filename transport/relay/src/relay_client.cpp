/*
 * Keeps a connection to one relay alive, reconnecting with growing delays until it is stopped. The
 * run loop repeats sessions; a session connects, authenticates, then reads frames itself while a
 * second coroutine does the writing. Reader, writer and timers share one strand and hand work over
 * through plain fields and a cancelled timer. Calls from other threads touch only the fields under
 * the mutex and post the rest to the strand. Outgoing datagrams pass through a bounded queue,
 * which is also filled while no connection exists.
 */
#include "tessarel/relay/relay_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tessarel/relay/net.hpp"
#include "tessarel/runtime/spawn.hpp"

namespace tessarel::relay {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

RelayClient::RelayClient(asio::any_io_executor ex, std::string url, const crypto::SecretSeed& seed, Events events,
                         RelayTiming timing)
    : strand_(asio::make_strand(ex)),
      url_(std::move(url)),
      seed_(seed),
      events_(std::move(events)),
      timing_(timing),
      wake_timer_(strand_),
      backoff_timer_(strand_),
      drain_timer_(strand_) {}

RelayClient::~RelayClient() = default;

std::shared_ptr<RelayClient> RelayClient::start(asio::any_io_executor ex, std::string url,
                                                const crypto::SecretSeed& seed, Events events, RelayTiming timing) {
  // A shared_ptr must own the client before run() starts, because run(), wake_writer() and stop()
  // use shared_from_this.
  std::shared_ptr<RelayClient> client(new RelayClient(ex, std::move(url), seed, std::move(events), timing));
  runtime::spawn_detached(client->strand_, client->run());
  return client;
}

// True means the datagram was queued, not that it was sent: the queue is cleared when a session
// ends.
bool RelayClient::send(const crypto::Bytes32& to, std::span<const std::uint8_t> datagram) {
  // The 33 bytes are the destination key and the ECN byte, so the body still fits the size limit
  // checked by decode_client_frame.
  if (datagram.empty() || datagram.size() > MAX_PACKET_SIZE - 33) return false;
  {
    std::lock_guard lock(mutex_);
    // Queued while (re)connecting too: a dial through a relay we are only
    // now connecting to starts with its first datagram.
    if (stopped_ || queue_.size() >= SEND_QUEUE_LIMIT) return false;
    queue_.push_back(encode_client_datagram(to, datagram));
  }
  // Called after the lock is released, since wake_writer takes mutex_ itself.
  wake_writer();
  return true;
}

void RelayClient::wake_writer() {
  {
    std::lock_guard lock(mutex_);
    // A wake already on its way will see this datagram too, so a burst of sends posts a single
    // handler.
    if (wake_posted_) return;
    wake_posted_ = true;
  }
  asio::post(strand_, [self = shared_from_this()] {
    {
      std::lock_guard lock(self->mutex_);
      // Cleared before the cancel, so a datagram queued from here on posts its own wake.
      self->wake_posted_ = false;
    }
    self->wake_timer_.cancel();
  });
}

// Later calls do nothing. The flag is set at once, so send() refuses new datagrams, while the
// socket and timers are handled on the strand that owns them.
void RelayClient::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  asio::post(strand_, [self = shared_from_this()] {
    self->backoff_timer_.cancel();
    // Without a socket the client is waiting, connecting or finished; session() looks at stopped_
    // itself once a connection is made.
    if (!self->ws_) return;
    bool queued = false;
    {
      std::lock_guard lock(self->mutex_);
      queued = self->connected_ && !self->queue_.empty();
    }
    if (!queued) {
      self->ws_->abort();
      return;
    }
    // Let the writer send what is queued (a connection's close, say) first.
    self->draining_ = true;
    // The writer may be asleep until the next ping; waking it lets it see draining_.
    self->wake_timer_.cancel();
    self->drain_timer_.expires_after(DRAIN_LIMIT);
    // A weak pointer, so the pending timer does not keep a finished connection alive.
    std::weak_ptr<WebSocket> weak_ws = self->ws_;
    auto give_up = [weak_ws](boost::system::error_code ec) {
      // An error means the timer was cancelled, which run() does once the session has ended.
      if (ec) return;
      if (auto ws = weak_ws.lock()) ws->abort();
    };
    self->drain_timer_.async_wait(give_up);
  });
}

asio::awaitable<void> RelayClient::finished() {
  auto notifier = finished_notifier_;
  auto ready = [&] { return finished_; };
  co_await notifier->wait(ready);
}

bool RelayClient::connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}
bool RelayClient::displaced() const {
  std::lock_guard lock(mutex_);
  return displaced_;
}
int RelayClient::protocol_version() const {
  std::lock_guard lock(mutex_);
  return version_;
}
unsigned RelayClient::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}
std::string RelayClient::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}
void RelayClient::set_error(std::string text) {
  std::lock_guard lock(mutex_);
  last_error_ = std::move(text);
}

asio::awaitable<void> RelayClient::run() {
  // The coroutine owns the client while it runs, so dropping the outside pointers does not end the
  // connection; stop() does.
  auto self = shared_from_this();
  auto backoff = timing_.backoff_min;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) break;
    }
    auto outcome = co_await session();
    if (!outcome) set_error(outcome.error().chain());
    if (outcome && *outcome) backoff = timing_.backoff_min;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) break;
    }
    // There is no suspension between the check of stopped_ and this wait, so the handler posted by
    // stop() runs afterwards and can cancel it.
    backoff_timer_.expires_after(backoff);
    auto [ec] = co_await backoff_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    // With limits of 1 s and 30 s, successive failed attempts wait 1, 2, 4, 8, 16 and then 30
    // seconds.
    backoff = std::min(backoff * 2, timing_.backoff_max);
  }
  drain_timer_.cancel();
  {
    std::lock_guard lock(mutex_);
    queue_.clear();
  }
  // finished_ is guarded by the notifier's mutex rather than mutex_, since finished() waits
  // through the notifier.
  std::lock_guard lock(finished_notifier_->mutex());
  finished_ = true;
  finished_notifier_->notify_all_locked();
}

asio::awaitable<Result<void>> RelayClient::handshake(WebSocket& ws, int version) {
  // A relay that verified us from the TLS session confirms at once; otherwise
  // it sends a challenge first.
  for (int step = 0; step < 2; ++step) {
    auto bytes = co_await ws.read();
    if (!bytes) co_return fail(bytes.error());
    auto frame = decode_server_frame(*bytes, version);
    if (!frame) co_return fail_with_context("relay handshake", frame.error());
    if (auto* challenge = std::get_if<ChallengeFrame>(&*frame)) {
      // One challenge is answered at most, so the second read has to bring the verdict.
      if (step != 0) co_return fail("relay sent a second challenge");
      auto auth = encode_client_auth(seed_, challenge->challenge);
      auto sent = co_await ws.write(auth);
      if (!sent) co_return fail(sent.error());
      continue;
    }
    if (std::holds_alternative<ConfirmsAuthFrame>(*frame)) co_return Result<void>{};
    if (auto* denied = std::get_if<DeniesAuthFrame>(&*frame)) {
      co_return fail("relay denied authentication: " + denied->reason);
    }
    co_return fail("unexpected frame during the relay handshake");
  }
  co_return fail("relay did not confirm authentication");
}

asio::awaitable<Result<bool>> RelayClient::session() {
  auto url = parse_http_url(url_);
  if (!url) co_return fail(url.error());
  std::vector<std::string> protocols = {std::string(PROTOCOL_V2), std::string(PROTOCOL_V1)};
  auto connected = co_await WebSocket::connect(strand_, *url, std::string(RELAY_PATH), protocols);
  if (!connected) co_return fail(connected.error());
  std::shared_ptr<WebSocket> ws = std::move(*connected);
  // From here stop() can abort the socket. The check below covers a stop() whose handler ran while
  // ws_ was still empty.
  ws_ = ws;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) {
      ws->abort();
      ws_.reset();
      co_return false;
    }
  }
  // Anything other than the version 2 name counts as version 1, including a relay that selected no
  // subprotocol.
  const int version = ws->subprotocol() == PROTOCOL_V2 ? 2 : 1;

  // The handshake gets the connect deadline too.
  asio::steady_timer watchdog(strand_);
  watchdog.expires_after(CONNECT_TIMEOUT);
  // The handler holds the socket, so it stays valid even if the timer fires late.
  auto on_watchdog = [ws](boost::system::error_code ec) {
    if (!ec) ws->abort();
  };
  watchdog.async_wait(on_watchdog);
  auto authenticated = co_await handshake(*ws, version);
  watchdog.cancel();
  if (!authenticated) {
    ws->abort();
    ws_.reset();
    co_return fail(authenticated.error());
  }

  {
    std::lock_guard lock(mutex_);
    connected_ = true;
    displaced_ = false;
    version_ = version;
    ++connections_;
  }
  // Called without mutex_ held, so the callback may call send() or the status getters.
  if (events_.state) events_.state(true);

  // These fields are shared with the writer and must be reset before it is spawned, or it would
  // act on the previous session's state.
  session_over_ = false;
  draining_ = false;
  writer_failure_.reset();
  ping_outstanding_ = false;
  pongs_.clear();
  next_ping_ = Clock::now();  // the first Ping right away measures the relay
  auto writer_task = runtime::spawn(strand_, writer(ws));

  Result<void> ended;
  for (;;) {
    auto bytes = co_await ws->read();
    if (!bytes) {
      ended = fail(bytes.error());
      break;
    }
    auto frame = decode_server_frame(*bytes, version);
    if (!frame) {
      ended = fail(frame.error());
      break;
    }
    if (auto* d = std::get_if<DatagramsFrame>(&*frame)) {
      if (events_.datagram) {
        // The parts point into the current frame, so a callback must copy whatever it keeps.
        for (auto part : d->datagrams()) events_.datagram(d->peer, part);
      }
    } else if (auto* ping = std::get_if<PingFrame>(&*frame)) {
      pongs_.push_back(ping->data);
      // Wakes the writer, which does the writing for the whole session once the handshake is over.
      wake_timer_.cancel();
    } else if (auto* pong = std::get_if<PongFrame>(&*frame)) {
      // A pong with other data, such as a late answer to an earlier ping, does not count.
      if (ping_outstanding_ && pong->data == ping_data_) ping_outstanding_ = false;
    } else if (auto* status = std::get_if<StatusFrame>(&*frame)) {
      if (status->status == static_cast<std::uint8_t>(RelayStatus::SameEndpointIdConnected)) {
        std::lock_guard lock(mutex_);
        // Being displaced does not end the session; the flag stays set until the next successful
        // handshake.
        displaced_ = true;
      }
    } else if (std::holds_alternative<EndpointGoneFrame>(*frame) || std::holds_alternative<HealthFrame>(*frame) ||
               std::holds_alternative<RestartingFrame>(*frame)) {
      // Advisory only.
    } else {
      ended = fail("unexpected relay frame after the handshake");
      break;
    }
    // Hearing from the relay shows it is alive: the next Ping can wait.
    if (!ping_outstanding_) next_ping_ = Clock::now() + timing_.ping_interval;
  }

  // The writer may be inside a write or asleep on the timer: the abort ends the one, the cancel
  // the other, and the flag stops its loop. It must be joined before the next session reuses the
  // shared fields.
  session_over_ = true;
  ws->abort();
  wake_timer_.cancel();
  co_await writer_task.join();
  // The writer's reason replaces the read error that its own abort caused.
  if (writer_failure_) ended = fail(*writer_failure_);
  ws_.reset();
  {
    std::lock_guard lock(mutex_);
    connected_ = false;
    version_ = 0;
    // Datagrams still waiting for the lost connection are dropped; those queued from now on wait
    // for the next one.
    queue_.clear();
  }
  bool stopping = false;
  {
    std::lock_guard lock(mutex_);
    stopping = stopped_;
  }
  if (!stopping && events_.state) events_.state(false);
  if (!ended) co_return fail(ended.error());
  co_return true;
}

// Each pass performs the first task due: a pong, a queued datagram, then a ping; with none due it
// sleeps.
asio::awaitable<void> RelayClient::writer(std::shared_ptr<WebSocket> ws) {
  while (!session_over_) {
    // Pongs go before queued datagrams: relays drop clients that answer late.
    if (!pongs_.empty()) {
      auto pong = encode_pong(pongs_.front());
      // Removed before the write suspends, because the reader may append to pongs_ meanwhile.
      pongs_.pop_front();
      auto ok = co_await ws->write(pong);
      if (!ok) break;
      continue;
    }
    std::vector<std::uint8_t> frame;
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty()) {
        // Moved out so that mutex_ is not held while the write is suspended.
        frame = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (!frame.empty()) {
      auto ok = co_await ws->write(frame);
      if (!ok) break;
      continue;
    }
    if (draining_) break;  // stopping, and everything queued is sent

    const auto now = Clock::now();
    if (ping_outstanding_ && now >= pong_deadline_) {
      writer_failure_ = "relay did not answer a ping";
      break;
    }
    if (!ping_outstanding_ && now >= next_ping_) {
      crypto::random_bytes(ping_data_);
      // Set before the write, since the pong can arrive before the write resumes here.
      ping_outstanding_ = true;
      // Other traffic does not extend this deadline; only the matching pong clears it.
      pong_deadline_ = now + timing_.pong_timeout;
      next_ping_ = now + timing_.ping_interval;
      auto ok = co_await ws->write(encode_ping(ping_data_));
      if (!ok) break;
      continue;
    }
    // The reader may move next_ping_ later during this sleep. The writer then wakes at the old
    // time, finds nothing due and sleeps again.
    wake_timer_.expires_at(ping_outstanding_ ? pong_deadline_ : next_ping_);
    auto [ec] = co_await wake_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  // A failed write or a silent relay ends the session; the reader sees the abort.
  ws->abort();
}

}  // namespace tessarel::relay
