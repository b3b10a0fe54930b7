/*
 * Joins a reader and a writer through one shared PipeState, whose lock belongs to its notifier:
 * the writer changes the state under that lock and wakes waiters, and the reader waits with a
 * predicate that also takes the bytes. Nothing bounds the data, so a write does not wait for the
 * reader. After the writer ends, the reader drains what is left and then gets 0.
 */
#pragma once
// In-memory byte pipes standing in for stream halves: what the writer side
// writes, the reader side reads; releasing the writer ends the stream.

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tessarel/runtime/byte_stream.hpp"
#include "tessarel/runtime/notifier.hpp"

namespace tessarel::testing {

struct PipeState {
  std::shared_ptr<runtime::Notifier> notifier = runtime::Notifier::create();
  std::deque<std::uint8_t> data;
  bool ended = false;
  std::optional<std::string> error;  // a broken stream: reads fail with this
  bool reader_gone = false;          // writes fail once the reader is released
  // Counts what went through write_some; push() adds data without counting it.
  std::size_t total_written = 0;
};

class PipeReader final : public ByteReader {
public:
  PipeReader() = default;
  explicit PipeReader(std::shared_ptr<PipeState> s) : state_(std::move(s)) {}
  PipeReader(PipeReader&& other) noexcept = default;
  ~PipeReader() override {
    // A moved-from or default-built reader has no state and must not mark a pipe as abandoned.
    if (!state_) return;
    std::lock_guard lock(state_->notifier->mutex());
    state_->reader_gone = true;
  }
  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    // This copy keeps the state alive across the wait even if the reader is released meanwhile.
    auto state = state_;
    std::size_t n = 0;
    bool done = false;
    std::optional<std::string> error;
    // The order matters: an error wins over buffered data, and data wins over the end, so no bytes
    // are lost when the writer finishes early.
    auto ready = [&] {
      done = true;
      if (state->error) {
        error = state->error;
        return true;
      }
      if (!state->data.empty()) {
        // Short reads are normal: with 10 bytes queued and room for 4, it takes 4 and leaves 6.
        n = std::min(buf.size(), state->data.size());
        std::copy_n(state->data.begin(), n, buf.begin());
        state->data.erase(state->data.begin(), state->data.begin() + static_cast<std::ptrdiff_t>(n));
        return true;
      }
      done = state->ended;
      return done;
    };
    // A wake-up does not run ready(): wait again until it holds.
    while (!done) {
      if (!co_await state->notifier->wait(ready)) co_return fail("read cancelled");
    }
    if (error) co_return fail(*error);
    co_return n;
  }

private:
  std::shared_ptr<PipeState> state_;
};

class PipeWriter final : public ByteWriter {
public:
  PipeWriter() = default;
  explicit PipeWriter(std::shared_ptr<PipeState> s) : state_(std::move(s)) {}
  PipeWriter(PipeWriter&& other) noexcept = default;
  ~PipeWriter() override {
    if (state_) end();
  }
  Result<void> finish() {
    end();
    return {};
  }
  boost::asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> buf) override {
    std::lock_guard lock(state_->notifier->mutex());
    if (state_->reader_gone) co_return fail("connection lost");
    state_->data.insert(state_->data.end(), buf.begin(), buf.end());
    state_->total_written += buf.size();
    state_->notifier->notify_all_locked();
    co_return buf.size();
  }
  // Lets a test feed the pipe outside a coroutine; it does not look at reader_gone.
  void push(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(state_->notifier->mutex());
    state_->data.insert(state_->data.end(), bytes.begin(), bytes.end());
    state_->notifier->notify_all_locked();
  }
  void end() {
    std::lock_guard lock(state_->notifier->mutex());
    state_->ended = true;
    state_->notifier->notify_all_locked();
  }
  void break_stream(std::string error) {
    std::lock_guard lock(state_->notifier->mutex());
    state_->error = std::move(error);
    state_->notifier->notify_all_locked();
  }

private:
  std::shared_ptr<PipeState> state_;
};

struct Pipe {
  // Must stay the first member, since both halves are initialised from it.
  std::shared_ptr<PipeState> state = std::make_shared<PipeState>();
  std::unique_ptr<PipeWriter> writer = std::make_unique<PipeWriter>(state);
  std::unique_ptr<PipeReader> reader = std::make_unique<PipeReader>(state);
};

}  // namespace tessarel::testing
