/*
 * Builds the text and its newline in one buffer before taking the stream lock, so concurrent lines
 * come out whole and a failed allocation leaves no lock held.
 */
#ifndef _WIN32

#include <stdio.h>

#include <string>

#include "main/console.hpp"

namespace tessarel::daemon {

void write_line(std::FILE* stream, std::string_view text) noexcept {
  std::string line;
  try {
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
  } catch (...) {
    return;  // out of memory: the line is lost
  }
  flockfile(stream);
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
  funlockfile(stream);
}

}  // namespace tessarel::daemon

#endif
