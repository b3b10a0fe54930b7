#pragma once
// Headless mode: the services from the command line, run until Ctrl-C.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "main/command_line.hpp"
#include "serve/service.hpp"
#include "tessarel/runtime/error.hpp"
#include "tessarel/runtime/stop_signal.hpp"

namespace tessarel::daemon {

// Reads the services, starts one task per service in option order, waits
// for Ctrl-C, then stops them all and awaits every task in start order.
// An error (before anything started) when the command line yields no valid
// service. `args` must outlive the run.
boost::asio::awaitable<Result<void>> run_headless(const ArgumentList& args);

// One service's task: runs it and reports a failure as "FATAL: {}".
boost::asio::awaitable<void> headless_service_task(serve::ServiceConfig config, runtime::StopReceiver stop,
                                                   serve::LogSink log, serve::SharedStatus status);

// The headless sink: "[daemon] {line}" as one whole line on standard output.
void print_log_line(std::string line);

serve::LogSink make_headless_sink();

}  // namespace tessarel::daemon
