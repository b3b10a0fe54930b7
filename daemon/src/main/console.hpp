#pragma once
// Whole lines on standard output and standard error.

#include <cstdio>
#include <string_view>

namespace tessarel::daemon {

// Writes `text` and one line feed while holding the stream's lock for the
// whole line, then flushes, so lines from different threads never mix and
// each reaches a pipe or file at once. A failed write is not reported.
void write_line(std::FILE* stream, std::string_view text) noexcept;

}  // namespace tessarel::daemon
