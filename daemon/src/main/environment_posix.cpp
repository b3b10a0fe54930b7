/*
 * Looks the variable up in the process environment and copies it before the UTF-8 check; one that
 * is set but empty is not reported as missing.
 */
#ifndef _WIN32

#include <cstdlib>

#include "main/environment.hpp"

namespace tessarel::daemon {

Result<std::string> read_environment_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return fail(std::string(ENV_NOT_FOUND));
  std::string text(value);
  if (!is_valid_utf8(text)) return fail(std::string(ENV_NOT_UNICODE));
  return text;
}

}  // namespace tessarel::daemon

#endif
