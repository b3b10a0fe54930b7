#pragma once
// The asynchronous runtime of headless mode.

#include <memory>

#include "tessarel/runtime/runtime.hpp"

namespace tessarel::daemon {

// A multi-threaded runtime with the default worker count. One that cannot
// be built is an internal fault: the process ends with status 101.
std::unique_ptr<runtime::Runtime> build_headless_runtime();

}  // namespace tessarel::daemon
