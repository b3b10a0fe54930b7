/*
 * Builds the runtime and ends the process on a standard exception, so the caller needs no error
 * path and no null check.
 */
#include "main/headless_runtime.hpp"

#include <exception>
#include <string>

#include "main/fault.hpp"

namespace tessarel::daemon {

std::unique_ptr<runtime::Runtime> build_headless_runtime() {
  try {
    return std::make_unique<runtime::Runtime>();
  } catch (const std::exception& e) {
    internal_fault(std::string("the asynchronous runtime failed to build: ") + e.what());
  }
}

}  // namespace tessarel::daemon
