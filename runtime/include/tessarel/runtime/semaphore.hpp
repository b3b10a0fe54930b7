#pragma once
// A counting semaphore with owned permits: a Permit gives its slot back when
// it is released, whichever task holds it then.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>

#include "tessarel/runtime/notifier.hpp"

namespace tessarel::runtime {

class Semaphore;

class Permit {
public:
  Permit() = default;
  Permit(Permit&& other) noexcept : owner_(std::move(other.owner_)) {}
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      release();
      owner_ = std::move(other.owner_);
    }
    return *this;
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  explicit operator bool() const noexcept { return owner_ != nullptr; }
  void release();

private:
  friend class Semaphore;
  explicit Permit(std::shared_ptr<Semaphore> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<Semaphore> owner_;
};

class Semaphore : public std::enable_shared_from_this<Semaphore> {
public:
  static std::shared_ptr<Semaphore> create(std::size_t permits) {
    return std::shared_ptr<Semaphore>(new Semaphore(permits));
  }

  // Waits for a free permit. Empty only when the wait was cancelled.
  boost::asio::awaitable<std::optional<Permit>> acquire() {
    auto self = shared_from_this();
    auto ready = [this] {
      if (available_ == 0) return false;
      --available_;
      return true;
    };
    bool got = co_await notifier_->wait(ready);
    if (!got) co_return std::nullopt;
    co_return Permit(self);
  }

  std::optional<Permit> try_acquire() {
    std::lock_guard lock(notifier_->mutex());
    if (available_ == 0) return std::nullopt;
    --available_;
    return Permit(shared_from_this());
  }

  std::size_t available() const {
    std::lock_guard lock(notifier_->mutex());
    return available_;
  }

private:
  friend class Permit;
  explicit Semaphore(std::size_t permits) : available_(permits) {}

  void give_back() {
    std::lock_guard lock(notifier_->mutex());
    // Hand the permit straight to the oldest waiter, if any.
    if (!notifier_->notify_one_locked()) ++available_;
  }

  std::shared_ptr<Notifier> notifier_ = Notifier::create();
  std::size_t available_;
};

inline void Permit::release() {
  if (owner_) {
    owner_->give_back();
    owner_.reset();
  }
}

}  // namespace tessarel::runtime
