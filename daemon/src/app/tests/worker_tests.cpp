// The worker's command loop with services the test controls.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/worker.hpp"
#include "fake_services.hpp"

namespace tessarel::app {
namespace {

using testing::Behaviour;
using testing::FakeServices;

WorkerCommand start(std::uint64_t row, std::string alias, std::uint16_t port = 8080) {
  serve::ServiceConfig config;
  config.alias = std::move(alias);
  config.password = "pw";
  config.port = port;
  return WorkerCommand{WorkerCommand::Start{std::move(config), std::make_shared<serve::ServiceShared>(), row}};
}
WorkerCommand stop(std::uint64_t row) { return WorkerCommand{WorkerCommand::Stop{row}}; }
WorkerCommand shutdown() { return WorkerCommand{WorkerCommand::Shutdown{}}; }

// A worker thread with its own runtime, as the window starts it.
struct WorkerHarness {
  std::shared_ptr<FakeServices> fake = FakeServices::create();
  std::optional<CommandSender> cmd_tx;
  std::optional<LogReceiver> log_rx;
  std::thread thread;

  WorkerHarness() {
    auto [ctx, crx] = runtime::make_channel<WorkerCommand>();
    auto [ltx, lrx] = runtime::make_channel<std::string>();
    cmd_tx.emplace(std::move(ctx));
    log_rx.emplace(std::move(lrx));
    thread = std::thread(worker_thread_main, std::move(crx), std::move(ltx), fake->runner());
  }
  ~WorkerHarness() {
    cmd_tx.reset();
    if (thread.joinable()) thread.join();
  }
  void send(WorkerCommand c) { ASSERT_TRUE(cmd_tx->send(std::move(c))); }
  // Ends the loop with Shutdown and waits for the thread (and so its runtime) to end.
  void finish() {
    send(shutdown());
    thread.join();
  }
  // Every line the services sent, once the worker has ended.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (;;) {
      auto r = log_rx->try_recv();
      if (auto* line = std::get_if<std::string>(&r)) out.push_back(*line);
      else return out;
    }
  }
  std::string next_line() {
    auto line = log_rx->recv();
    return line.value_or("<log channel closed>");
  }
};

TEST(Worker, SecondStartForARunningRowIsDropped) {
  WorkerHarness w;
  w.send(start(3, "first"));
  w.send(start(3, "second"));
  w.send(start(4, "other"));
  w.fake->wait_count(2);
  std::set<std::string> aliases{w.fake->at(0)->config.alias, w.fake->at(1)->config.alias};
  EXPECT_EQ(aliases, (std::set<std::string>{"first", "other"}));  // row 3's second Start started nothing
  w.fake->release(0);
  w.fake->release(1);
  w.finish();
  EXPECT_EQ(w.fake->count(), 2u);
  EXPECT_TRUE(w.lines().empty());
}

TEST(Worker, FailedServiceLogsRowIdAndOutermostMessageAndFreesItsRow) {
  WorkerHarness w;
  w.fake->queue(Behaviour::FailAtOnce, "bind endpoint");
  w.send(start(0, "svc"));
  EXPECT_EQ(w.next_line(), "service 0 FAILED: bind endpoint");
  // The entry is gone, so the row can be started again.
  w.send(start(0, "svc"));
  w.fake->wait_count(2);
  w.send(stop(0));
  w.fake->wait_stopped(1);
  EXPECT_TRUE(w.fake->at(1)->stop_value);
  w.fake->release(1);
  w.fake->wait_ended(1);
  w.finish();
  EXPECT_TRUE(w.lines().empty());  // a stopped service logs nothing here
}

TEST(Worker, StopForAnUnknownRowChangesNothing) {
  WorkerHarness w;
  w.send(start(1, "svc"));
  w.fake->wait_count(1);
  w.send(stop(7));
  w.send(start(1, "again"));  // still running: dropped
  w.send(start(2, "marker"));
  w.fake->wait_count(2);
  EXPECT_EQ(w.fake->at(1)->config.alias, "marker");
  EXPECT_FALSE(w.fake->at(0)->stopped);
  w.fake->release(0);
  w.fake->release(1);
  w.finish();
  EXPECT_TRUE(w.lines().empty());
}

