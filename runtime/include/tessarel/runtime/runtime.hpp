#pragma once
// The multi-threaded runtime: one io_context run by a pool of threads, with
// timers and socket I/O, and a way for a plain thread to block on one task.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace tessarel::runtime {

class Runtime {
public:
  // threads == 0: one per hardware thread.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return context_.get_executor(); }
  boost::asio::io_context& context() noexcept { return context_; }
  unsigned thread_count() const noexcept { return static_cast<unsigned>(threads_.size()); }

  // Runs `task` on the pool and blocks the calling thread (not a pool
  // thread) until it ends; returns its result or rethrows what escaped it.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    std::promise<T> done;
    auto result = done.get_future();
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(context_, std::move(task), [&done](std::exception_ptr e) {
        if (e) done.set_exception(e); else done.set_value();
      });
    } else {
      boost::asio::co_spawn(context_, std::move(task), [&done](std::exception_ptr e, T value) {
        if (e) done.set_exception(e); else done.set_value(std::move(value));
      });
    }
    return result.get();
  }

  // Stops the pool and joins its threads; tasks still suspended are
  // destroyed with the context. Called by the destructor.
  void shutdown();

private:
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace tessarel::runtime
