#pragma once
// A set of suspended waits that another thread can wake. The building block
// of StopSignal, Semaphore and JoinHandle: their state lives under the
// notifier's mutex, so "check, then wait" cannot miss a wake-up.
//
// Every wait honours asio per-operation cancellation (a lost race, a timeout):
// a cancelled wait completes with false and is forgotten.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <algorithm>
#include <utility>
#include <vector>

namespace tessarel::runtime {

class Notifier;

namespace detail {

// Knows every notifier that parked a wait on one execution context. When
// the context shuts down, those waits are dropped like the context's own
// pending operations: their coroutine frames are destroyed instead of
// leaking, and a later notify never posts to the dead context.
class NotifierRegistry : public boost::asio::execution_context::service {
public:
  static inline boost::asio::execution_context::id id;
  explicit NotifierRegistry(boost::asio::execution_context& ctx) : service(ctx) {}

  void track(std::weak_ptr<Notifier> notifier) {
    std::lock_guard lock(mutex_);
    if (notifiers_.size() >= prune_at_) {
      std::erase_if(notifiers_, [](const std::weak_ptr<Notifier>& n) { return n.expired(); });
      prune_at_ = std::max<std::size_t>(64, notifiers_.size() * 2);
    }
    notifiers_.push_back(std::move(notifier));
  }

  inline void shutdown() override;

private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Notifier>> notifiers_;
  std::size_t prune_at_ = 64;
};

}  // namespace detail

class Notifier : public std::enable_shared_from_this<Notifier> {
public:
  static std::shared_ptr<Notifier> create() { return std::shared_ptr<Notifier>(new Notifier()); }

  std::mutex& mutex() noexcept { return mutex_; }

  // Completes with true once woken by notify_*, or at once if ready() holds;
  // with false when cancelled. ready() runs with mutex() held and may change
  // the guarded state (take a permit, mark a value seen).
  template <class Ready>
  boost::asio::awaitable<bool> wait(Ready ready) {
    {
      std::lock_guard lock(mutex_);
      if (ready()) co_return true;
    }
    auto initiation = [self = shared_from_this(), &ready](auto handler) {
      self->enqueue(std::move(handler), ready);
    };
    bool woken = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
        std::move(initiation), boost::asio::use_awaitable);
    co_return woken;
  }

  // Wake every waiter. The caller holds mutex().
  void notify_all_locked() {
    while (notify_one_locked()) {
    }
  }
  // Wake the oldest waiter; false when none waits. The caller holds mutex().
  bool notify_one_locked() {
    if (waiters_.empty()) return false;
    complete(std::move(waiters_.front()), true);
    waiters_.pop_front();
    return true;
  }
  bool has_waiters_locked() const noexcept { return !waiters_.empty(); }

private:
  friend class detail::NotifierRegistry;
  using Handler = boost::asio::any_completion_handler<void(bool)>;
  struct Waiter {
    std::uint64_t id;
    Handler handler;
    // Where the handler must run; taken before type erasure, since the erased
    // handler's executor cannot be posted to.
    boost::asio::any_io_executor executor;
  };

  Notifier() = default;

  template <class CompletionHandler, class Ready>
  void enqueue(CompletionHandler handler, Ready& ready) {
    boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
    // Erase first: the erased handler installs its own hook in the caller's
    // cancellation slot, and ours goes into the slot it exposes.
    Handler erased(std::move(handler));
    auto slot = erased.get_cancellation_slot();
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    if (ready()) {
      complete(Waiter{id, std::move(erased), std::move(executor)}, true);
      return;
    }
    boost::asio::use_service<detail::NotifierRegistry>(
        boost::asio::query(executor, boost::asio::execution::context))
        .track(weak_from_this());
    if (slot.is_connected()) {
      // The slot may fire after this notifier's owner is gone: hold it weakly.
      slot.assign([weak = weak_from_this(), id](boost::asio::cancellation_type) {
        if (auto self = weak.lock()) self->cancel(id);
      });
    }
    waiters_.push_back(Waiter{id, std::move(erased), std::move(executor)});
  }

  void cancel(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id == id) {
        complete(std::move(*it), false);
        waiters_.erase(it);
        return;
      }
    }
  }

  // Removes the waits that would complete on `ctx`; the caller destroys them
  // outside the lock, since a destroyed frame may release this notifier's owner.
  std::list<Waiter> abandon(boost::asio::execution_context& ctx) {
    std::list<Waiter> gone;
    std::lock_guard lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      auto next = std::next(it);
      if (&boost::asio::query(it->executor, boost::asio::execution::context) == &ctx) {
        gone.splice(gone.end(), waiters_, it);
      }
      it = next;
    }
    return gone;
  }

  // Completion always goes through the handler's executor, never inline
  // under our lock.
  static void complete(Waiter waiter, bool woken) {
    boost::asio::post(waiter.executor, [h = std::move(waiter.handler), woken]() mutable { std::move(h)(woken); });
  }

  std::mutex mutex_;
  std::list<Waiter> waiters_;
  std::uint64_t next_id_ = 0;
};

inline void detail::NotifierRegistry::shutdown() {
  std::vector<std::weak_ptr<Notifier>> notifiers;
  {
    std::lock_guard lock(mutex_);
    notifiers.swap(notifiers_);
  }
  for (auto& weak : notifiers) {
    if (auto notifier = weak.lock()) {
      auto gone = notifier->abandon(context());
      gone.clear();
    }
  }
}

}  // namespace tessarel::runtime
