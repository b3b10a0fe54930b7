#pragma once
// Helpers shared by the relay tests: bounded waits, node tool lookup, tiny
// JSON field reads, a test certificate authority.


#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tessarel/testing/child_process.hpp"
#include "tessarel/testing/eventually.hpp"
#include "tessarel/crypto/crypto.hpp"

namespace tessarel::relay::testing {

using tessarel::testing::ChildProcess;

using tessarel::testing::eventually;

inline std::optional<std::string> node_program() {
#ifdef TESSAREL_NODE
  return std::string(TESSAREL_NODE);
#else
  return std::nullopt;
#endif
}

// Starts tests/iroh_peer.mjs with the node tools' path in its environment.
inline std::unique_ptr<ChildProcess> start_iroh_peer(std::vector<std::string> args) {
  ::setenv("TESSAREL_NODE_TOOLS", TESSAREL_NODE_TOOLS, 1);
  std::vector<std::string> argv = {*node_program(), std::string(TESSAREL_RELAY_TEST_DIR) + "/iroh_peer.mjs"};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<ChildProcess>(std::move(argv));
}

// The string value of "key" in a one-line JSON object ("" if absent).
inline std::string json_string(const std::string& line, const std::string& key) {
  auto at = line.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "";
  at += key.size() + 4;
  auto end = line.find('"', at);
  return line.substr(at, end - at);
}

inline bool json_true(const std::string& line, const std::string& key) {
  return line.find("\"" + key + "\":true") != std::string::npos;
}

// The next JSON line of a node tool that is not an event report (log lines
// from the iroh library are skipped too).
inline std::optional<std::string> read_result(ChildProcess& child, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = child.read_line(left);
    if (!line) return std::nullopt;
    if (line->empty() || line->front() != '{') continue;
    if (line->find("\"event\"") != std::string::npos) continue;
    return line;
  }
}

inline crypto::Bytes32 key_from_hex(const std::string& hex) {
  crypto::Bytes32 out{};
  for (std::size_t i = 0; i < 32 && 2 * i + 1 < hex.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return out;
}

inline crypto::SecretSeed seed_of(std::uint8_t tag) {
  crypto::SecretSeed seed;
  crypto::random_bytes(seed.mutable_view());
  seed.mutable_view()[0] = tag;
  return seed;
}

// A throwaway CA and a server certificate for "localhost" signed by it,
// made with the openssl command line.
struct TestPki {
  std::filesystem::path dir;
  std::string ca_pem, cert_pem, key_pem, other_ca_pem;
  bool ok = false;

  TestPki() {
    dir = std::filesystem::temp_directory_path() / ("tessarel-pki-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string d = dir.string();
    ca_pem = d + "/ca.pem";
    cert_pem = d + "/server.pem";
    key_pem = d + "/server.key";
    other_ca_pem = d + "/other-ca.pem";
    const std::string q = " > /dev/null 2>&1";
    std::string cmds[] = {
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=tessarel-test-ca"
        " -keyout " + d + "/ca.key -out " + ca_pem + q,
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -keyout " + key_pem +
            " -out " + d + "/server.csr" + q,
        "printf 'subjectAltName=DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > " + d + "/ext.cnf",
        "openssl x509 -req -in " + d + "/server.csr -CA " + ca_pem + " -CAkey " + d +
            "/ca.key -CAcreateserial -days 2 -extfile " + d + "/ext.cnf -out " + cert_pem + q,
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=other-ca"
        " -keyout " + d + "/other.key -out " + other_ca_pem + q,
    };
    ok = true;
    for (const auto& c : cmds) ok = ok && std::system(c.c_str()) == 0;
  }
  ~TestPki() { std::filesystem::remove_all(dir); }
};

}  // namespace tessarel::relay::testing
