/*
 * Turns the text of an http URL into its separate, already encoded parts and joins those parts
 * back into text. parse_url works from left to right on one shrinking view: scheme, authority,
 * path, query, fragment. The host takes its own route, being percent-decoded, checked, lower-cased
 * and, if its last label looks numeric, rewritten as a dotted IPv4 address. The other text parts
 * pass through append_encoded with the set that fits their place. The Url methods add only
 * separators, so they rely on the fields being encoded beforehand.
 */
#include "tessarel/http/url.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace tessarel::http {

namespace {

using Set = bool (*)(unsigned char);

// The base of the other sets. It covers 0x7F and all bytes from 0x80 up, so UTF-8 text is escaped
// byte by byte: 0xC3 0xA9 becomes %C3%A9. No set contains the percent sign, so an escape already
// in the input stays as it is and %20 does not turn into %2520.
bool c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
// Not a subset of query_set: the backtick is escaped here but not in a query, while "#" is left
// alone because a fragment runs to the end of the input.
bool fragment_set(unsigned char c) {
  return c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool query_set(unsigned char c) {
  return c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool special_query_set(unsigned char c) { return query_set(c) || c == '\''; }
bool path_set(unsigned char c) {
  return query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
// Covers the characters that separate the parts of an authority, so a name or password cannot be
// misread when the URL is written out and parsed again. The range from "[" to "]" includes the
// backslash.
bool userinfo_set(unsigned char c) {
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= ']') ||
         c == '|';
}

// The high half of the byte picks the first digit and the low half the second: a space, 0x20,
// becomes %20.
void append_encoded(std::string& out, unsigned char c, Set set) {
  static constexpr char hex[] = "0123456789ABCDEF";
  if (set(c)) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 0xF];
  } else {
    out += static_cast<char>(c);
  }
}

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Path segments are compared while still encoded, so the escaped spellings of a dot have to be
// listed, in either letter case.
bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Returns -1 for anything that is not a hex digit. ipv4_number also uses it for smaller radixes
// and rejects digits that are too large itself.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An incomplete or malformed escape such as "%4" or "%zz" is copied unchanged. For a host this
    // means refusal, as parse_host does not allow a percent sign after decoding.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The IPv4 number parser: decimal, 0x-prefixed hex or 0-prefixed octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // An empty part is no number, but "0x" alone is: the prefix is removed, the loop has nothing to
  // read and the value is 0. "0x7F" gives 127, "010" gives 8, and "08" fails because 8 is not an
  // octal digit.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // The cap is just under 2^40, so one more step by 16 stays far inside 64 bits, and it is still
    // above 2^32, the largest limit parse_ipv4 compares with.
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // saturate: only "too big" matters
  }
  return value;
}

// Returns at least one part, even for empty input, so callers may use back() unchecked. "a.b."
// gives "a", "b" and an empty part. The parts are views into the argument and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
  return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  }
  // Four numbers leave one byte for the last (limit 256); a single number may use all 32 bits
  // (limit 2^32).
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

bool forbidden_domain_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|': case '%':
      return true;
    default:
      return c < 0x20 || c == 0x7F;
  }
}

// Decoding comes before the checks, so an escaped "/" or "@" is refused like a plain one, and
// "%41" ends up as "a". Decoding happens once: "%2541" becomes "%41", whose percent sign is then
// forbidden.
Result<std::string> parse_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') return fail("IPv6 hosts are not supported");
  std::string domain = percent_decode(input);
  for (char& c : domain) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return fail("internationalised domain names are not supported");
    if (forbidden_domain_code_point(u)) return fail("forbidden host code point");
    c = lower(c);
  }
  if (domain.empty()) return fail("empty host");
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

bool is_authority_end(char c) { return c == '/' || c == '\\' || c == '?' || c == '#'; }

}  // namespace

std::string Url::authority() const {
  std::string out = host;
  if (port) {
    out += ':';
    out += std::to_string(*port);
  }
  return out;
}

std::string Url::request_target() const {
  std::string out = path;
  if (query) {
    out += '?';
    out += *query;
  }
  return out;
}

std::string Url::href_without_fragment() const {
  std::string out = "http://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) {
      out += ':';
      out += password;
    }
    out += '@';
  }
  out += authority();
  out += request_target();
  return out;
}

