/*
 * Runs the configured services side by side as tasks and holds the process until Ctrl-C. One stop
 * sender gives each task its own receiver; after the signal it fires once and the tasks are
 * joined. A service that fails logs its error and ends alone, so the run keeps waiting even when
 * all of them have failed.
 */
#include "main/headless.hpp"

#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "main/ctrl_c.hpp"
#include "main/environment.hpp"
#include "main/headless_options.hpp"
#include "tessarel/runtime/spawn.hpp"

namespace tessarel::daemon {

namespace {

// A fault escaping a service task is reported when it happens; the task
// ends and the run goes on.
boost::asio::awaitable<void> reporting_faults(boost::asio::awaitable<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    runtime::report_task_fault(std::current_exception());
  }
}

}  // namespace

boost::asio::awaitable<void> headless_service_task(serve::ServiceConfig config, runtime::StopReceiver stop,
                                                   serve::LogSink log, serve::SharedStatus status) {
  // `log` is the one argument not moved, because the failure line below still needs it.
  auto result = co_await serve::run_service(std::move(config), std::move(stop), log, std::move(status));
  if (!result) (*log)("FATAL: " + result.error().message());
}

boost::asio::awaitable<Result<void>> run_headless(const ArgumentList& args) {
  auto services = read_services(args, read_environment_variable);
  if (!services) co_return fail(std::move(services.error()));

  auto executor = co_await boost::asio::this_coro::executor;
  runtime::StopSender stop;
  // Held to the end, so the signal always has a receiver.
  auto own_receiver = stop.subscribe();

  std::vector<runtime::JoinHandle<void>> tasks;
  tasks.reserve(services->size());
  for (auto& config : *services) {
    auto body = headless_service_task(std::move(config), stop.subscribe(), make_headless_sink(),
                                      std::make_shared<serve::ServiceShared>());
    tasks.push_back(runtime::spawn(executor, reporting_faults(std::move(body))));
  }

  co_await wait_for_ctrl_c();
  print_log_line("Ctrl-C received, shutting down");
  stop.send(true);
  // The joins keep this frame, and with it `stop`, alive until the services have wound down.
  for (auto& task : tasks) co_await task.join();
  co_return Result<void>{};
}

}  // namespace tessarel::daemon
