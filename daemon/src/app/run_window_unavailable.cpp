// Placeholder until the window lands: window mode reports that it cannot run.
#include "app/run_window.hpp"

namespace tessarel::app {

Result<void> run_window() { return fail("window mode is not available in this build"); }

}  // namespace tessarel::app
