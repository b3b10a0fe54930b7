/*
 * Puts the prefix and the text into one string before write_line, so another thread's output
 * cannot come between them.
 */
#include <cstdio>
#include <utility>

#include "main/console.hpp"
#include "main/headless.hpp"

namespace tessarel::daemon {

void print_log_line(std::string line) {
  line.insert(0, "[daemon] ");
  write_line(stdout, line);
}

serve::LogSink make_headless_sink() { return serve::make_log_sink(print_log_line); }

}  // namespace tessarel::daemon
