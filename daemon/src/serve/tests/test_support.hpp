#pragma once
// Shared helpers of the service host's tests: a log that records lines, and
// waiting for a condition without timing anything.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serve/service.hpp"
#include "tessarel/testing/eventually.hpp"

namespace tessarel::testing {

class RecordingLog {
public:
  serve::LogSink sink() {
    return serve::make_log_sink([this](std::string line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& line) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace tessarel::testing
