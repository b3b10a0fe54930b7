#include "main/daemon_main.hpp"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "app/run_window.hpp"
#include "main/console.hpp"
#include "main/fault.hpp"
#include "main/headless.hpp"
#include "tessarel/runtime/runtime.hpp"

namespace tessarel::daemon {

namespace {

int headless_main(const ArgumentList& args) {
  std::optional<runtime::Runtime> rt;
  try {
    rt.emplace();  // default worker count
  } catch (const std::exception& e) {
    internal_fault(std::string("the asynchronous runtime failed to build: ") + e.what());
  }
  const Result<void> result = rt->block_on(run_headless(args));
  if (!result) {
    write_line(stderr, "[daemon] FATAL: " + result.error().chain());
    return EXIT_FAILURE_STATUS;
  }
  rt->shutdown();
  return EXIT_SUCCESS_STATUS;
}

int window_main() {
  const Result<void> result = app::run_window();
  if (!result) {
    write_line(stderr, "Error: " + result.error().chain());
    return EXIT_FAILURE_STATUS;
  }
  return EXIT_SUCCESS_STATUS;
}

}  // namespace

int daemon_main(const ArgumentList& args) {
  if (is_headless(args)) return headless_main(args);
  return window_main();
}

}  // namespace tessarel::daemon
