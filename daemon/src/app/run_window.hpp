#pragma once
// Window mode: runs the desktop window on the calling (main) thread until
// it is closed.

#include "tessarel/runtime/error.hpp"

namespace tessarel::app {

// Success after the window was closed; an error (the window shell's
// diagnostic text) when the window could not run.
Result<void> run_window();

}  // namespace tessarel::app
