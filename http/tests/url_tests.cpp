/*
 * Checks parse_url and the header vocabulary functions. Fixed tables pin down chosen results, and
 * a longer list of awkward targets is compared with a reference parser run under node. For that
 * comparison the inputs go hex-encoded, one per line, into a temporary file, and the answers are
 * matched to them by position. Without node at build time only the fixed expectations run.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tessarel/http/url.hpp"
#include "tessarel/http/vocab.hpp"

using tessarel::http::parse_url;

namespace {

// Has no trailing slash, so each target follows the authority directly and an empty one tests a
// missing path. The port is not the default for http, so it must survive in href().
const char* const kBase = "http://127.0.0.1:8080";

// Targets appended to kBase: the awkward shapes a client may send.
const std::vector<std::string> kTargets = {
    "", "/", "/index.html", "/a b/c", "/\xC3\xBC/\xC3\xA9?x=\xC3\xBC", "/\xE6\x97\xA5\xE6\x9C\xAC?q=\xE6\x97\xA5",
    "/a/./b/../c", "/a/%2e%2e/b", "/a/.%2E/b", "/a/%2E./b", "/a/%2e/b", "/a/%2E%2e/b", "/..", "/../..",
    "/a/..", "/a/.", "/a/%2e", "/a/b/..?q", "/a/b/.#f", "\\a\\b", "/a\\..\\b", "/a\tb\nc", "/a\rb",
    "/%41%7e", "/[x]|^`{}\"<>", "/..//../a", "/q?a='x'", "/q?a=\"<>`{}^|\\ #f", "/%zz", "/%", "/%2",
    "/%2F/x", "/%2f/x", "//evil.example/x", "///x", "/@", "/a@b", "/user:pass@host/x", "/:", "/:80",
    "/x#frag ment<>\"`", "/x#a#b", "/#", "/?", "/??", "/?#", "/x?a=1&a=2&b", "/x?%zz%41",
    "/ \x01leading", "/trailing \x01 ", "/\x7F\x1F", "/~!$&()*+,;=:@", "/a/b/c/../../..", "/./././x",
    "/a/..%2f..%2fetc", "/.../x", "/..a/x", "/a./b", "/ ..", "/%00", "/\xF0\x9F\x98\x80",
    "/?q=\xF0\x9F\x98\x80#\xC3\xBC", "/x?y#z?w", "/a;b=c/d",
};

// Hex keeps newlines, spaces and control bytes from breaking the one-input-per-line file. The
// unsigned loop variable keeps the shift from going negative: byte 0xC3 gives index 12, then 3, so
// "c3".
std::string to_hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string from_hex(const std::string& h) {
  std::string out;
  // Takes two digits at a time, so "2f" becomes one '/' byte; a lone last digit would be ignored.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

TEST(Url, KnownNormalisations) {
  struct Case {
    std::string target, href;
  };
  // Escaped dots count as dot segments, while other escapes stay as written. In "/..//../a" the
  // first ".." has nothing to remove, the second removes the empty segment between the slashes,
  // and "/a" is left.
  const std::vector<Case> cases = {
      {"", "http://127.0.0.1:8080/"},
      {"/a b/c", "http://127.0.0.1:8080/a%20b/c"},
      {"/a/./b/../c", "http://127.0.0.1:8080/a/c"},
      {"/a/%2e%2e/b", "http://127.0.0.1:8080/b"},
      {"/a/.%2E/b", "http://127.0.0.1:8080/b"},
      {"\\a\\b", "http://127.0.0.1:8080/a/b"},
      {"/a\tb\nc", "http://127.0.0.1:8080/abc"},
      {"/%41%7e", "http://127.0.0.1:8080/%41%7e"},
      {"/..//../a", "http://127.0.0.1:8080/a"},
      {"/q?a='x'", "http://127.0.0.1:8080/q?a=%27x%27"},
      {"/%zz", "http://127.0.0.1:8080/%zz"},
      {"/%2F/x", "http://127.0.0.1:8080/%2F/x"},
      {"//evil.example/x", "http://127.0.0.1:8080//evil.example/x"},
      {"/\xC3\xBC", "http://127.0.0.1:8080/%C3%BC"},
      {"/[x]|^`{}\"<>", "http://127.0.0.1:8080/[x]|%5E%60%7B%7D%22%3C%3E"},
      {"/x ", "http://127.0.0.1:8080/x"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(std::string(kBase) + c.target);
    ASSERT_TRUE(url) << c.target;
    EXPECT_EQ(url->href(), c.href) << c.target;
    // Host and port are checked for each case because no target may alter the authority, not even
    // one starting with two slashes.
    EXPECT_EQ(url->host, "127.0.0.1") << c.target;
    EXPECT_EQ(url->port, 8080) << c.target;
  }
}

TEST(Url, FragmentIsNotPartOfTheRequest) {
  auto url = parse_url("http://127.0.0.1:8080/p?q=1#frag");
  ASSERT_TRUE(url);
  // Only href() keeps the fragment; the request target starts at the path and keeps the query.
  EXPECT_EQ(url->request_target(), "/p?q=1");
  EXPECT_EQ(url->href_without_fragment(), "http://127.0.0.1:8080/p?q=1");
  EXPECT_EQ(url->href(), "http://127.0.0.1:8080/p?q=1#frag");
  EXPECT_EQ(url->authority(), "127.0.0.1:8080");
}

TEST(Url, HostsAndPorts) {
  // 80 is the default for http, so it is stored as no port and left out of href().
  EXPECT_EQ(parse_url("http://127.0.0.1:80/")->port, std::nullopt);
  EXPECT_EQ(parse_url("http://127.0.0.1:80/")->href(), "http://127.0.0.1/");
  // The last part of a short IPv4 address fills the remaining bytes: 0x7f is 127 and 1 becomes
  // 0.0.1.
  EXPECT_EQ(parse_url("http://0x7f.1/")->host, "127.0.0.1");
  EXPECT_EQ(parse_url("http://EXAMPLE.com/")->host, "example.com");
  // The last "@" ends the user info, so the earlier one belongs to the user name and is escaped.
  EXPECT_EQ(parse_url("http://a@b@127.0.0.1/x")->href(), "http://a%40b@127.0.0.1/x");
  // Refused input: a port above 65535 or with a letter, an address part above 255, an empty host,
  // no scheme, a scheme other than http here, and a space in the host.
  EXPECT_FALSE(parse_url("http://127.0.0.1:65536/"));
  EXPECT_FALSE(parse_url("http://127.0.0.1:8x/"));
  EXPECT_FALSE(parse_url("http://256.0.0.1/"));
  EXPECT_FALSE(parse_url("http:///"));
  EXPECT_FALSE(parse_url("/relative"));
  EXPECT_FALSE(parse_url("ftp://127.0.0.1/"));
  EXPECT_FALSE(parse_url("http://a b/"));
}

// The same table through the reference implementation (npm whatwg-url).
TEST(Url, MatchesWhatwgReference) {
#ifndef TESSAREL_NODE
  GTEST_SKIP() << "node not found: the WHATWG reference comparison needs node";
#else
  std::vector<std::string> inputs;
  for (const auto& t : kTargets) inputs.push_back(std::string(kBase) + t);
  // A 5000-byte segment that ".." removes again, followed by 3000 percent signs that begin no
  // valid escape.
  inputs.push_back(std::string(kBase) + "/" + std::string(5000, 'a') + "/../" + std::string(3000, '%'));
  inputs.push_back(std::string(" \t") + kBase + "/x\n ");
  inputs.push_back("HTTP://127.0.0.1:8080/x");
  inputs.push_back("http:\\\\127.0.0.1:8080\\x");
  inputs.push_back("http://127.0.0.1:080/x");
  inputs.push_back("http://0177.0.0.1/x");
  inputs.push_back("http://127.1/x");
  inputs.push_back("http://2130706433/x");
  inputs.push_back("http://u:p@127.0.0.1:8080/x");
  inputs.push_back("http://127.0.0.1.:8080/x");
  // The process id keeps test runs going on at the same time from sharing a file.
  auto file = std::filesystem::temp_directory_path() / ("url-inputs-" + std::to_string(::getpid()));
  {
    // The inner scope closes the stream, and so flushes it, before node opens the file.
    std::ofstream f(file);
    for (const auto& in : inputs) f << (in.empty() ? "-" : to_hex(in)) << "\n";
  }
  // The quotes keep a path with spaces together as one shell argument.
  std::string cmd = std::string("\"") + TESSAREL_NODE + "\" \"" + TESSAREL_HTTP_TEST_DIR + "/whatwg_href.js\" \"" +
                    file.string() + "\" \"" + TESSAREL_NODE_TOOLS + "\"";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  // The pipe is read to its end first, so the child cannot block on a full pipe while pclose waits
  // for it.
  ASSERT_EQ(::pclose(p), 0) << output;
  std::filesystem::remove(file);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = output.find('\n', start);
    lines.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  // Answers are paired with inputs by index, so a missing or extra line would shift the
  // comparisons after it.
  ASSERT_EQ(lines.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto ours = parse_url(inputs[i]);
    if (lines[i] == "FAIL") {
      EXPECT_FALSE(ours) << inputs[i];
      continue;
    }
    // Hex contains no spaces, so the first one separates the href from the host.
    auto space = lines[i].find(' ');
    ASSERT_TRUE(ours) << inputs[i];
    EXPECT_EQ(ours->href(), from_hex(lines[i].substr(0, space))) << "input: " << inputs[i];
    EXPECT_EQ(ours->host, from_hex(lines[i].substr(space + 1))) << "input: " << inputs[i];
  }
#endif
}

TEST(Vocab, MethodsFieldsAndValues) {
  // Methods keep their case: "get" is accepted and not turned into "GET".
  EXPECT_EQ(tessarel::http::parse_method("GET"), "GET");
  EXPECT_EQ(tessarel::http::parse_method("get"), "get");
  EXPECT_EQ(tessarel::http::parse_method("M-SEARCH"), "M-SEARCH");
  EXPECT_FALSE(tessarel::http::parse_method(""));
  EXPECT_FALSE(tessarel::http::parse_method("GE T"));
  EXPECT_FALSE(tessarel::http::parse_method("G\xC3\xA9T"));
  EXPECT_TRUE(tessarel::http::is_valid_field_name("x-custom_1"));
  EXPECT_FALSE(tessarel::http::is_valid_field_name("bad name"));
  EXPECT_FALSE(tessarel::http::is_valid_field_name(""));
  EXPECT_FALSE(tessarel::http::is_valid_field_name("a:b"));
  // Field values may hold tabs and bytes from 0x80 up, but not a newline, which would end the
  // header line early. is_visible_ascii below also takes a tab, yet refuses 0x80.
  EXPECT_TRUE(tessarel::http::is_valid_field_value("a\tb \xFF"));
  EXPECT_TRUE(tessarel::http::is_valid_field_value(""));
  EXPECT_FALSE(tessarel::http::is_valid_field_value("a\nb"));
  EXPECT_FALSE(tessarel::http::is_valid_field_value("a\x7F"));
  EXPECT_TRUE(tessarel::http::is_visible_ascii("a\t~ "));
  EXPECT_FALSE(tessarel::http::is_visible_ascii("\x80"));
}
