#include "tessarel/runtime/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "tessarel/runtime/spawn.hpp"

namespace tessarel::runtime {

Runtime::Runtime(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  work_.emplace(context_.get_executor());
  threads_.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i) {
      threads_.emplace_back([this] { context_.run(); });
    }
  } catch (...) {
    // A thread that cannot start: join the ones that did, so the error
    // reaches the caller instead of std::terminate.
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  context_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void report_task_fault(std::exception_ptr e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "internal fault in a task: %s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "internal fault in a task\n");
  }
}

}  // namespace tessarel::runtime
