#pragma once
// The program's entry: chooses the mode and turns its outcome into the
// process's exit status.

#include "main/command_line.hpp"

namespace tessarel::daemon {

inline constexpr int EXIT_SUCCESS_STATUS = 0;
inline constexpr int EXIT_FAILURE_STATUS = 1;

// Headless mode when any argument is exactly "--headless", else the window.
// Returns the exit status: 0 after Ctrl-C or a closed window, 1 after a
// failed headless start ("[daemon] FATAL: {chain}") or a failed window run
// ("Error: {}"). Internal faults end the process with 101 on their own.
int daemon_main(const ArgumentList& args);

}  // namespace tessarel::daemon
