// The system hands over the arguments already split; they are taken as they
// come (bytes, expected to be UTF-8).
#ifndef _WIN32

#include "main/command_line.hpp"

namespace tessarel::daemon {

Result<ArgumentList> platform_arguments(int argc, char** argv) {
  ArgumentList args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return args;
}

}  // namespace tessarel::daemon

#endif
