/*
 * Replaces the network with queues in memory, so a test decides when a client connects, opens a
 * stream or goes away. The test and the service side share state objects: one side queues an item
 * or sets a flag under the notifier's mutex and wakes the waiters, and the accepting coroutine
 * takes the item from the front. FakeClient drives a single connection, while FakeNetState drives
 * an endpoint with its handshakes and shutdown. The behaviour switches and state_now are read
 * without a lock in places, so set them before the service runs.
 */
#pragma once
// In-memory stand-ins for the transport's connection and endpoint, with the
// shapes serve_connection and run_service_on expect. Streams are pipes; the
// test drives the client side.

#include <deque>
#include <functional>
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

// The service's ends of two pipes: it reads requests from recv and writes answers to send. The
// client holds the opposite ends in FakeClient::Halves.
struct FakeBiStream {
  PipeWriter send;
  PipeReader recv;
};

struct FakeConnectionState {
  // Its mutex guards the other fields.
  std::shared_ptr<runtime::Notifier> notifier = runtime::Notifier::create();
  std::deque<FakeBiStream> incoming;  // opened by the client, not yet accepted
  bool closed = false;
  // Set only by FakeConnection::close(). A client that leaves or an endpoint that closes sets just
  // closed, so a test can tell a deliberate close by the service from a lost connection.
  std::optional<std::pair<std::uint64_t, std::string>> closed_with;  // the service's close
  std::size_t accepted = 0;
};

class FakeConnection {
public:
  // Has no state behind it; assign a real connection before calling accept_bi() or close().
  FakeConnection() = default;
  FakeConnection(crypto::Bytes32 remote, std::shared_ptr<FakeConnectionState> s)
      : remote_(remote), state_(std::move(s)) {}

  crypto::Bytes32 remote_id() const { return remote_; }

