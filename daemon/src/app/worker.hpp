#pragma once
// The window's worker thread: its own runtime, and a command loop that
// starts and stops services on the window's orders. The worker never calls
// into the window; log lines go back over the log channel and states through
// each row's ServiceShared record.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>

#include "serve/service.hpp"
#include "tessarel/runtime/channel.hpp"
#include "tessarel/runtime/error.hpp"
#include "tessarel/runtime/stop_signal.hpp"

namespace tessarel::app {

struct WorkerCommand {
  struct Start {
    serve::ServiceConfig config;
    serve::SharedStatus status;
    std::uint64_t row_id = 0;
  };
  struct Stop {
    std::uint64_t row_id = 0;
  };
  struct Shutdown {};

  std::variant<Start, Stop, Shutdown> command;
};

using CommandSender = runtime::Sender<WorkerCommand>;
using CommandReceiver = runtime::Receiver<WorkerCommand>;
using LogSender = runtime::Sender<std::string>;
using LogReceiver = runtime::Receiver<std::string>;

// What a started service runs: serve::run_service in the program; tests
// hand in services they control.
using ServiceRunner = std::function<boost::asio::awaitable<Result<void>>(
    serve::ServiceConfig, runtime::StopReceiver, serve::LogSink, serve::SharedStatus)>;

// Row id -> the only sender of that service's stop signal. The serial tells
// a finishing task whether the entry is still its own.
struct RunningServices {
  struct Entry {
    std::uint64_t serial = 0;
    runtime::StopSender stop;
  };
  std::mutex mutex;
  std::unordered_map<std::uint64_t, Entry> entries;
  std::uint64_t next_serial = 0;
};

// The window form of LogSink: each line goes over the log channel as it is;
// a line sent after the window released the channel is dropped.
void forward_log_line(const LogSender& log_tx, std::string line);
serve::LogSink make_window_log_sink(LogSender log_tx);

// The body of one service started from the window.
boost::asio::awaitable<void> gui_service_task(serve::ServiceConfig config, runtime::StopReceiver stop,
                                              serve::LogSink log, serve::SharedStatus status,
                                              std::shared_ptr<RunningServices> running, std::uint64_t row_id,
                                              std::uint64_t serial, ServiceRunner runner);

// The command loop: blocks the calling thread in each receive and spawns the
// service tasks on `executor`. Returns after Shutdown, or once every command
// sender is gone.
void run_worker(CommandReceiver cmd_rx, LogSender log_tx, const boost::asio::any_io_executor& executor,
                ServiceRunner runner);

// Builds the worker's runtime, runs the command loop on this thread, then
// shuts the runtime down (services still running are cancelled).
void run_worker_runtime(CommandReceiver cmd_rx, LogSender log_tx, ServiceRunner runner);

// The worker thread's start routine.
void worker_thread_main(CommandReceiver cmd_rx, LogSender log_tx, ServiceRunner runner);

}  // namespace tessarel::app
