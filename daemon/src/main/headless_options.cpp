/*
 * Turns the argument list into service configurations in two steps. read_options scans the words
 * without touching the environment; choose_services then takes either the --service entries or the
 * single service described by the separate options. The environment lookup is passed in as a
 * function and called only when that single service has an alias but no password.
 */
#include "main/headless_options.hpp"

#include <utility>

namespace tessarel::daemon {

namespace {

// Empty pieces are kept: "a::80" gives "a", "" and "80", and an empty value gives one empty piece.
// The views point into the caller's text.
std::vector<std::string_view> split_at_colons(std::string_view value) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto colon = value.find(':', start);
    if (colon == std::string_view::npos) {
      pieces.push_back(value.substr(start));
      return pieces;
    }
    pieces.push_back(value.substr(start, colon - start));
    start = colon + 1;
  }
}

Result<ServiceSpec> read_service_value(std::string_view value) {
  const auto pieces = split_at_colons(value);
  // A colon cannot be part of a password: "a:b:c:80" has four pieces and is refused.
  if (pieces.size() != 3) return fail(std::string(SERVICE_EXPECTS_THREE));
  auto port = parse_port(pieces[2]);
  if (!port) return fail_with_context(std::string(SERVICE_PORT_NOT_NUMBER), std::move(port.error()));
  return ServiceSpec{std::string(pieces[0]), std::string(pieces[1]), *port};
}

serve::ServiceConfig to_config(ServiceSpec spec) {
  serve::ServiceConfig config;
  config.alias = std::move(spec.alias);
  config.password = std::move(spec.password);
  config.host = std::string(serve::LOCAL_SERVICE_HOST);
  config.port = spec.port;
  return config;
}

}  // namespace

Result<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = text;
  // Only one sign is dropped: "+80" gives 80, while "+" and "++80" fail.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid digit found in string");
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps the next step at 655359 or less, so the 32-bit value cannot
    // wrap however long the text is.
    if (value > 65535) return fail("number too large to fit in target type");
  }
  return static_cast<std::uint16_t>(value);
}

Result<HeadlessOptions> read_options(const ArgumentList& args) {
  HeadlessOptions options;
  // Argument 0 is the program path and is never examined.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    const bool has_value = i + 1 < args.size();
    if (word == "--service") {
      if (!has_value) return fail(std::string(SERVICE_REQUIRES_VALUE));
      auto spec = read_service_value(args[++i]);
      if (!spec) return fail(std::move(spec.error()));
      options.services.push_back(std::move(*spec));
    } else if (word == "--alias") {
      // The next word is the value whatever it looks like: "--alias --port" sets the alias to
      // "--port". As the last word, this option is ignored, where --service would fail.
      if (has_value) options.alias = args[++i];
    } else if (word == "--password") {
      if (has_value) options.password = args[++i];
    } else if (word == "--port") {
      if (has_value) {
        auto port = parse_port(args[++i]);
        // Text that is not a port selects the default here, even after an earlier valid --port.
        options.port = port ? *port : serve::DEFAULT_PORT;
      }
    }
    // Every other word (the mode word, unknown options, stray values) is skipped.
  }
  return options;
}

Result<std::vector<serve::ServiceConfig>> choose_services(HeadlessOptions options, const EnvironmentLookup& env) {
  std::vector<serve::ServiceConfig> configs;
  if (!options.services.empty()) {
    for (auto& spec : options.services) configs.push_back(to_config(std::move(spec)));
    return configs;
  }
  if (options.alias.empty()) return fail(std::string(HEADLESS_USAGE));
  // An empty --password counts as not given.
  if (options.password.empty()) {
    auto password = env(std::string(PASSWORD_VARIABLE));
    if (!password) return fail_with_context(std::string(NO_PASSWORD), std::move(password.error()));
    options.password = std::move(*password);
  }
  configs.push_back(to_config(ServiceSpec{std::move(options.alias), std::move(options.password), options.port}));
  return configs;
}

Result<std::vector<serve::ServiceConfig>> read_services(const ArgumentList& args, const EnvironmentLookup& env) {
  auto options = read_options(args);
  if (!options) return fail(std::move(options.error()));
  return choose_services(std::move(*options), env);
}

}  // namespace tessarel::daemon
