/*
 * Table-driven checks of how the command line and the password variable become service
 * configurations. Port texts go through parse_port alone, then whole argument lists through
 * read_services with a fake environment that counts its lookups, so the tests see both the result
 * and whether the variable was consulted. The remaining tests cover the usage text, UTF-8 checking
 * and the real environment reader. The expected error strings are shared constants, since a port
 * error reappears behind a prefix in the --service cases.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "main/environment.hpp"
#include "main/headless_options.hpp"

namespace tessarel::daemon {
namespace {

const std::string EMPTY_STRING = "cannot parse integer from empty string";
const std::string INVALID_DIGIT = "invalid digit found in string";
const std::string TOO_LARGE = "number too large to fit in target type";

struct PortCase {
  std::string text;
  std::optional<std::uint16_t> port;  // nothing: an error
  std::string error;
};

class PortRule : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortRule, ReadsDigitsWithAnOptionalPlus) {
  const auto& c = GetParam();
  const auto port = parse_port(c.text);
  // Only one side of a row counts: with a port, error is ignored; without one, the full chain must
  // equal error, so nothing may be wrapped around parse_port's text.
  if (c.port) {
    ASSERT_TRUE(port) << "'" << c.text << "': " << port.error().message();
    EXPECT_EQ(*port, *c.port) << c.text;
  } else {
    ASSERT_FALSE(port) << "'" << c.text << "' gave " << *port;
    EXPECT_EQ(port.error().chain(), c.error) << c.text;
  }
}

// Zeros in front do not count towards the size, so a long run of them before 65535 still gives
// 65535. "99999x" is too large because 99999 passes 65535 at the fifth digit, before the x is
// reached, while "8x99999" fails at its second character. 4294967296 is 2 to the 32nd, which would
// wrap to 0 in a 32-bit accumulator and must not pass as port 0.
INSTANTIATE_TEST_SUITE_P(
    Table, PortRule,
    ::testing::Values(PortCase{"0", 0, ""}, PortCase{"80", 80, ""}, PortCase{"+80", 80, ""},
                      PortCase{"0080", 80, ""}, PortCase{"65535", 65535, ""}, PortCase{"000000000065535", 65535, ""},
                      PortCase{"", std::nullopt, EMPTY_STRING}, PortCase{"+", std::nullopt, INVALID_DIGIT},
                      PortCase{"-", std::nullopt, INVALID_DIGIT}, PortCase{"-1", std::nullopt, INVALID_DIGIT},
                      PortCase{"++1", std::nullopt, INVALID_DIGIT}, PortCase{" 80", std::nullopt, INVALID_DIGIT},
                      PortCase{"80 ", std::nullopt, INVALID_DIGIT}, PortCase{"8o", std::nullopt, INVALID_DIGIT},
                      PortCase{"\xd9\xa3", std::nullopt, INVALID_DIGIT},  // an Arabic-Indic digit
                      PortCase{"65536", std::nullopt, TOO_LARGE}, PortCase{"4294967296", std::nullopt, TOO_LARGE},
                      // Left to right, the first problem decides.
                      PortCase{"99999x", std::nullopt, TOO_LARGE}, PortCase{"8x99999", std::nullopt, INVALID_DIGIT}));

// The environment as the test sets it up; counts the lookups.
struct FakeEnvironment {
  enum class Kind { Absent, NotUnicode, Value };
  Kind kind = Kind::Absent;
  std::string value;
  int lookups = 0;

  // The returned function keeps a pointer to this object, so the object must stay alive and in
  // place while the reader uses it; lookups then counts the calls made through it.
  EnvironmentLookup lookup() {
    return [this](const std::string& name) -> Result<std::string> {
      ++lookups;
      EXPECT_EQ(name, "TESSAREL_PASSWORD");
      // Built from the shared constants, while the option table spells the texts out, so a changed
      // constant shows up as a failed row.
      if (kind == Kind::Absent) return fail(std::string(ENV_NOT_FOUND));
      if (kind == Kind::NotUnicode) return fail(std::string(ENV_NOT_UNICODE));
      return value;
    };
  }
};

using Kind = FakeEnvironment::Kind;

struct OptionCase {
  // The defaults keep rows short without loosening them: a row that stops after services still
  // demands success and zero environment lookups.
  OptionCase(const char* name, ArgumentList args, Kind env, std::string env_value, std::vector<ServiceSpec> services,
             std::string error = "", int lookups = 0)
      : name(name), args(std::move(args)), env(env), env_value(std::move(env_value)), services(std::move(services)),
        error(std::move(error)), lookups(lookups) {}

  const char* name;
  ArgumentList args;
  Kind env;
  std::string env_value;
  std::vector<ServiceSpec> services;  // expected when error is empty
  std::string error;                  // expected chain; empty: success
  int lookups;                        // expected environment lookups
};

class OptionReading : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionReading, YieldsTheServicesOrTheError) {
  const auto& c = GetParam();
  FakeEnvironment env{c.env, c.env_value};
  const auto result = read_services(c.args, env.lookup());
  // An empty error marks a success row, so a case that expects failure must name its text; its
  // services list is then ignored.
  if (c.error.empty()) {
    ASSERT_TRUE(result) << c.name << ": " << result.error().chain();
    std::vector<ServiceSpec> got;
    for (const auto& config : *result) {
      EXPECT_EQ(config.host, "127.0.0.1") << c.name;
      got.push_back({config.alias, config.password, config.port});
    }
    // Compares order and repeats too: two identical --service options must give two entries.
    EXPECT_EQ(got, c.services) << c.name;
  } else {
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().chain(), c.error) << c.name;
  }
  // Checked on both branches, so an error must also come after the expected number of lookups.
  EXPECT_EQ(env.lookups, c.lookups) << c.name << ": environment lookups";
}

// Objects in one file are initialised from top to bottom, so these strings must stay above
// OPTION_CASES, whose rows copy them.
const std::string USAGE(HEADLESS_USAGE);
const std::string NO_PASSWORD_TEXT(NO_PASSWORD);
const std::string PORT_CONTEXT = "--service port must be a number: ";

// Word 0 is the program name. An option consumes the next word whatever it holds: in "--alias
// --service a:b:80" the alias is "--service" and "a:b:80" is left as a stray word. The last --port
// alone decides, so 9000 followed by x gives 1122, not 9000. A --service value must have exactly
// three pieces between colons: "::1" yields two empty pieces and port 1, while "a:b:c:80" has four
// and fails. A bad port is thus an error for --service but a fallback for --port. Usage is the
// answer when neither a service nor an alias was given.
const OptionCase OPTION_CASES[] = {
    {"mode word alone", {"p", "--headless"}, Kind::Absent, "", {}, USAGE},
    {"no words at all", {"p"}, Kind::Absent, "", {}, USAGE},
    {"argument 0 is never read as an option", {"--service", "--headless"}, Kind::Absent, "", {}, USAGE},
    {"alias without password, variable absent",
     {"p", "--headless", "--alias", "a"}, Kind::Absent, "", {}, NO_PASSWORD_TEXT + ": environment variable not found", 1},
    {"alias without password, variable not unicode",
     {"p", "--headless", "--alias", "a"}, Kind::NotUnicode, "", {}, NO_PASSWORD_TEXT + ": environment variable was not valid unicode", 1},
    {"password from the environment",
     {"p", "--headless", "--alias", "a"}, Kind::Value, "s3:cr et", {{"a", "s3:cr et", 1122}}, "", 1},
    {"empty --password and an empty variable: empty password",
     {"p", "--alias", "a", "--password", ""}, Kind::Value, "", {{"a", "", 1122}}, "", 1},
    {"--password given: the environment is not read",
     {"p", "--alias", "a", "--password", "pw"}, Kind::Value, "env", {{"a", "pw", 1122}}, "", 0},
    {"last alias wins and a bad later --port falls back to 1122",
     {"p", "--alias", "one", "--alias", "two", "--password", "pw", "--port", "9000", "--port", "x"},
     Kind::Absent, "", {{"two", "pw", 1122}}},
    {"last --port wins", {"p", "--alias", "a", "--password", "pw", "--port", "1", "--port", "+0009000"},
     Kind::Absent, "", {{"a", "pw", 9000}}},
    {"--port 0", {"p", "--alias", "a", "--password", "pw", "--port", "0"}, Kind::Absent, "", {{"a", "pw", 0}}},
    {"--port too large is not an error", {"p", "--alias", "a", "--password", "pw", "--port", "65536"},
     Kind::Absent, "", {{"a", "pw", 1122}}},
    {"option values are taken whatever they look like",
     {"p", "--alias", "--port", "--password", "--headless"}, Kind::Absent, "", {{"--port", "--headless", 1122}}},
    {"--alias directly before --service makes that word the alias",
     {"p", "--headless", "--alias", "--service", "a:b:80"}, Kind::Value, "pw", {{"--service", "pw", 1122}}, "", 1},
    {"option joined with = is a stray word", {"p", "--alias=a", "--password", "pw"}, Kind::Absent, "", {}, USAGE},
    {"option names are case-sensitive", {"p", "--Alias", "a", "--SERVICE", "a:b:1"}, Kind::Absent, "", {}, USAGE},
    {"--alias as the last word is ignored", {"p", "--password", "pw", "--alias"}, Kind::Absent, "", {}, USAGE},
    {"--password as the last word is ignored", {"p", "--alias", "a", "--password"}, Kind::Value, "env",
     {{"a", "env", 1122}}, "", 1},
    {"--port as the last word is ignored", {"p", "--alias", "a", "--password", "pw", "--port", "80", "--port"},
     Kind::Absent, "", {{"a", "pw", 80}}},
    {"one --service", {"p", "--headless", "--service", "web:pw:8080"}, Kind::Absent, "", {{"web", "pw", 8080}}},
    {"--service ports with + and leading zeros", {"p", "--service", "a:b:+80", "--service", "c:d:0080"},
     Kind::Absent, "", {{"a", "b", 80}, {"c", "d", 80}}},
    {"empty alias and password, port 1", {"p", "--service", "::1"}, Kind::Absent, "", {{"", "", 1}}},
    {"--service port 0", {"p", "--service", "a:b:0"}, Kind::Absent, "", {{"a", "b", 0}}},
    {"the same alias and port twice: both", {"p", "--service", "a:b:80", "--service", "a:b:80"}, Kind::Absent, "",
     {{"a", "b", 80}, {"a", "b", 80}}},
    {"mode word after the services", {"p", "--service", "a:b:80", "--headless", "stray"}, Kind::Absent, "",
     {{"a", "b", 80}}},
    {"--service wins over the single-service options; environment not read",
     {"p", "--alias", "x", "--port", "9", "--service", "a:b:80"}, Kind::Value, "env", {{"a", "b", 80}}, "", 0},
    {"--service as the last word", {"p", "--headless", "--service"}, Kind::Absent, "", {}, "--service requires alias:password:port"},
    {"--service as the last word after a valid one", {"p", "--service", "a:b:1", "--service"}, Kind::Absent, "", {},
     "--service requires alias:password:port"},
    {"two pieces", {"p", "--service", "a:80"}, Kind::Absent, "", {}, "--service expects <alias>:<password>:<port>"},
    {"four pieces (a colon in the password)", {"p", "--service", "a:b:c:80"}, Kind::Absent, "", {},
     "--service expects <alias>:<password>:<port>"},
    {"empty value", {"p", "--service", ""}, Kind::Absent, "", {}, "--service expects <alias>:<password>:<port>"},
    {"value that looks like an option", {"p", "--service", "--alias", "a"}, Kind::Absent, "", {},
     "--service expects <alias>:<password>:<port>"},
    {"empty port piece", {"p", "--service", "a:b:"}, Kind::Absent, "", {}, PORT_CONTEXT + EMPTY_STRING},
    {"negative port", {"p", "--service", "a:b:-1"}, Kind::Absent, "", {}, PORT_CONTEXT + INVALID_DIGIT},
    {"port with a leading blank", {"p", "--service", "a:b: 80"}, Kind::Absent, "", {}, PORT_CONTEXT + INVALID_DIGIT},
    {"port too large", {"p", "--service", "a:b:65536"}, Kind::Absent, "", {}, PORT_CONTEXT + TOO_LARGE},
    {"a valid service then a bad one: the error only",
     {"p", "--service", "a:b:80", "--service", "c:d:http"}, Kind::Absent, "", {}, PORT_CONTEXT + INVALID_DIGIT},
    {"the first error ends the reading", {"p", "--service", "a:b", "--service", "c:d:x"}, Kind::Absent, "", {},
     "--service expects <alias>:<password>:<port>"},
};

INSTANTIATE_TEST_SUITE_P(Table, OptionReading, ::testing::ValuesIn(OPTION_CASES));

TEST(UsageText, IsThreeLinesWithoutAFinalLineFeed) {
  EXPECT_EQ(USAGE,
            "usage: tessarel-daemon --headless --service <alias>:<password>:<port> [...]\n"
            "or:    tessarel-daemon --headless --alias <alias> --password <password> [--port 1122]\n"
            "(password may also come from the TESSAREL_PASSWORD environment variable)");
}

TEST(PasswordVariable, ErrorNeverHoldsTheValue) {
  FakeEnvironment env{Kind::NotUnicode, ""};
  const auto result = read_services({"p", "--alias", "a"}, env.lookup());
  ASSERT_FALSE(result);
  // message() is only the outermost text; the cause that the lookup gave appears in chain(), which
  // the option table checks.
  EXPECT_EQ(result.error().message(), NO_PASSWORD_TEXT);
}

struct Utf8Case {
  std::string bytes;
  bool valid;
};

class Utf8Validation : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Validation, AcceptsOnlyWellFormedText) {
  EXPECT_EQ(is_valid_utf8(GetParam().bytes), GetParam().valid) << ::testing::PrintToString(GetParam().bytes);
}

// The rows sit on the edges of the encoding. F4 8F BF BF is the last code point and F4 90 80 80
// would be 0x110000, one past it. C0 AF and E0 80 AF both spell 0x2F, a slash that fits in one
// byte, and so are rejected as longer than needed. ED A0 80 would be U+D800, the first surrogate.
// In the last row E2 announces two more bytes, but 28 is an ordinary character and not a
// continuation byte.
INSTANTIATE_TEST_SUITE_P(Table, Utf8Validation,
                         ::testing::Values(Utf8Case{"", true}, Utf8Case{"plain", true},
                                           Utf8Case{"\xc3\xa9\xe2\x80\xa6\xf0\x9f\x98\x80", true},
                                           Utf8Case{"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
                                           Utf8Case{"\xff", false}, Utf8Case{"\x80", false},
                                           Utf8Case{"\xc3", false},              // cut short
                                           Utf8Case{"\xc0\xaf", false},          // overlong
                                           Utf8Case{"\xe0\x80\xaf", false},      // overlong
                                           Utf8Case{"\xed\xa0\x80", false},      // a surrogate
                                           Utf8Case{"\xf4\x90\x80\x80", false},  // above U+10FFFF
                                           Utf8Case{"a\xe2\x28\xa1", false}));

// Uses the real process environment through a name of its own, cleared first so that an inherited
// value cannot disturb the absent case and cleared again at the end.
TEST(ReadEnvironmentVariable, TellsAbsentFromNotUnicode) {
  const std::string name = "TESSAREL_TEST_VARIABLE";
  ::unsetenv(name.c_str());
  auto absent = read_environment_variable(name);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "environment variable not found");

  ::setenv(name.c_str(), "", 1);
  // Set but empty counts as present; the absent error is only for a variable that is not set.
  EXPECT_EQ(read_environment_variable(name).value(), "");

  ::setenv(name.c_str(), "caf\xc3\xa9", 1);
  EXPECT_EQ(read_environment_variable(name).value(), "caf\xc3\xa9");

  ::setenv(name.c_str(), "secret\xff", 1);
  auto invalid = read_environment_variable(name);
  ASSERT_FALSE(invalid);
  // The chain is compared whole, so the rejected value must not appear at any level of the error.
  EXPECT_EQ(invalid.error().chain(), "environment variable was not valid unicode");
  ::unsetenv(name.c_str());
}

}  // namespace
}  // namespace tessarel::daemon
