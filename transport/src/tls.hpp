#pragma once
// TLS 1.3 for QUIC with RFC 7250 raw Ed25519 public keys both ways: the key
// material built from the seed, the shared credentials and per-connection
// sessions.

#include <gnutls/gnutls.h>

#include <array>
#include <optional>
#include <string>

#include "tessarel/transport/endpoint.hpp"

namespace tessarel::transport::detail {

using Spki = std::array<std::uint8_t, 44>;
Spki ed25519_spki(const PublicKey& key);

class TlsCredentials {
public:
  // `verify` runs inside every handshake once the peer's key has arrived.
  static Result<TlsCredentials> create(const crypto::SecretSeed& seed, gnutls_certificate_verify_function* verify);
  // Presents `presented` but signs with `signing`'s key; only a matching
  // pair (as create() builds) can complete a handshake.
  static Result<TlsCredentials> create_for(const PublicKey& presented, const crypto::SecretSeed& signing,
                                           gnutls_certificate_verify_function* verify);
  TlsCredentials(TlsCredentials&& other) noexcept : cred_(std::exchange(other.cred_, nullptr)) {}
  TlsCredentials& operator=(TlsCredentials&& other) noexcept {
    std::swap(cred_, other.cred_);
    return *this;
  }
  ~TlsCredentials();
  gnutls_certificate_credentials_t get() const noexcept { return cred_; }

private:
  TlsCredentials() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
};

enum class Role { client, server };

// The priority string of every session: TLS 1.3, Ed25519, raw public keys.
const char* tls_priority();

// A session ready for ngtcp2: QUIC hooks installed, ALPN, our key, client
// authentication required (server). `app_ptr` goes to gnutls_session_set_ptr.
Result<gnutls_session_t> make_tls_session(Role role, const TlsCredentials& cred, const std::string& alpn,
                                          void* app_ptr);

// The peer's Ed25519 key from its raw-public-key certificate, or nothing
// when it sent none or something else.
std::optional<PublicKey> tls_peer_key(gnutls_session_t session);

// The ALPN both sides agreed on (empty: none).
std::string tls_selected_alpn(gnutls_session_t session);

}  // namespace tessarel::transport::detail
