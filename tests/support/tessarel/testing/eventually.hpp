#pragma once
// Polling for a condition that another thread brings about.

#include <chrono>
#include <functional>
#include <thread>

namespace tessarel::testing {

// Polls `done` until it holds; false after `limit` (a guard against hangs,
// not a timing assertion).
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

}  // namespace tessarel::testing
