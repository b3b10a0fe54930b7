#include "app/run_window.hpp"

#include "app/window_shell.hpp"
#include "serve/service.hpp"

namespace tessarel::app {

Result<void> run_window() { return run_window_shell(serve::run_service); }

}  // namespace tessarel::app