TEST(Worker, RestartWhileTheFirstServiceIsStoppingKeepsTheNewEntry) {
  WorkerHarness w;
  w.send(start(5, "first"));
  w.send(stop(5));
  w.fake->wait_stopped(0);  // still stopping: waits for its release
  w.send(start(5, "second"));
  w.fake->wait_count(2);
  EXPECT_EQ(w.fake->at(1)->config.alias, "second");

  // The first task ends (with an error, so its line marks that it is done
  // with the table) and must leave the second service's entry alone.
  w.fake->release(0, "closed late");
  EXPECT_EQ(w.next_line(), "service 5 FAILED: closed late");
  w.send(start(5, "third"));  // the second still holds row 5: dropped
  w.send(stop(5));
  w.fake->wait_stopped(1);
  // Stopped by this Stop (true sent), not by its sender going away with an
  // entry the first task took.
  EXPECT_TRUE(w.fake->at(1)->stop_value);
  w.fake->release(1);
  w.fake->wait_ended(1);
  w.finish();
  EXPECT_EQ(w.fake->count(), 2u);
  EXPECT_TRUE(w.lines().empty());
}

TEST(Worker, ShutdownStopsEveryServiceAndIgnoresLaterCommands) {
  WorkerHarness w;
  for (std::uint64_t row = 0; row < 3; ++row) w.send(start(row, "svc" + std::to_string(row)));
  w.fake->wait_count(3);
  for (std::size_t i = 0; i < 3; ++i) w.fake->release(i);  // each ends as soon as it is stopped
  w.send(shutdown());
  (void)w.cmd_tx->send(start(9, "late"));  // refused once the loop has ended
  w.thread.join();
  for (std::size_t i = 0; i < 3; ++i) {
    auto run = w.fake->at(i);
    // Raised by Shutdown; the runtime's shutdown may cut the stopping short.
    EXPECT_TRUE(run->stopped || (run->cancelled && run->stop_value_at_cancel)) << i;
  }
  EXPECT_EQ(w.fake->count(), 3u);
}

TEST(Worker, ReleasedCommandChannelEndsTheLoopWithoutRaisingStops) {
  WorkerHarness w;
  w.fake->queue(Behaviour::UntilCancelled);
  w.fake->queue(Behaviour::UntilCancelled);
  w.send(start(0, "a"));
  w.send(start(1, "b"));
  w.fake->wait_count(2);
  w.cmd_tx.reset();
  w.thread.join();
  for (std::size_t i = 0; i < 2; ++i) {
    auto run = w.fake->at(i);
    EXPECT_TRUE(run->cancelled) << i;  // ended by the runtime's shutdown
    EXPECT_FALSE(run->stop_value_at_cancel) << i;
  }
}

TEST(Worker, LinesToAClosedWindowAreDropped) {
  WorkerHarness w;
  w.send(start(0, "svc"));
  w.fake->wait_count(1);
  w.log_rx.reset();  // the window is gone
  w.fake->release(0, "fails after the window closed");
  w.send(stop(0));
  w.fake->wait_ended(0);
  w.send(start(1, "still works"));
  w.fake->wait_count(2);
  w.fake->release(1);
  w.finish();
  EXPECT_EQ(w.fake->count(), 2u);
}

TEST(WindowLogSink, ForwardsLinesUnchanged) {
  auto [tx, rx] = runtime::make_channel<std::string>();
  auto sink = make_window_log_sink(std::move(tx));
  (*sink)("[svc] endpoint id: ab");
  (*sink)("");
  EXPECT_EQ(rx.recv().value(), "[svc] endpoint id: ab");
  EXPECT_EQ(rx.recv().value(), "");
  sink.reset();
  EXPECT_FALSE(rx.recv().has_value());  // the sink held the only sender
}

}  // namespace
}  // namespace tessarel::app