  boost::asio::awaitable<Result<FakeBiStream>> accept_bi() {
    // The coroutine's own reference keeps the state alive while it waits, even if the
    // FakeConnection is gone by then.
    auto state = state_;
    std::optional<FakeBiStream> taken;
    bool closed = false;
    auto ready = [&] {
      // The queue is looked at before the closed flag, so streams opened before a close are still
      // delivered. With two queued and then a close, two calls succeed and the third fails with
      // "connection lost".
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
    // A later close replaces the code and reason of an earlier one.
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
  std::shared_ptr<FakeConnectionState> state() const { return state_; }
  const crypto::Bytes32& id() const { return id_; }

  struct Halves {
    std::unique_ptr<PipeWriter> send;
    std::unique_ptr<PipeReader> recv;
    std::shared_ptr<PipeState> request_state;  // what the service has not read yet
  };
  Halves open_bi() {
    // The pipes are crossed: the client keeps the writer of requests and the reader of answers,
    // and the service gets the other two ends.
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
  // A stream moves from pending to accepted in one step: after three opened and one accepted, this
  // gives 2 and accepted_streams() gives 1.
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

namespace tessarel::testing {

// A fake endpoint world: how bind and online behave, the incoming queue, and
// a record of what happened with the service state at that moment.
struct FakeNetState {
  std::shared_ptr<runtime::Notifier> notifier = runtime::Notifier::create();
  enum class Bind { Succeed, Fail, Hang } bind = Bind::Succeed;
  std::string bind_error = "no sockets";
  bool online_hangs = false;
  bool client_fails = false;
  struct Incoming {
    // A handshake fails unless the test puts a connection here.
    Result<FakeConnection> outcome = fail("handshake failed");
    // A null gate lets the handshake finish at once.
    std::shared_ptr<bool> gate;  // the handshake waits until *gate is true
  };
  std::deque<Incoming> incoming;
  // The connections that FakeEndpoint::close() ends. push() does not add to it, so the test has to
  // list them itself.
  std::vector<std::shared_ptr<FakeConnectionState>> connections;
  bool closed = false;
  std::vector<std::string> events;
  std::function<std::string()> state_now;  // the service state, for the record

  void record(const std::string& what) {
    // Called before the lock is taken, so the callback may use locks of its own or this mutex.
    // Without a callback the entry ends in a bare colon.
    std::string state = state_now ? state_now() : "";
    std::lock_guard lock(notifier->mutex());
    events.push_back(what + ":" + state);
  }
  void push(Incoming in) {
    std::lock_guard lock(notifier->mutex());
    incoming.push_back(std::move(in));
    notifier->notify_all_locked();
  }
  void open_gate(const std::shared_ptr<bool>& gate) {
    // The flag changes under the mutex because a waiting handshake tests it in its wait condition.
    std::lock_guard lock(notifier->mutex());
    *gate = true;
    notifier->notify_all_locked();
  }
  // Ends accept() but leaves existing connections open, unlike FakeEndpoint::close().
  void stop_accepting() {
    std::lock_guard lock(notifier->mutex());
    closed = true;
    notifier->notify_all_locked();
  }
  std::vector<std::string> recorded() {
    std::lock_guard lock(notifier->mutex());
    return events;
  }
};

class FakeIncoming {
public:
  FakeIncoming() = default;
  FakeIncoming(std::shared_ptr<FakeNetState> net, FakeNetState::Incoming in) : net_(std::move(net)), in_(std::move(in)) {}
  boost::asio::awaitable<Result<FakeConnection>> handshake() {
    auto net = net_;
    auto gate = in_.gate;
    if (gate) {
      auto ready = [&] { return *gate; };
      while (!ready()) {
        if (!co_await net->notifier->wait(ready)) co_return fail("cancelled");
      }
    }
    // The outcome is read from the object after the wait, so the FakeIncoming must live until the
    // handshake is done.
    co_return in_.outcome;
  }

private:
  std::shared_ptr<FakeNetState> net_;
  FakeNetState::Incoming in_;
};

class FakeEndpoint {
public:
  FakeEndpoint() = default;
  explicit FakeEndpoint(std::shared_ptr<FakeNetState> net) : net_(std::move(net)) {}

  boost::asio::awaitable<void> online() {
    auto net = net_;
    bool up = false;
    // While online_hangs is set the condition never holds, and only cancelling the wait ends the
    // call. It then returns just as it does on success.
    auto ready = [&] { return up = !net->online_hangs; };
    while (!up) {
      if (!co_await net->notifier->wait(ready)) co_return;  // cancelled
    }
  }

  boost::asio::awaitable<std::optional<FakeIncoming>> accept() {
    auto net = net_;
    std::optional<FakeIncoming> taken;
    bool closed = false;
    auto ready = [&] {
      // Here closing comes first, the reverse of accept_bi(): handshakes still queued are not
      // handed out any more.
      if (net->closed) return closed = true;
      if (!net->incoming.empty()) {
        taken.emplace(net, std::move(net->incoming.front()));
        net->incoming.pop_front();
        return true;
      }
      return false;
    };
    while (!taken && !closed) {
      // A cancelled wait and a closed endpoint look the same to the caller: no value.
      if (!co_await net->notifier->wait(ready)) co_return std::nullopt;
    }
    co_return taken;
  }

  // Records the service state seen at close, then ends every connection.
  boost::asio::awaitable<void> close() {
    std::string state = net_->state_now ? net_->state_now() : "";
    std::lock_guard lock(net_->notifier->mutex());
    net_->events.push_back("close:" + state);
    net_->closed = true;
    for (auto& c : net_->connections) {
      // Locks the connection while the endpoint's mutex is held. Code that needs both must take
      // them in this order, or the two sides can block each other.
      std::lock_guard inner(c->notifier->mutex());
      c->closed = true;
      c->notifier->notify_all_locked();
    }
    net_->notifier->notify_all_locked();
    co_return;
  }

private:
  std::shared_ptr<FakeNetState> net_;
};

}  // namespace tessarel::testing
