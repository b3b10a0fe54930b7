#pragma once
// In-memory stream halves for the frame tests and the fuzzer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessarel/runtime/byte_stream.hpp"

namespace tessarel::testing {

// Hands out a buffer, at most max_read bytes per call, then ends the stream
// (or fails with end_error, if set). Counts what it handed out.
class MemoryReader final : public ByteReader {
public:
  explicit MemoryReader(std::vector<std::uint8_t> data,
                        std::size_t max_read = std::numeric_limits<std::size_t>::max())
      : data_(std::move(data)), max_read_(std::max<std::size_t>(max_read, 1)) {}

  void fail_at_end(std::string text) { end_error_ = std::move(text); }
  std::size_t handed_out() const noexcept { return pos_; }

  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    if (pos_ == data_.size()) {
      if (end_error_) co_return fail(*end_error_);
      co_return std::size_t{0};
    }
    const std::size_t n = std::min({buf.size(), data_.size() - pos_, max_read_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }

private:
  std::vector<std::uint8_t> data_;
  std::size_t max_read_;
  std::size_t pos_ = 0;
  std::optional<std::string> end_error_;
};

// A 4-byte length prefix announcing `announced`, then `available` body bytes
// made up on demand (never held), then the end of the stream.
class GeneratedFrameReader final : public ByteReader {
public:
  GeneratedFrameReader(std::uint32_t announced, std::uint64_t available)
      : prefix_{static_cast<std::uint8_t>(announced), static_cast<std::uint8_t>(announced >> 8),
                static_cast<std::uint8_t>(announced >> 16), static_cast<std::uint8_t>(announced >> 24)},
        total_(4 + available) {}

  std::uint64_t handed_out() const noexcept { return pos_; }

  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    const std::uint64_t left = total_ - pos_;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left));
    std::size_t i = 0;
    for (; i < n && pos_ + i < 4; ++i) buf[i] = prefix_[pos_ + i];
    std::fill(buf.begin() + static_cast<std::ptrdiff_t>(i), buf.begin() + static_cast<std::ptrdiff_t>(n), 0xA5);
    pos_ += n;
    co_return n;
  }

private:
  std::uint8_t prefix_[4];
  std::uint64_t total_;
  std::uint64_t pos_ = 0;
};

// Collects written bytes, taking at most max_write per call; once `room`
// bytes are taken it takes nothing more (or fails with error, if set).
class MemoryWriter final : public ByteWriter {
public:
  explicit MemoryWriter(std::size_t max_write = std::numeric_limits<std::size_t>::max(),
                        std::size_t room = std::numeric_limits<std::size_t>::max())
      : max_write_(std::max<std::size_t>(max_write, 1)), room_(room) {}

  void fail_when_full(std::string text) { error_ = std::move(text); }
  const std::vector<std::uint8_t>& data() const noexcept { return data_; }
  std::size_t calls() const noexcept { return calls_; }

  boost::asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> buf) override {
    ++calls_;
    const std::size_t n = std::min({buf.size(), max_write_, room_ - data_.size()});
    if (n == 0 && error_) co_return fail(*error_);
    data_.insert(data_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }

private:
  std::size_t max_write_;
  std::size_t room_;
  std::vector<std::uint8_t> data_;
  std::size_t calls_ = 0;
  std::optional<std::string> error_;
};

}  // namespace tessarel::testing
