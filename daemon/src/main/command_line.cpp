/*
 * Turns one UTF-16 command line into UTF-8 arguments and checks an argument list for the mode
 * word. Splitting comes first and works on raw 16-bit units, so an unpaired surrogate only shows
 * up when each piece is converted. The first bad piece abandons the whole list, with its index in
 * the error. No state is kept between calls.
 */
#include "main/command_line.hpp"

#include <algorithm>
#include <cstdint>

namespace tessarel::daemon {

namespace {

constexpr char16_t SPACE = u' ';
constexpr char16_t TAB = u'\t';
constexpr char16_t QUOTE = u'"';
constexpr char16_t BACKSLASH = u'\\';

bool is_blank(char16_t c) { return c == SPACE || c == TAB; }

}  // namespace

std::vector<std::u16string> split_command_line(std::u16string_view line, std::u16string_view program_path) {
  std::vector<std::u16string> args;
  if (line.empty()) {
    args.emplace_back(program_path);
    return args;
  }

  std::size_t i = 0;
  const std::size_t n = line.size();

  // Argument 0 has no escapes: a quote only toggles quoting.
  std::u16string current;
  bool in_quotes = false;
  for (; i < n; ++i) {
    const char16_t c = line[i];
    if (c == QUOTE) {
      in_quotes = !in_quotes;
    } else if (is_blank(c) && !in_quotes) {
      break;
    } else {
      current.push_back(c);
    }
  }
  while (i < n && is_blank(line[i])) ++i;
  // Added even when empty: a line that starts with a blank has an empty argument 0.
  args.push_back(std::move(current));

  current.clear();
  in_quotes = false;
  while (i < n) {
    const char16_t c = line[i];
    if (is_blank(c) && !in_quotes) {
      // Runs of blanks are skipped before each argument, so an empty text here can only come from
      // a pair of quotes, as in a "" b.
      args.push_back(std::move(current));
      current.clear();
      while (i < n && is_blank(line[i])) ++i;
      continue;
    }
    if (c == BACKSLASH) {
      std::size_t count = 0;
      while (i < n && line[i] == BACKSLASH) {
        ++count;
        ++i;
      }
      if (i < n && line[i] == QUOTE) {
        // Before a quote, each pair of backslashes gives one. Three and a quote give one backslash
        // and a literal quote; four give two backslashes and leave the quote for the next pass,
        // where it acts as a quote.
        current.append(count / 2, BACKSLASH);
        if (count % 2 == 1) {
          current.push_back(QUOTE);  // escaped: literal, quoting unchanged
          ++i;
        }
      } else {
        // Without a quote after them, backslashes stay as they are, as in a\\b.
        current.append(count, BACKSLASH);
      }
      continue;
    }
    if (c == QUOTE && in_quotes) {
      if (i + 1 < n && line[i + 1] == QUOTE) {
        // Quoting stays on afterwards, so "a""b" is the single argument a"b.
        current.push_back(QUOTE);  // "" inside quotes: one literal quote
        i += 2;
        continue;
      }
      if (i + 1 == n) {
        // A closing quote at the very end keeps the argument even when empty.
        ++i;
        // Leaves in_quotes set, which is what makes the final test keep an empty "" argument.
        break;
      }
      in_quotes = false;
      ++i;
      continue;
    }
    if (c == QUOTE) {
      in_quotes = true;
      ++i;
      continue;
    }
    current.push_back(c);
    ++i;
  }
  // Trailing blanks add nothing, while a quote left open still yields its argument.
  if (!current.empty() || in_quotes) args.push_back(std::move(current));
  return args;
}

Result<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // The bounds test comes first, so a high surrogate at the very end is rejected without
      // reading past the text.
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
        return fail("unpaired surrogate in UTF-16 text");
      }
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The index then moves on once more,
      // past the low half.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(text[i + 1]) - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return fail("unpaired surrogate in UTF-16 text");
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      // Four bits, then six and six: U+20AC becomes E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

Result<ArgumentList> arguments_from_command_line(std::u16string_view line, std::u16string_view program_path) {
  ArgumentList args;
  const auto wide = split_command_line(line, program_path);
  args.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    auto text = utf16_to_utf8(wide[i]);
    if (!text) {
      // The index counts argument 0, so 1 means the first argument after the program name.
      return fail_with_context("command line argument " + std::to_string(i) + " is not valid unicode",
                               std::move(text.error()));
    }
    args.push_back(std::move(*text));
  }
  return args;
}

bool is_headless(const ArgumentList& args) {
  // Compares whole arguments, so --headless=1 does not count.
  return std::ranges::any_of(args, [](const std::string& arg) { return arg == MODE_WORD; });
}

}  // namespace tessarel::daemon
