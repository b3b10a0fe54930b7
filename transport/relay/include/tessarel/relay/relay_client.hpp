#pragma once
// One endpoint's connection to one relay server: the WebSocket upgrade, the
// challenge handshake, datagrams both ways, Ping/Pong keep-alive, and
// reconnection with backoff whenever the relay drops the connection.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessarel/crypto/crypto.hpp"
#include "tessarel/relay/protocol.hpp"
#include "tessarel/runtime/error.hpp"
#include "tessarel/runtime/notifier.hpp"

namespace tessarel::relay {

class WebSocket;

struct RelayTiming {
  std::chrono::milliseconds ping_interval{15'000};
  // Time allowed for the Pong to a Ping.
  std::chrono::milliseconds pong_timeout{5'000};
  std::chrono::milliseconds backoff_min{10};
  std::chrono::milliseconds backoff_max{16'000};
};

class RelayClient : public std::enable_shared_from_this<RelayClient> {
public:
  struct Events {
    // A datagram from `from`, on the client's strand.
    std::function<void(const crypto::Bytes32& from, std::span<const std::uint8_t> datagram)> datagram;
    // True after every confirmed authentication, false after every loss.
    std::function<void(bool connected)> state;
  };

  // Starts connecting at once and keeps connected until stop().
  static std::shared_ptr<RelayClient> start(boost::asio::any_io_executor ex, std::string url,
                                            const crypto::SecretSeed& seed, Events events, RelayTiming timing = {});
  ~RelayClient();

  const std::string& url() const noexcept { return url_; }
  // Queues one datagram for `to`; false when it was dropped (stopped, queue
  // full, empty or too large). What a lost connection had queued is dropped.
  // Thread-safe.
  bool send(const crypto::Bytes32& to, std::span<const std::uint8_t> datagram);
  // Ends the connection for good, after sending what is queued (for at
  // most DRAIN_LIMIT). Thread-safe and idempotent; no state event follows.
  void stop();
  // Completes once the client has stopped and released its connection.
  boost::asio::awaitable<void> finished();

  bool connected() const;
  // The relay said another connection with our key took over.
  bool displaced() const;
  // 1 or 2 while connected.
  int protocol_version() const;
  // Times authentication was confirmed (reconnects count).
  unsigned connections() const;
  std::string last_error() const;

  static constexpr std::size_t SEND_QUEUE_LIMIT = 512;
  static constexpr std::chrono::milliseconds DRAIN_LIMIT{500};

private:
  RelayClient(boost::asio::any_io_executor ex, std::string url, const crypto::SecretSeed& seed, Events events,
              RelayTiming timing);
  boost::asio::awaitable<void> run();
  // One connection's life; whether it authenticated.
  boost::asio::awaitable<Result<bool>> session();
  boost::asio::awaitable<Result<void>> handshake(WebSocket& ws, int version);
  boost::asio::awaitable<void> writer(std::shared_ptr<WebSocket> ws);
  void wake_writer();
  void set_error(std::string text);

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::string url_;
  crypto::SecretSeed seed_;
  Events events_;
  RelayTiming timing_;

  // Strand state.
  boost::asio::steady_timer wake_timer_;
  boost::asio::steady_timer backoff_timer_;
  boost::asio::steady_timer drain_timer_;
  bool draining_ = false;
  std::shared_ptr<WebSocket> ws_;
  bool session_over_ = true;
  std::optional<std::string> writer_failure_;
  bool ping_outstanding_ = false;
  PingData ping_data_{};
  std::chrono::steady_clock::time_point next_ping_{};
  std::chrono::steady_clock::time_point pong_deadline_{};
  std::deque<PingData> pongs_;

  // Shared state.
  mutable std::mutex mutex_;
  bool stopped_ = false;
  bool connected_ = false;
  bool displaced_ = false;
  bool wake_posted_ = false;
  int version_ = 0;
  unsigned connections_ = 0;
  std::string last_error_;
  std::deque<std::vector<std::uint8_t>> queue_;
  std::shared_ptr<runtime::Notifier> finished_notifier_ = runtime::Notifier::create();
  bool finished_ = false;  // under finished_notifier_'s mutex
};

}  // namespace tessarel::relay
