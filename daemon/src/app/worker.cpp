/*
 * Runs services for the window on a separate thread with its own asynchronous runtime. A loop
 * takes commands from a channel: a start records a stop sender under the row id and spawns a
 * detached task, while a stop or shutdown takes entries out and signals them. A task whose service
 * ends by itself removes its own entry, so the loop and the tasks share the map under its mutex. A
 * service's failure becomes a log line sent back to the window.
 */
#include "app/worker.hpp"

#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

#include "tessarel/runtime/runtime.hpp"
#include "tessarel/runtime/spawn.hpp"

namespace tessarel::app {

void forward_log_line(const LogSender& log_tx, std::string line) {
  // False only when the window is gone: nobody is left to show the line.
  (void)log_tx.send(std::move(line));
}

serve::LogSink make_window_log_sink(LogSender log_tx) {
  return serve::make_log_sink([tx = std::move(log_tx)](std::string line) { forward_log_line(tx, std::move(line)); });
}

// The parameters are taken by value because the coroutine is detached and outlives the caller's
// variables.
boost::asio::awaitable<void> gui_service_task(serve::ServiceConfig config, runtime::StopReceiver stop,
                                              serve::LogSink log, serve::SharedStatus status,
                                              std::shared_ptr<RunningServices> running, std::uint64_t row_id,
                                              std::uint64_t serial, ServiceRunner runner) {
  auto service = runner(std::move(config), std::move(stop), log, std::move(status));
  Result<void> result = co_await std::move(service);

  // Leave an entry that a later Start recorded under the same row id alone.
  std::optional<runtime::StopSender> own;
  {
    std::lock_guard lock(running->mutex);
    auto it = running->entries.find(row_id);
    // Suppose row 4 started with serial 0, was stopped and started again with serial 1. When the
    // first task finishes late, it finds serial 1 and must not remove the newer service's stop
    // sender.
    if (it != running->entries.end() && it->second.serial == serial) {
      own.emplace(std::move(it->second.stop));
      running->entries.erase(it);
    }
  }
  // The sender is destroyed after the lock is released, so nothing its destruction sets off runs
  // under the mutex.
  own.reset();

  if (!result) (*log)("service " + std::to_string(row_id) + " FAILED: " + result.error().message());
}

namespace {

void start_service(WorkerCommand::Start start, const std::shared_ptr<RunningServices>& running,
                   const serve::LogSink& log, const boost::asio::any_io_executor& executor,
                   const ServiceRunner& runner) {
  std::optional<runtime::StopReceiver> stop;
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(running->mutex);
    // A row that still has an entry ignores a second Start, so one row id never holds two stop
    // senders.
    if (running->entries.contains(start.row_id)) return;
    serial = running->next_serial++;
    RunningServices::Entry entry{serial, runtime::StopSender()};
    // Subscribes before the entry is moved into the map, so a Stop that comes right after finds a
    // sender with its receiver attached.
    stop.emplace(entry.stop.subscribe());
    running->entries.emplace(start.row_id, std::move(entry));
  }
  // Recorded before the task starts, so a task that ends at once still
  // finds its entry.
  runtime::spawn_detached(executor, gui_service_task(std::move(start.config), std::move(*stop), log,
                                                     std::move(start.status), running, start.row_id, serial, runner));
}

void stop_service(std::uint64_t row_id, RunningServices& running) {
  std::lock_guard lock(running.mutex);
  // Taking the entry out at once lets the row be started again while the old service is still
  // winding down. An unknown row id gives an empty node and nothing happens.
  auto node = running.entries.extract(row_id);
  if (!node.empty()) node.mapped().stop.send(true);
}

void stop_all(RunningServices& running) {
  std::lock_guard lock(running.mutex);
  auto entries = std::move(running.entries);
  // A moved-from map is only in an unspecified valid state, so it is cleared explicitly.
  running.entries.clear();
  for (auto& [row_id, entry] : entries) entry.stop.send(true);
}

}  // namespace

void run_worker(CommandReceiver cmd_rx, LogSender log_tx, const boost::asio::any_io_executor& executor,
                ServiceRunner runner) {
  const serve::LogSink log = make_window_log_sink(std::move(log_tx));
  const auto running = std::make_shared<RunningServices>();
  while (auto received = cmd_rx.recv()) {
    auto& command = received->command;
    if (auto* start = std::get_if<WorkerCommand::Start>(&command)) {
      start_service(std::move(*start), running, log, executor, runner);
    } else if (auto* stop = std::get_if<WorkerCommand::Stop>(&command)) {
      stop_service(stop->row_id, *running);
    } else {
      // Only signals the services without waiting for them; those still running are cancelled by
      // the runtime's shutdown after this loop returns.
      stop_all(*running);
      break;
    }
  }
}

void run_worker_runtime(CommandReceiver cmd_rx, LogSender log_tx, ServiceRunner runner) {
  // An optional lets construction happen inside the try block while the runtime lives on after it.
  std::optional<runtime::Runtime> rt;
  try {
    rt.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "internal fault: building the asynchronous runtime failed: %s\n", e.what());
    return;
  }
  run_worker(std::move(cmd_rx), std::move(log_tx), rt->executor(), std::move(runner));
  rt->shutdown();
}

void worker_thread_main(CommandReceiver cmd_rx, LogSender log_tx, ServiceRunner runner) {
  run_worker_runtime(std::move(cmd_rx), std::move(log_tx), std::move(runner));
}

}  // namespace tessarel::app
