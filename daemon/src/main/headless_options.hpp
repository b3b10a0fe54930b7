#pragma once
// The headless command line: which services to run.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "main/command_line.hpp"
#include "serve/service.hpp"
#include "tessarel/runtime/error.hpp"

namespace tessarel::daemon {

inline constexpr std::string_view HEADLESS_USAGE =
    "usage: tessarel-daemon --headless --service <alias>:<password>:<port> [...]\n"
    "or:    tessarel-daemon --headless --alias <alias> --password <password> [--port 1122]\n"
    "(password may also come from the TESSAREL_PASSWORD environment variable)";

inline constexpr std::string_view PASSWORD_VARIABLE = "TESSAREL_PASSWORD";

inline constexpr std::string_view SERVICE_REQUIRES_VALUE = "--service requires alias:password:port";
inline constexpr std::string_view SERVICE_EXPECTS_THREE = "--service expects <alias>:<password>:<port>";
inline constexpr std::string_view SERVICE_PORT_NOT_NUMBER = "--service port must be a number";
inline constexpr std::string_view NO_PASSWORD =
    "no --password given and TESSAREL_PASSWORD not set (the password is the access secret; prefer the "
    "environment variable over argv)";

// One service as read from a --service value.
struct ServiceSpec {
  std::string alias;
  std::string password;
  std::uint16_t port = serve::DEFAULT_PORT;
  friend bool operator==(const ServiceSpec&, const ServiceSpec&) = default;
};

// What the command line says, before the environment is consulted.
struct HeadlessOptions {
  std::vector<ServiceSpec> services;  // in option order
  std::string alias;
  std::string password;
  std::uint16_t port = serve::DEFAULT_PORT;
};

// An optional "+", then decimal digits only, 0 to 65535.
Result<std::uint16_t> parse_port(std::string_view text);

// Reads the words after argument 0; the first error ends the reading.
Result<HeadlessOptions> read_options(const ArgumentList& args);

// Looks up one environment variable (read_environment_variable, or a
// stand-in in tests).
using EnvironmentLookup = std::function<Result<std::string>(const std::string& name)>;

// The services to run, in order: the --service ones, else the single
// service from --alias/--password/--port (the password may come from the
// environment).
Result<std::vector<serve::ServiceConfig>> choose_services(HeadlessOptions options, const EnvironmentLookup& env);

Result<std::vector<serve::ServiceConfig>> read_services(const ArgumentList& args, const EnvironmentLookup& env);

}  // namespace tessarel::daemon
