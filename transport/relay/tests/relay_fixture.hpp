#pragma once
// A relay server for tests: the real relay protocol (WebSocket upgrade with
// subprotocol choice, challenge handshake checked with Ed25519 over the
// BLAKE3-derived message, forwarding of client datagrams to the destination
// key, Ping/Pong), plus a pkarr-style PUT sink. It runs on a thread of its
// own; every method may be called from the test thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessarel/crypto/crypto.hpp"

namespace tessarel::relay::testing {

struct TlsFiles {
  std::string cert_chain_pem;
  std::string private_key_pem;
};

struct RelayFixtureOptions {
  std::optional<TlsFiles> tls;
  // Protocol versions accepted, best first.
  std::vector<std::string> protocols = {"iroh-relay-v2", "iroh-relay-v1"};
  // Off: a relay that has gone silent.
  bool answer_pings = true;
};

struct PutRequest {
  std::string target;
  std::vector<std::uint8_t> body;
};

class RelayFixture {
public:
  explicit RelayFixture(RelayFixtureOptions options = {});
  ~RelayFixture();
  RelayFixture(const RelayFixture&) = delete;
  RelayFixture& operator=(const RelayFixture&) = delete;

  std::uint16_t port() const;
  // http://127.0.0.1:PORT/ or https://localhost:PORT/
  std::string url() const;

  // Keys with a registered (current) connection.
  std::vector<crypto::Bytes32> registered() const;
  // Confirmed authentications so far, per key.
  unsigned authentications(const crypto::Bytes32& key) const;
  // Datagrams forwarded to `key` so far.
  unsigned forwarded_to(const crypto::Bytes32& key) const;
  // The protocol the last connection of `key` chose ("" if none).
  std::string protocol_of(const crypto::Bytes32& key) const;
  // Closes every connection of `key` (the TCP connection, no goodbye).
  void drop(const crypto::Bytes32& key);
  // Waits until `key` has at least `n` authentications (false on timeout).
  bool wait_authentications(const crypto::Bytes32& key, unsigned n, std::chrono::milliseconds limit) const;

  std::vector<PutRequest> puts() const;
  bool wait_puts(std::size_t n, std::chrono::milliseconds limit) const;
  // Answer PUTs with this status (default 204).
  void set_put_status(unsigned status);

  struct Impl;

private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tessarel::relay::testing
