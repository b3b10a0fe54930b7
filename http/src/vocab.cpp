/*
 * Checks the bytes of method names and header fields and compares or folds ASCII text. The name
 * and method checks both rest on is_token. Letter case is handled by hand and not by locale, so
 * bytes outside A to Z stay unchanged.
 */
#include "tessarel/http/vocab.hpp"

namespace tessarel::http {

namespace {
bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_tchar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Letter case is kept, not corrected: "get" is a token too and comes back as "get", an extension
// method distinct from GET.
std::optional<std::string> parse_method(std::string_view text) {
  if (!is_token(text)) return std::nullopt;
  return std::string(text);
}

bool is_valid_field_name(std::string_view name) { return is_token(name); }

// Empty text passes, as it does in is_visible_ascii. The cast matters: with a signed char, bytes
// from 0x80 up would compare as negative and be refused.
bool is_valid_field_value(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
  }
  return true;
}

bool is_visible_ascii(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace tessarel::http
