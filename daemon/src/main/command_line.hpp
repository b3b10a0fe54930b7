#pragma once
// The argument list and the choice of mode.
//
// On Windows the program receives its command line as one UTF-16 text and
// splits it itself, by the rules of the Microsoft C run-time; elsewhere the
// system hands over the arguments already split.

#include <string>
#include <string_view>
#include <vector>

#include "tessarel/runtime/error.hpp"

namespace tessarel::daemon {

// The arguments as UTF-8 texts, argument 0 (the program name) first.
using ArgumentList = std::vector<std::string>;

inline constexpr std::string_view MODE_WORD = "--headless";

// Splits a wide command line by the Microsoft C run-time rules. An empty
// line yields `program_path` alone.
std::vector<std::u16string> split_command_line(std::u16string_view line, std::u16string_view program_path);

// UTF-16 to UTF-8; an unpaired surrogate is an error.
Result<std::string> utf16_to_utf8(std::u16string_view text);

// The whole argument list from a wide command line, or an error when an
// argument is not valid Unicode.
Result<ArgumentList> arguments_from_command_line(std::u16string_view line, std::u16string_view program_path);

// True when any argument, argument 0 included, is exactly the mode word.
bool is_headless(const ArgumentList& args);

// The running program's argument list, from the operating system: the wide
// command line on Windows, argv elsewhere.
Result<ArgumentList> platform_arguments(int argc, char** argv);

}  // namespace tessarel::daemon
