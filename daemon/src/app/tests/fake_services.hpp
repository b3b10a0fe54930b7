#pragma once
// Services the tests control, standing in for run_service behind the
// worker: each start is recorded, and each run does what the test queued
// for it.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/worker.hpp"

namespace tessarel::app::testing {

enum class Behaviour {
  UntilStop,       // waits for its stop signal, then for the test's release
  FailAtOnce,      // fails before doing anything
  UntilCancelled,  // never ends by itself; only the runtime's shutdown ends it
};

struct FakeRun {
  serve::ServiceConfig config;
  serve::SharedStatus status;
  Behaviour behaviour = Behaviour::UntilStop;
  std::optional<std::string> fail_message;  // the run's error when it ends
  runtime::StopSender release;
  bool stopped = false;
  bool stop_value = false;  // what the stop signal held when the run woke
  bool ended = false;
  bool cancelled = false;
  bool stop_value_at_cancel = false;
};

class FakeServices : public std::enable_shared_from_this<FakeServices> {
public:
  static std::shared_ptr<FakeServices> create() { return std::shared_ptr<FakeServices>(new FakeServices()); }

  // What the next start does; UntilStop when nothing is queued.
  void queue(Behaviour b, std::optional<std::string> fail_message = std::nullopt) {
    std::lock_guard lock(mutex_);
    queued_.push_back({b, std::move(fail_message)});
  }

  ServiceRunner runner() {
    auto self = shared_from_this();
    return [self](serve::ServiceConfig config, runtime::StopReceiver stop, serve::LogSink log,
                  serve::SharedStatus status) {
      return run(self, std::move(config), std::move(stop), std::move(log), std::move(status));
    };
  }

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return runs_.size();
  }
  std::shared_ptr<FakeRun> at(std::size_t i) {
    std::lock_guard lock(mutex_);
    return runs_.at(i);
  }

  // Waits (without a time limit of its own; ctest bounds the test) until
  // `pred` holds under the lock.
  template <class Pred>
  void wait_for(Pred pred) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return pred(runs_); });
  }
  void wait_count(std::size_t n) {
    wait_for([n](const auto& runs) { return runs.size() >= n; });
  }
  void wait_stopped(std::size_t i) {
    wait_for([i](const auto& runs) { return runs.size() > i && runs[i]->stopped; });
  }
  void wait_ended(std::size_t i) {
    wait_for([i](const auto& runs) { return runs.size() > i && runs[i]->ended; });
  }
  void release(std::size_t i, std::optional<std::string> fail_message = std::nullopt) {
    std::lock_guard lock(mutex_);
    runs_.at(i)->fail_message = std::move(fail_message);
    runs_.at(i)->release.send(true);
  }

private:
  FakeServices() = default;

  struct Queued {
    Behaviour behaviour;
    std::optional<std::string> fail_message;
  };

  // Marks the run cancelled when its frame is destroyed before it ended.
  struct CancelGuard {
    std::shared_ptr<FakeServices> fake;
    std::shared_ptr<FakeRun> run;
    const runtime::StopReceiver* stop;
    ~CancelGuard() {
      std::lock_guard lock(fake->mutex_);
      if (!run->ended) {
        run->cancelled = true;
        run->stop_value_at_cancel = stop->value();
      }
      fake->changed_.notify_all();
    }
  };

  static boost::asio::awaitable<Result<void>> run(std::shared_ptr<FakeServices> self, serve::ServiceConfig config,
                                                  runtime::StopReceiver stop, serve::LogSink /*log*/,
                                                  serve::SharedStatus status) {
    auto fake_run = std::make_shared<FakeRun>();
    std::optional<runtime::StopReceiver> release;
    {
      std::lock_guard lock(self->mutex_);
      fake_run->config = config;
      fake_run->status = status;
      if (!self->queued_.empty()) {
        fake_run->behaviour = self->queued_.front().behaviour;
        fake_run->fail_message = self->queued_.front().fail_message;
        self->queued_.pop_front();
      }
      release.emplace(fake_run->release.subscribe());
      self->runs_.push_back(fake_run);
      self->changed_.notify_all();
    }
    CancelGuard guard{self, fake_run, &stop};

    if (fake_run->behaviour == Behaviour::FailAtOnce) {
      self->mark_ended(*fake_run);
      co_return fail(Error::context(*fake_run->fail_message, Error("lower cause")));
    }
    if (fake_run->behaviour == Behaviour::UntilCancelled) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
      co_return Result<void>{};
    }
    co_await stop.changed();
    {
      std::lock_guard lock(self->mutex_);
      fake_run->stopped = true;
      fake_run->stop_value = stop.value();
      self->changed_.notify_all();
    }
    co_await release->changed();
    std::optional<std::string> message;
    {
      std::lock_guard lock(self->mutex_);
      message = fake_run->fail_message;
    }
    self->mark_ended(*fake_run);
    if (message) co_return fail(Error::context(*message, Error("lower cause")));
    co_return Result<void>{};
  }

  void mark_ended(FakeRun& r) {
    std::lock_guard lock(mutex_);
    r.ended = true;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Queued> queued_;
  std::vector<std::shared_ptr<FakeRun>> runs_;
};

}  // namespace tessarel::app::testing
