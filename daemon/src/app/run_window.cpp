/*
 * Starts the window shell with a runner that moves its four arguments on into serve::run_service,
 * and returns the shell's result unchanged.
 */
#include "app/run_window.hpp"

#include <utility>

#include "app/window_shell.hpp"
#include "serve/service.hpp"

namespace tessarel::app {

Result<void> run_window() {
  auto runner = [](serve::ServiceConfig config, runtime::StopReceiver stop, serve::LogSink log,
                   serve::SharedStatus status) {
    return serve::run_service(std::move(config), std::move(stop), std::move(log), std::move(status));
  };
  return run_window_shell(runner);
}

}  // namespace tessarel::app
