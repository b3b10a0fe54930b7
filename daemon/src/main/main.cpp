/*
 * Installs the terminate handler before anything else, then reads the arguments and runs the
 * program under run_guarded; unreadable arguments give status 1.
 */
#include "main/command_line.hpp"
#include "main/console.hpp"
#include "main/daemon_main.hpp"
#include "main/fault.hpp"

int main(int argc, char** argv) {
  using namespace tessarel::daemon;
  install_fault_handler();
  return run_guarded([&] {
    auto args = platform_arguments(argc, argv);
    if (!args) {
      write_line(stderr, "Error: " + args.error().chain());
      return EXIT_FAILURE_STATUS;
    }
    return daemon_main(*args);
  });
}
