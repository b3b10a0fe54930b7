// The environment is read in its wide form: the narrow one is in the ANSI
// code page, not UTF-8.
#ifdef _WIN32

#include <cstdlib>
#include <cwchar>
#include <string>
#include <utility>

#include "main/command_line.hpp"
#include "main/environment.hpp"

namespace tessarel::daemon {

Result<std::string> read_environment_variable(const std::string& name) {
  const std::wstring wide_name(name.begin(), name.end());  // names are ASCII
  const wchar_t* value = _wgetenv(wide_name.c_str());
  if (value == nullptr) return fail(std::string(ENV_NOT_FOUND));
  std::u16string text;
  for (const wchar_t* p = value; *p != L'\0'; ++p) text.push_back(static_cast<char16_t>(*p));
  auto utf8 = utf16_to_utf8(text);
  if (!utf8) return fail(std::string(ENV_NOT_UNICODE));
  return std::move(*utf8);
}

}  // namespace tessarel::daemon

#endif
