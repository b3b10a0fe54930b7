/*
 * Checks the command-line functions on literal input, without starting a process. Tables cover the
 * splitting of a UTF-16 line and the choice of headless mode; single tests cover the conversion to
 * UTF-8 and the two steps chained together. Each table row becomes a test of its own through a
 * parameterized fixture, so one failing row does not hide the others.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/command_line.hpp"

namespace tessarel::daemon {
namespace {

// `expected` includes argument 0, and `name` is printed when the comparison fails.
struct SplitCase {
  const char* name;
  std::u16string line;
  std::vector<std::u16string> expected;
};

class SplitCommandLine : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandLine, FollowsTheRunTimeRules) {
  const auto& c = GetParam();
  // No row expects this program path, so a splitter that used it for a non-empty line would fail.
  // The row with a leading blank shows the difference: its argument 0 is empty, not the path.
  EXPECT_EQ(split_command_line(c.line, u"C:\\bin\\tessarel-daemon.exe"), c.expected) << c.name;
}

// Raw strings keep the backslashes readable: R"(...)" is exactly what the
// console hands the program.
const SplitCase SPLIT_CASES[] = {
    {"program alone", u"prog", {u"prog"}},
    {"quoted program path with blanks", uR"("C:\Program Files\t.exe" a)", {uR"(C:\Program Files\t.exe)", u"a"}},
    {"quote inside argument 0 toggles and is dropped", uR"(C:\dir\"my app"\t.exe x)", {uR"(C:\dir\my app\t.exe)", u"x"}},
    {"backslash before a quote in argument 0 is literal", uR"(prog\" a)", {uR"(prog\ a)"}},
    {"leading blank gives an empty argument 0", u" a", {u"", u"a"}},
    {"tabs separate like spaces", u"prog\ta\t \tb", {u"prog", u"a", u"b"}},
    {"runs of blanks are one separator", u"p a   b", {u"p", u"a", u"b"}},
    {"trailing blanks add nothing", u"p a  \t", {u"p", u"a"}},
    {"quoted blanks are literal", uR"(p "a b" c)", {u"p", u"a b", u"c"}},
    {"quoting may start mid-argument", uR"(p a"b c"d)", {u"p", u"ab cd"}},
    {"backslashes without a quote are literal", uR"(p a\\b c\)", {u"p", uR"(a\\b)", uR"(c\)"}},
    {"one backslash escapes a quote", uR"(p a\"b)", {u"p", uR"(a"b)"}},
    {"two backslashes then a quote: one backslash, quoting on", uR"(p a\\"b c")", {u"p", uR"(a\b c)"}},
    {"three backslashes then a quote: one backslash and a literal quote", uR"(p a\\\"b)", {u"p", uR"(a\"b)"}},
    {"four backslashes then a quote: two backslashes, quoting on", uR"(p a\\\\"b c")", {u"p", uR"(a\\b c)"}},
    {"an escaped quote does not switch quoting", uR"(p \"a b)", {u"p", uR"("a)", u"b"}},
    {"escaped quote inside quoting stays inside", uR"(p "a \" b")", {u"p", uR"(a " b)"}},
    {"two quotes inside quoting give one quote", uR"(p "a""b c")", {u"p", uR"(a"b c)"}},
    {"empty quoted argument in the middle", uR"(p "" b)", {u"p", u"", u"b"}},
    {"final pair of quotes gives an empty argument", uR"(p "")", {u"p", u""}},
    {"lone opening quote at the end gives an empty argument", uR"(p ")", {u"p", u""}},
    {"unterminated quoting runs to the end", uR"(p "a b)", {u"p", u"a b"}},
    {"closing quote at the very end", uR"(p a"")", {u"p", u"a"}},
    {"four quotes give one literal quote", uR"(p """")", {u"p", uR"(")"}},
    {"three quotes give one literal quote", uR"(p """)", {u"p", uR"(")"}},
    {"mode word in quotes loses its quotes", uR"(p "--headless")", {u"p", u"--headless"}},
    {"other characters are literal", u"p \u00fc\u2026 'x'", {u"p", u"\u00fc\u2026", u"'x'"}},
};

INSTANTIATE_TEST_SUITE_P(Rules, SplitCommandLine, ::testing::ValuesIn(SPLIT_CASES));

TEST(SplitCommandLineEmpty, EmptyLineGivesTheProgramPath) {
  // An empty line still gives one argument, the path passed in, and that holds when the path is
  // empty too.
  EXPECT_EQ(split_command_line(u"", u"C:\\t.exe"), std::vector<std::u16string>{u"C:\\t.exe"});
  EXPECT_EQ(split_command_line(u"", u""), std::vector<std::u16string>{u""});
}

TEST(Utf16ToUtf8, ConvertsEveryPlane) {
  // The four characters take one, two, three and four bytes in UTF-8, ten in all. U+1F600 is
  // stored in the input as the surrogate pair D83D DE00, so the pair has to be joined before it is
  // encoded.
  EXPECT_EQ(utf16_to_utf8(u"a\u00e9\u2026\U0001F600").value(), "a\xc3\xa9\xe2\x80\xa6\xf0\x9f\x98\x80");
  EXPECT_EQ(utf16_to_utf8(u"").value(), "");
}

TEST(Utf16ToUtf8, RefusesUnpairedSurrogates) {
  // D83D followed by DE00 would be a valid pair, so each text fails only for its missing half: a
  // high surrogate at the end, a low one with nothing before it, and a high one followed by a
  // letter.
  const std::u16string lone_high{u'a', char16_t(0xD83D)};
  const std::u16string lone_low{char16_t(0xDE00), u'a'};
  const std::u16string high_then_letter{char16_t(0xD83D), u'a'};
  EXPECT_FALSE(utf16_to_utf8(lone_high));
  EXPECT_FALSE(utf16_to_utf8(lone_low));
  EXPECT_FALSE(utf16_to_utf8(high_then_letter));
}

TEST(ArgumentsFromCommandLine, SplitsAndConverts) {
  const auto args = arguments_from_command_line(u"t.exe --headless \"--alias\" caf\u00e9", u"");
  ASSERT_TRUE(args);
  // The quotes around --alias are gone and the one UTF-16 unit of the accented letter has become
  // two bytes, so both steps have run.
  EXPECT_EQ(*args, (ArgumentList{"t.exe", "--headless", "--alias", "caf\xc3\xa9"}));
}

TEST(ArgumentsFromCommandLine, RefusesAnArgumentThatIsNotUnicode) {
  std::u16string line = u"t.exe --headless x";
  line.push_back(char16_t(0xD800));
  const auto args = arguments_from_command_line(line, u"");
  ASSERT_FALSE(args);
  // The count starts at 0 with the program: t.exe is 0, --headless is 1 and the bad argument is 2.
  EXPECT_EQ(args.error().message(), "command line argument 2 is not valid unicode");
}

struct ModeCase {
  ArgumentList args;
  bool headless;
};

class ModeChoice : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeChoice, OnlyTheExactWordSelectsHeadless) {
  const auto& c = GetParam();
  // Brackets make blanks visible in the failure message, as in the row with " --headless".
  std::string shown;
  for (const auto& a : c.args) shown += "[" + a + "]";
  EXPECT_EQ(is_headless(c.args), c.headless) << shown;
}

// The mode word counts at any position, even after a --service value, while the near misses differ
// by case, dashes, length or an added character. The last row passes length 11 to keep the NUL
// after the ten characters of "--headless"; a comparison that stopped at the NUL would wrongly
// accept it.
INSTANTIATE_TEST_SUITE_P(
    Words, ModeChoice,
    ::testing::Values(ModeCase{{}, false}, ModeCase{{"prog"}, false}, ModeCase{{"prog", "--headless"}, true},
                      ModeCase{{"--headless"}, true},  // argument 0 counts
                      ModeCase{{"prog", "--service", "a:b:80"}, false},
                      ModeCase{{"prog", "--service", "a:b:80", "--headless"}, true},
                      ModeCase{{"prog", "--HEADLESS"}, false}, ModeCase{{"prog", "-headless"}, false},
                      ModeCase{{"prog", "headless"}, false}, ModeCase{{"prog", "--headless=1"}, false},
                      ModeCase{{"prog", "--headles"}, false}, ModeCase{{"prog", " --headless"}, false},
                      ModeCase{{"prog", std::string("--headless\0", 11)}, false}));

}  // namespace
}  // namespace tessarel::daemon
