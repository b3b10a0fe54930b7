// Windows passes one wide command line; argv (in the ANSI code page) is not
// used.
#ifdef _WIN32

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cwchar>
#include <string>

#include "main/command_line.hpp"

namespace tessarel::daemon {

namespace {

std::u16string to_u16(const wchar_t* text, std::size_t size) {
  std::u16string out;
  out.reserve(size);
  for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<char16_t>(text[i]));
  return out;
}

// The running program's full path, or empty text when it cannot be found.
std::u16string program_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (size == 0) return {};
    if (size < buffer.size()) return to_u16(buffer.data(), size);
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

Result<ArgumentList> platform_arguments(int, char**) {
  const wchar_t* line = GetCommandLineW();
  std::u16string text;
  if (line != nullptr) text = to_u16(line, std::wcslen(line));
  std::u16string path;
  if (text.empty()) path = program_path();
  return arguments_from_command_line(text, path);
}

}  // namespace tessarel::daemon

#endif
