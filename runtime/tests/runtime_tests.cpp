/*
 * Checks errors, races, stop signals, semaphores, channels, join handles and shutdown against live
 * thread pools and short real delays. A test's own thread is not a pool thread: it enters
 * coroutine code through block_on(), either on a body directly or on the join() of a spawned task.
 * Because block_on() returns after the task has ended, bodies may capture test locals by
 * reference. Spawned lambdas instead take their state as parameters, which are kept in the
 * coroutine frame after the lambda itself is gone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <thread>

#include "tessarel/runtime/channel.hpp"
#include "tessarel/runtime/error.hpp"
#include "tessarel/runtime/race.hpp"
#include "tessarel/runtime/runtime.hpp"
#include "tessarel/runtime/semaphore.hpp"
#include "tessarel/runtime/spawn.hpp"
#include "tessarel/runtime/stop_signal.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace tessarel;
using namespace tessarel::runtime;

namespace {

// A wait that records whether it ran to its end or was cancelled.
struct Probe {
  // Atomic because pool threads set the flags and the test thread reads them.
  std::atomic<bool> finished{false};
  std::atomic<bool> cancelled{false};
};

asio::awaitable<int> timed_value(int value, std::chrono::milliseconds after, Probe* probe) {
  asio::steady_timer t(co_await asio::this_coro::executor, after);
  boost::system::error_code ec;
  // redirect_error turns a cancelled wait into an error code instead of an exception, so the
  // coroutine goes on and can record the cancellation.
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) {
    probe->cancelled = true;
    co_return -1;
  }
  probe->finished = true;
  co_return value;
}

asio::awaitable<int> ready_value(int value) { co_return value; }

}  // namespace

TEST(ErrorTest, OutermostMessageAndChain) {
  Error plain("early eof");
  EXPECT_EQ(plain.message(), "early eof");
  EXPECT_EQ(plain.chain(), "early eof");
  EXPECT_EQ(plain.cause(), nullptr);
  // Built from the inside out: message() gives the outermost text alone, while chain() joins every
  // level with ": ".
  Error wrapped = Error::context("failed to bind iroh endpoint", Error::context("bind udp", Error("address in use")));
  EXPECT_EQ(wrapped.message(), "failed to bind iroh endpoint");
  EXPECT_EQ(wrapped.chain(), "failed to bind iroh endpoint: bind udp: address in use");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "bind udp");
  Result<int> r = fail("x");
  EXPECT_FALSE(r.has_value());
}

TEST(RuntimeTest, BlockOnReturnsValueAndRethrows) {
  Runtime rt(4);
  EXPECT_EQ(rt.block_on(ready_value(7)), 7);
  auto thrower = []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine. The throw then happens while the task
    // runs, travels through the promise in block_on() and is rethrown by result.get().
    co_return;
  };
  EXPECT_THROW(rt.block_on(thrower()), std::runtime_error);
}

TEST(RaceTest, LoserIsCancelledAndFinishedBeforeReturn) {
  Runtime rt(4);
  Probe fast, slow;
  auto body = [&]() -> asio::awaitable<std::variant<int, int>> {
    co_return co_await race(timed_value(1, 10ms, &fast), timed_value(2, 10s, &slow));
  };
  auto start = std::chrono::steady_clock::now();
  auto r = rt.block_on(body());
  // Far below the loser's 10 s timer, so a race that sat out the slower side would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_EQ(r.index(), 0u);
  EXPECT_EQ(std::get<0>(r), 1);
  EXPECT_TRUE(fast.finished);
  // The loser saw its cancellation before race() returned.
  EXPECT_TRUE(slow.cancelled);
  EXPECT_FALSE(slow.finished);
}

TEST(RaceTest, SecondSideCanWin) {
  Runtime rt(2);
  Probe a, b;
  auto body = [&]() -> asio::awaitable<std::variant<int, int>> {
    co_return co_await race(timed_value(1, 10s, &a), timed_value(2, 5ms, &b));
  };
  auto r = rt.block_on(body());
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), 2);
  EXPECT_TRUE(a.cancelled);
}

TEST(RaceTest, FairWhenBothReady) {
  Runtime rt(1);
  int first = 0;
  // A fair choice gives a mean of 200 wins with a standard deviation of 10 (the root of 400 * 0.5
  // * 0.5), so the bounds below lie ten deviations out.
  constexpr int kRounds = 400;
  auto body = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto r = co_await race(ready_value(0), ready_value(1));
      if (r.index() == 0) ++first;
    }
  };
  rt.block_on(body());
  // Each side should win about half the time; 400 rounds keep 100..300 far
  // outside chance.
  EXPECT_GT(first, 100);
  EXPECT_LT(first, 300);
}

TEST(RaceTest, TimeoutCancelsOpAndOpWinsTies) {
  Runtime rt(2);
  Probe slow;
  auto body = [&]() -> asio::awaitable<std::optional<int>> {
    co_return co_await with_timeout(timed_value(5, 10s, &slow), 20ms);
  };
  EXPECT_FALSE(rt.block_on(body()).has_value());
  EXPECT_TRUE(slow.cancelled);
  // An op that is ready at once beats an already-expired deadline.
  auto tie = []() -> asio::awaitable<std::optional<int>> {
    co_return co_await with_deadline(ready_value(9), std::chrono::steady_clock::now() - 1s);
  };
  // Repeated because a tie settled by chance could pass once; fifty passes in a row at even odds
  // would be about 1 in 10^15.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(rt.block_on(tie()), 9);
}

TEST(StopSignalTest, WaitCompletesOnAnySendOrSenderGone) {
  Runtime rt(2);
  {
    StopSender sender;
    auto rx = sender.subscribe();
    auto waiter = spawn(rt.executor(), [](StopReceiver rx) -> asio::awaitable<bool> {
      co_return co_await rx.changed();
    }(rx));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(waiter.finished());
    // The receiver compares versions, not values: its seen_ is 0 and this send makes the version
    // 1, so the wait completes although the value stays false.
    sender.send(false);  // false stops too
    EXPECT_TRUE(rt.block_on(waiter.join()));
  }
  {
    auto sender = std::make_unique<StopSender>();
    auto rx = sender->subscribe();
    auto waiter = spawn(rt.executor(), [](StopReceiver rx) -> asio::awaitable<bool> {
      co_return co_await rx.changed();
    }(rx));
    // The version stays 0 here; the wait completes through sender_alive turning false. No sleep is
    // needed first, since a waiter that starts late finds the flag already cleared.
    sender.reset();
    EXPECT_TRUE(rt.block_on(waiter.join()));
  }
}

TEST(StopSignalTest, SendWhileNotWaitingIsSeenByNextWait) {
  Runtime rt(2);
  StopSender sender;
  auto rx = sender.subscribe();
  sender.send(true);
  auto body = [](StopReceiver rx) -> asio::awaitable<std::optional<bool>> {
    // The limit turns a missed change into an empty result rather than a hung test.
    co_return co_await with_timeout(rx.changed(), 5s);
  };
  auto r = rt.block_on(body(rx));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(rx.value());
}

TEST(StopSignalTest, CancelledWaitLeavesNoWaiterBehind) {
  Runtime rt(2);
  StopSender sender;
  auto rx = sender.subscribe();
  auto body = [](StopReceiver rx) -> asio::awaitable<void> {
    for (int i = 0; i < 100; ++i) {
      auto r = co_await with_timeout(rx.changed(), 1ms);
      EXPECT_FALSE(r.has_value());
    }
  };
  rt.block_on(body(rx));
  // Notifies after a hundred cancelled waits, so an entry left behind by one of them would be
  // reached here.
  sender.send(true);
}

TEST(SemaphoreTest, PermitsAreOwnedAndHandedOver) {
  Runtime rt(4);
  auto sem = Semaphore::create(2);
  auto p1 = sem->try_acquire();
  auto p2 = sem->try_acquire();
  ASSERT_TRUE(p1 && p2);
  EXPECT_FALSE(sem->try_acquire().has_value());
  auto waiter = spawn(rt.executor(), [](std::shared_ptr<Semaphore> s) -> asio::awaitable<bool> {
    auto p = co_await s->acquire();
    co_return p.has_value();
  }(sem));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waiter.finished());
  // With a waiter parked, give_back() passes the slot on without raising available_. The count
  // goes from 0 to 1 when the waiter's own permit is destroyed, before its join() completes; p2
  // still holds the other slot.
  p1.reset();  // handed to the waiter, who then drops it
  EXPECT_TRUE(rt.block_on(waiter.join()));
  EXPECT_EQ(sem->available(), 1u);
}

TEST(SemaphoreTest, CancelledAcquireTakesNothing) {
  Runtime rt(2);
  auto sem = Semaphore::create(1);
  auto held = sem->try_acquire();
  auto body = [](std::shared_ptr<Semaphore> s) -> asio::awaitable<bool> {
    auto r = co_await with_timeout(s->acquire(), 10ms);
    co_return r.has_value();
  };
  EXPECT_FALSE(rt.block_on(body(sem)));
  // Were the cancelled acquire still queued, this permit would be handed to it and the count would
  // stay 0.
  held.reset();
  EXPECT_EQ(sem->available(), 1u);
}

TEST(SemaphoreTest, ManyTasksNeverExceedLimit) {
  Runtime rt(8);
  auto sem = Semaphore::create(3);
  std::atomic<int> inside{0}, peak{0};
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 64; ++i) {
    tasks.push_back(spawn(rt.executor(), [](std::shared_ptr<Semaphore> s, std::atomic<int>* in,
                                            std::atomic<int>* pk) -> asio::awaitable<void> {
      auto p = co_await s->acquire();
      int now = ++*in;
      int old = pk->load();
      // Raises the peak to at least `now`. A failed exchange reloads `old`: with now = 3 and old =
      // 2, if another task stores 3 first, old becomes 3 and the loop ends.
      while (now > old && !pk->compare_exchange_weak(old, now)) {
      }
      // Holds the permit across a suspension so that tasks overlap and the limit is put under
      // load.
      co_await sleep_for(1ms);
      // Runs before `p` is destroyed, so a task is counted only while it holds a permit.
      --*in;
    }(sem, &inside, &peak)));
  }
  // Joining every task also keeps `inside` and `peak` alive for as long as the tasks point to
  // them.
  for (auto& t : tasks) rt.block_on(t.join());
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(sem->available(), 3u);
}

TEST(ChannelTest, FifoDisconnectAndClosedReceiver) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_TRUE(std::holds_alternative<ChannelEmpty>(rx.try_recv()));
  std::thread producer([tx2 = tx] {
    for (int i = 0; i < 1000; ++i) tx2.send(i);
  });
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(rx.recv(), i);
  // The producer's sender copy goes with its thread, leaving `tx` as the last sender.
  producer.join();
  tx.send(5);
  { auto gone = std::move(tx); }
  // Queued values still arrive after the last sender is gone.
  EXPECT_EQ(rx.recv(), 5);
  EXPECT_FALSE(rx.recv().has_value());
  EXPECT_TRUE(std::holds_alternative<ChannelDisconnected>(rx.try_recv()));

  auto [tx3, rx3] = make_channel<std::string>();
  { auto dropped = std::move(rx3); }
  EXPECT_FALSE(tx3.send("x"));
}

TEST(JoinHandleTest, JoinAwaitsTasksInOrder) {
  Runtime rt(4);
  std::vector<JoinHandle<int>> tasks;
  for (int i = 0; i < 10; ++i) {
    tasks.push_back(spawn(rt.executor(), [](int v) -> asio::awaitable<int> {
      // Later tasks sleep less (10 ms for 0, 1 ms for 9), so they tend to end in reverse while the
      // joins go forward; a join on a finished task must still yield its value. The sum of 0 to 9
      // is 45.
      co_await sleep_for(std::chrono::milliseconds(10 - v));
      co_return v;
    }(i)));
  }
  auto all = [&]() -> asio::awaitable<int> {
    int sum = 0;
    for (auto& t : tasks) sum += co_await t.join();
    co_return sum;
  };
  EXPECT_EQ(rt.block_on(all()), 45);
}

TEST(NotifierTest, WaitParkedAtRuntimeShutdownIsDroppedWithTheRuntime) {
  // The sender outlives the runtime: its last send and its release must not
  // reach the dead context, and the parked task's frame must not leak
  // (AddressSanitizer checks both).
  StopSender sender;
  // Zero permits, so the acquire below has to park.
  auto sem = Semaphore::create(0);
  {
    Runtime rt(2);
    spawn_detached(rt.executor(), [](StopReceiver rx) -> asio::awaitable<void> {
      co_await rx.changed();
    }(sender.subscribe()));
    spawn_detached(rt.executor(), [](std::shared_ptr<Semaphore> s) -> asio::awaitable<void> {
      auto permit = co_await s->acquire();
    }(sem));
    // Gives both tasks time to park before the runtime is destroyed at the end of this scope.
    std::this_thread::sleep_for(20ms);
  }
  sender.send(true);
  EXPECT_EQ(sem->available(), 0u);
  auto permit = sem->try_acquire();
  EXPECT_FALSE(permit.has_value());
}
