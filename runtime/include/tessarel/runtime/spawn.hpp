#pragma once
// Starting tasks: detached, or with a handle whose join() awaits the end.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "tessarel/runtime/notifier.hpp"

namespace tessarel::runtime {

// What escapes a detached task is a fault in our code: report it on standard
// error and end that task only.
void report_task_fault(std::exception_ptr e) noexcept;

inline void spawn_detached(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (e) report_task_fault(e);
  });
}

template <class T>
class JoinHandle {
  using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
  struct State {
    std::shared_ptr<Notifier> notifier = Notifier::create();
    bool done = false;
    std::optional<Value> value;
    std::exception_ptr fault;
  };

public:
  // Waits for the task to end and yields its result. A fault that escaped
  // the task is rethrown here. Call once.
  boost::asio::awaitable<T> join() {
    auto state = state_;
    auto ready = [&] { return state->done; };
    while (!co_await state->notifier->wait(ready)) {
    }
    if (state->fault) std::rethrow_exception(state->fault);
    if constexpr (!std::is_void_v<T>) co_return std::move(*state->value);
  }

  bool finished() const {
    std::lock_guard lock(state_->notifier->mutex());
    return state_->done;
  }

private:
  template <class U>
  friend JoinHandle<U> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<U> task);
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

template <class T>
JoinHandle<T> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  JoinHandle<T> handle;
  auto state = handle.state_;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(ex, std::move(task), [state](std::exception_ptr e) {
      std::lock_guard lock(state->notifier->mutex());
      state->fault = e;
      state->done = true;
      state->notifier->notify_all_locked();
    });
  } else {
    boost::asio::co_spawn(ex, std::move(task), [state](std::exception_ptr e, T value) {
      std::lock_guard lock(state->notifier->mutex());
      state->fault = e;
      if (!e) state->value.emplace(std::move(value));
      state->done = true;
      state->notifier->notify_all_locked();
    });
  }
  return handle;
}

}  // namespace tessarel::runtime
