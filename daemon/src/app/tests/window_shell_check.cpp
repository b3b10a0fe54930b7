// The window shell with a stand-in service that comes online at once and
// runs until stopped: the real-window test's program while no full daemon
// is at hand. Reports like the daemon: "Error: {}" and exit status 1.
#include <cstdio>

#include "app/window_shell.hpp"

namespace {

using namespace tessarel;

void set_state(serve::ServiceShared& status, serve::ServiceState state) {
  std::lock_guard lock(status.mutex);
  status.state = std::move(state);
}

boost::asio::awaitable<Result<void>> stand_in_service(serve::ServiceConfig config, runtime::StopReceiver stop,
                                                      serve::LogSink log, serve::SharedStatus status) {
  set_state(*status, serve::ServiceState::connecting());
  (*log)("[" + config.alias + "] starting stand-in service\u2026");
  set_state(*status, serve::ServiceState::online());
  (*log)("[" + config.alias + "] online on port " + std::to_string(config.port));
  co_await stop.changed();
  set_state(*status, serve::ServiceState::offline());
  co_return Result<void>{};
}

}  // namespace

int main() {
  const auto result = app::run_window_shell(stand_in_service);
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().chain().c_str());
    return 1;
  }
  return 0;
}
