/*
 * Picks one of two run modes from the arguments and maps its result to an exit status; both report
 * an error's chain on standard error, each with its own prefix.
 */
#include "main/daemon_main.hpp"

#include <cstdio>
#include <string>

#include "app/run_window.hpp"
#include "main/console.hpp"
#include "main/headless.hpp"
#include "main/headless_runtime.hpp"
#include "tessarel/runtime/runtime.hpp"

namespace tessarel::daemon {

namespace {

int headless_main(const ArgumentList& args) {
  const auto rt = build_headless_runtime();
  const Result<void> result = rt->block_on(run_headless(args));
  if (!result) {
    write_line(stderr, "[daemon] FATAL: " + result.error().chain());
    return EXIT_FAILURE_STATUS;
  }
  // Reached only after a successful run; on an error the runtime is left to its destructor.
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
