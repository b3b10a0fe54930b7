// A console shows UTF-8 bytes in its own code page, so console output goes
// out as UTF-16; a redirected stream gets the UTF-8 bytes.
#ifdef _WIN32

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <io.h>
#include <stdio.h>

#include <string>

#include "main/console.hpp"

namespace tessarel::daemon {

namespace {

HANDLE console_of(std::FILE* stream) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) return nullptr;
  return handle;
}

}  // namespace

void write_line(std::FILE* stream, std::string_view text) noexcept {
  std::string line;
  try {
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
  } catch (...) {
    return;
  }
  _lock_file(stream);
  HANDLE console = console_of(stream);
  const int size = static_cast<int>(line.size());
  const int wide_size = console != nullptr ? MultiByteToWideChar(CP_UTF8, 0, line.data(), size, nullptr, 0) : 0;
  if (wide_size > 0) {
    std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, line.data(), size, wide.data(), wide_size);
    std::fflush(stream);
    DWORD written = 0;
    WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
  } else {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
  }
  _unlock_file(stream);
}

}  // namespace tessarel::daemon

#endif
