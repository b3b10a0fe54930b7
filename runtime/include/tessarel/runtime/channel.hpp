/*
 * Both ends share one state block holding the queue, a count of senders and a flag for the
 * receiver, all guarded by one mutex. Senders push and signal; the receiver waits for a value or
 * for the count to reach zero. Queued values are handed out before a disconnect is reported.
 */
#pragma once
// An unbounded first-in-first-out channel between threads. Senders may be
// copied; the channel is disconnected for the receiver once every sender is
// gone and nothing is queued, and for senders once the receiver is gone.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace tessarel::runtime {

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  // Counted separately because the receiver also holds the shared_ptr, whose use count therefore
  // cannot tell when the senders are gone.
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  // The moved-from sender is left with a null state, which detach() skips, so the count stays
  // right.
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    // The old state moves into the by-value parameter, whose destructor detaches from it.
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // False (and the value dropped) once the receiver is gone.
  bool send(T value) const {
    {
      std::lock_guard lock(state_->mutex);
      // Checked under the same lock as the push, so no value can enter the queue after the
      // receiver has cleared it.
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return true;
  }

private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }
  void attach() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    // The last sender leaving must wake a blocked recv(), or it would wait forever.
    state_->ready.notify_all();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

struct ChannelEmpty {};
struct ChannelDisconnected {};

template <class T>
class Receiver {
public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    // Remaining senders may keep the state alive, so unread values are dropped here. Their
    // destructors run with the mutex held and must not use this channel.
    state_->queue.clear();
  }

  // Blocks until a value arrives; empty once disconnected.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    // An empty queue here means the senders are gone, since the wait ended for one of the two
    // reasons.
    if (state_->queue.empty()) return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }

  // Never blocks.
  std::variant<T, ChannelEmpty, ChannelDisconnected> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty()) {
      T value = std::move(state_->queue.front());
      state_->queue.pop_front();
      return value;
    }
    if (state_->senders == 0) return ChannelDisconnected{};
    return ChannelEmpty{};
  }

private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  // The sender is counted as it is built, so the receiver never starts out disconnected.
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tessarel::runtime
