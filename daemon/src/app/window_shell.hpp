#pragma once
// The window shell (GLFW, OpenGL 3, Dear ImGui) around the app: runs the
// window on the calling thread until it is closed.

#include "app/worker.hpp"
#include "tessarel/runtime/error.hpp"

namespace tessarel::app {

// `runner` is what each service started from the window runs. An error
// holds GLFW's diagnostic text when the window cannot run.
Result<void> run_window_shell(ServiceRunner runner);

}  // namespace tessarel::app