std::string Url::href() const {
  std::string out = href_without_fragment();
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

// Each step removes what it has read from the front of s, so the steps depend on their order. The
// first violation ends the parse with an error, and no partly filled Url is returned.
Result<Url> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, then every tab and newline.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  // s and the views cut from it point into this string, so it must stay unchanged until the end of
  // the function.
  std::string input;
  input.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  std::string_view s = input;

  // Scheme.
  if (s.empty() || !is_alpha(static_cast<unsigned char>(s[0]))) return fail("relative URL without a base");
  std::size_t colon = 0;
  while (colon < s.size() && (is_alpha(static_cast<unsigned char>(s[colon])) ||
                              is_digit(static_cast<unsigned char>(s[colon])) || s[colon] == '+' ||
                              s[colon] == '-' || s[colon] == '.')) {
    ++colon;
  }
  // The colon must follow the scheme characters directly. Text such as "localhost/x" has none
  // there and counts as a relative URL.
  if (colon == s.size() || s[colon] != ':') return fail("relative URL without a base");
  if (!iequals(s.substr(0, colon), "http")) return fail("not an http URL");
  s.remove_prefix(colon + 1);

  // Special authority (ignore) slashes: any run of "/" and "\".
  while (!s.empty() && (s.front() == '/' || s.front() == '\\')) s.remove_prefix(1);

  Url url;
  // Authority: up to the first "/", "\", "?" or "#"; credentials end at the last "@".
  std::size_t end = 0;
  while (end < s.size() && !is_authority_end(s[end])) ++end;
  std::string_view authority = s.substr(0, end);
  s.remove_prefix(end);
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view credentials = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    if (authority.empty()) return fail("credentials without a host");
    bool in_password = false;
    std::string* target = &url.username;
    for (std::size_t i = 0; i < credentials.size(); ++i) {
      auto c = static_cast<unsigned char>(credentials[i]);
      // Only the first colon separates name and password. "u:p:q" gives the name "u" and the
      // password "p%3Aq".
      if (c == ':' && !in_password) {
        in_password = true;
        target = &url.password;
        continue;
      }
      append_encoded(*target, c, userinfo_set);
    }
  }
  // Host and port. A ":" inside brackets belongs to an IPv6 host.
  std::size_t port_colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      port_colon = i;
      break;
    }
  }
  // Without a port the position is npos, and substr then takes the whole authority.
  std::string_view host_text = authority.substr(0, port_colon);
  if (host_text.empty()) return fail("empty host");
  auto host = parse_host(host_text);
  if (!host) return fail(host.error());
  url.host = std::move(*host);
  if (port_colon != std::string_view::npos) {
    std::string_view port_text = authority.substr(port_colon + 1);
    std::uint32_t port = 0;
    for (char c : port_text) {
      if (!is_digit(static_cast<unsigned char>(c))) return fail("invalid port");
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checking after each digit keeps the value small enough that a long run of digits cannot
      // overflow it.
      if (port > 65535) return fail("invalid port");
    }
    if (!port_text.empty() && port != 80) url.port = static_cast<std::uint16_t>(port);
  }

  // Path: segments split at "/" and "\", dot segments resolved.
  std::vector<std::string> segments;
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '/' || s[0] == '\\')) i = 1;
  std::string buffer;
  // The end of the input acts as one more delimiter, so the last segment goes through the same
  // branches as the others.
  for (;; ++i) {
    const bool at_end = i >= s.size();
    const char c = at_end ? '\0' : s[i];
    if (at_end || c == '/' || c == '\\' || c == '?' || c == '#') {
      const bool slash = !at_end && (c == '/' || c == '\\');
      // For "/a/b/.." the segments are "a" and "b"; the dots remove "b", and since no slash
      // follows, an empty segment is added, giving "/a/". In "/a/../b" a slash follows, so the
      // result is just "/b". At the root there is nothing to remove and the dots vanish.
      if (double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (!slash) segments.emplace_back();
      } else if (single_dot(buffer)) {
        if (!slash) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
      if (!slash) break;
    } else {
      append_encoded(buffer, static_cast<unsigned char>(c), path_set);
    }
  }
  for (const auto& segment : segments) {
    url.path += '/';
    url.path += segment;
  }
  if (url.path.empty()) url.path.push_back('/');
  s.remove_prefix(std::min(i, s.size()));

  // Query, then fragment.
  if (!s.empty() && s.front() == '?') {
    s.remove_prefix(1);
    std::size_t hash = s.find('#');
    std::string query;
    for (char c : s.substr(0, hash)) append_encoded(query, static_cast<unsigned char>(c), special_query_set);
    // Set even when nothing follows the "?", so that "/p?" keeps its question mark when written
    // out; an absent query writes none.
    url.query = std::move(query);
    s.remove_prefix(hash == std::string_view::npos ? s.size() : hash);
  }
  if (!s.empty() && s.front() == '#') {
    s.remove_prefix(1);
    std::string fragment;
    for (char c : s) append_encoded(fragment, static_cast<unsigned char>(c), fragment_set);
    url.fragment = std::move(fragment);
  }
  return url;
}

}  // namespace tessarel::http
