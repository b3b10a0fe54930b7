#pragma once
// In-memory stand-ins for the transport's connection and endpoint, with the
// shapes serve_connection and run_service_on expect. Streams are pipes; the
// test drives the client side.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "memory_stream.hpp"
#include "tessarel/crypto/crypto.hpp"
#include "tessarel/runtime/error.hpp"
#include "tessarel/runtime/notifier.hpp"

namespace tessarel::testing {

struct FakeBiStream {
  PipeWriter send;
  PipeReader recv;
};

struct FakeConnectionState {
  std::shared_ptr<runtime::Notifier> notifier = runtime::Notifier::create();
  std::deque<FakeBiStream> incoming;  // opened by the client, not yet accepted
  bool closed = false;
  std::optional<std::pair<std::uint64_t, std::string>> closed_with;  // the service's close
  std::size_t accepted = 0;
};

class FakeConnection {
public:
  FakeConnection() = default;
  FakeConnection(crypto::Bytes32 remote, std::shared_ptr<FakeConnectionState> s)
      : remote_(remote), state_(std::move(s)) {}

  crypto::Bytes32 remote_id() const { return remote_; }

  boost::asio::awaitable<Result<FakeBiStream>> accept_bi() {
    auto state = state_;
    std::optional<FakeBiStream> taken;
    bool closed = false;
    auto ready = [&] {
      if (!state->incoming.empty()) {
        taken.emplace(std::move(state->incoming.front()));
        state->incoming.pop_front();
        ++state->accepted;
        return true;
      }
      closed = state->closed;
      return closed;
    };
    // A wake-up does not run ready(): wait again until it holds.
    while (!taken && !closed) {
      if (!co_await state->notifier->wait(ready)) co_return fail("accept cancelled");
    }
    if (!taken) co_return fail("connection lost");
    co_return std::move(*taken);
  }

  void close(std::uint64_t code, std::string_view reason) {
    std::lock_guard lock(state_->notifier->mutex());
    state_->closed = true;
    state_->closed_with.emplace(code, std::string(reason));
    state_->notifier->notify_all_locked();
  }

private:
  crypto::Bytes32 remote_{};
  std::shared_ptr<FakeConnectionState> state_;
};

// The client's end of a fake connection.
class FakeClient {
public:
  explicit FakeClient(crypto::Bytes32 id) : id_(id) {}

  FakeConnection service_side() const { return FakeConnection(id_, state_); }
  const crypto::Bytes32& id() const { return id_; }

  struct Halves {
    std::unique_ptr<PipeWriter> send;
    std::unique_ptr<PipeReader> recv;
    std::shared_ptr<PipeState> request_state;  // what the service has not read yet
  };
  Halves open_bi() {
    Pipe requests, answers;
    Halves mine{std::move(requests.writer), std::move(answers.reader), requests.state};
    std::lock_guard lock(state_->notifier->mutex());
    state_->incoming.push_back(FakeBiStream{std::move(*answers.writer), std::move(*requests.reader)});
    state_->notifier->notify_all_locked();
    return mine;
  }
  void close() {
    std::lock_guard lock(state_->notifier->mutex());
    state_->closed = true;
    state_->notifier->notify_all_locked();
  }
  std::optional<std::pair<std::uint64_t, std::string>> closed_with() const {
    std::lock_guard lock(state_->notifier->mutex());
    return state_->closed_with;
  }
  std::size_t pending_streams() const {
    std::lock_guard lock(state_->notifier->mutex());
    return state_->incoming.size();
  }
  std::size_t accepted_streams() const {
    std::lock_guard lock(state_->notifier->mutex());
    return state_->accepted;
  }

private:
  crypto::Bytes32 id_;
  std::shared_ptr<FakeConnectionState> state_ = std::make_shared<FakeConnectionState>();
};

}  // namespace tessarel::testing
