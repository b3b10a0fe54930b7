#pragma once
// StopSignal: a single-value broadcast of a boolean, created false. The
// holder of the sender sends true to stop every task that holds a receiver;
// a receiver's wait also completes when the sender is gone.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <utility>

#include "tessarel/runtime/notifier.hpp"

namespace tessarel::runtime {

namespace detail {
struct StopState {
  std::shared_ptr<Notifier> notifier = Notifier::create();
  bool value = false;
  std::uint64_t version = 0;
  bool sender_alive = true;
};
}  // namespace detail

class StopReceiver {
public:
  // Completes on the next send after the last change this receiver saw
  // (false included), or once the sender is gone. A change made while no
  // wait was running completes the next wait at once. Returns false only
  // when the wait itself was cancelled.
  boost::asio::awaitable<bool> changed() {
    auto state = state_;
    auto ready = [&] {
      if (state->version != seen_ || !state->sender_alive) {
        seen_ = state->version;
        return true;
      }
      return false;
    };
    bool woken = co_await state->notifier->wait(ready);
    co_return woken;
  }

  bool value() const {
    std::lock_guard lock(state_->notifier->mutex());
    return state_->value;
  }

private:
  friend class StopSender;
  explicit StopReceiver(std::shared_ptr<detail::StopState> s) : state_(std::move(s)) {
    seen_ = state_->version;
  }
  std::shared_ptr<detail::StopState> state_;
  std::uint64_t seen_ = 0;
};

class StopSender {
public:
  StopSender() : state_(std::make_shared<detail::StopState>()) {}
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  StopSender(StopSender&& other) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~StopSender() { drop(); }

  void send(bool value) {
    std::lock_guard lock(state_->notifier->mutex());
    state_->value = value;
    ++state_->version;
    state_->notifier->notify_all_locked();
  }

  // A receiver that has seen every change sent so far.
  StopReceiver subscribe() const {
    std::lock_guard lock(state_->notifier->mutex());
    return StopReceiver(state_);
  }

private:
  void drop() {
    if (!state_) return;
    std::lock_guard lock(state_->notifier->mutex());
    state_->sender_alive = false;
    state_->notifier->notify_all_locked();
  }
  std::shared_ptr<detail::StopState> state_;
};

}  // namespace tessarel::runtime
