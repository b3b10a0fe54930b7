/*
 * Builds the GnuTLS side of a QUIC handshake in which peers are identified by bare Ed25519 keys
 * instead of certificate chains. A seed becomes credentials that carry the verify callback, and a
 * session is then created from them and prepared for ngtcp2. Once the peer has presented its key,
 * the session can be asked for that key and for the negotiated protocol. One fixed prefix both
 * frames the local key and checks the peer's.
 */
#include "tls.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>

namespace tessarel::transport::detail {

namespace {

// TLS 1.3 only (no middlebox compatibility mode inside QUIC), Ed25519 and
// raw public keys in both directions.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:-SIGN-ALL:"
    "+SIGN-EDDSA-ED25519:-CTYPE-ALL:+CTYPE-SRV-RAWPK:+CTYPE-CLI-RAWPK";

constexpr std::uint8_t kSpkiPrefix[12] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr std::uint8_t kPkcs8Prefix[16] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                           0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

std::string tls_error(const char* what, int rv) { return std::string(what) + ": " + gnutls_strerror(rv); }

}  // namespace

// The encoding has a fixed length, 12 prefix bytes plus the 32-byte key, 44 in all, which is why
// tls_peer_key can compare sizes and cut the key out at a constant offset.
Spki ed25519_spki(const PublicKey& key) {
  Spki out{};
  std::memcpy(out.data(), kSpkiPrefix, sizeof kSpkiPrefix);
  std::memcpy(out.data() + sizeof kSpkiPrefix, key.data(), key.size());
  return out;
}

TlsCredentials::~TlsCredentials() {
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
}

const char* tls_priority() { return kPriority; }

// Deriving the public key from the seed guarantees that the presented key matches the signing key;
// create_for leaves that to its caller.
Result<TlsCredentials> TlsCredentials::create(const crypto::SecretSeed& seed,
                                              gnutls_certificate_verify_function* verify) {
  return create_for(crypto::ed25519_public_key(seed), seed, verify);
}

Result<TlsCredentials> TlsCredentials::create_for(const PublicKey& presented, const crypto::SecretSeed& seed,
                                                  gnutls_certificate_verify_function* verify) {
  // Owns the handle from here on, so the early returns below free it through the destructor.
  TlsCredentials out;
  int rv = gnutls_certificate_allocate_credentials(&out.cred_);
  if (rv != 0) return fail(tls_error("TLS credentials", rv));
  // GnuTLS does not check that the two halves belong together.
  auto spki = ed25519_spki(presented);
  // 16 prefix bytes plus the 32-byte seed fill the 48 exactly.
  crypto::SecretBytes<48> pkcs8;
  std::memcpy(pkcs8.mutable_view().data(), kPkcs8Prefix, sizeof kPkcs8Prefix);
  std::memcpy(pkcs8.mutable_view().data() + sizeof kPkcs8Prefix, seed.data(), seed.size());
  gnutls_datum_t pub{spki.data(), static_cast<unsigned>(spki.size())};
  gnutls_datum_t priv{pkcs8.mutable_view().data(), static_cast<unsigned>(pkcs8.size())};
  rv = gnutls_certificate_set_rawpk_key_mem(out.cred_, &pub, &priv, GNUTLS_X509_FMT_DER, nullptr, 0, nullptr, 0, 0);
  if (rv != 0) return fail(tls_error("TLS key", rv));
  gnutls_certificate_set_verify_function(out.cred_, verify);
  return out;
}

// On success the caller owns the session and must deinit it. The session keeps a pointer to the
// credentials, not a copy, so cred has to outlive it.
Result<gnutls_session_t> make_tls_session(Role role, const TlsCredentials& cred, const std::string& alpn,
                                          void* app_ptr) {
  gnutls_session_t session = nullptr;
  // No session tickets: a resuming iroh client would otherwise try 0-RTT.
  const unsigned flags = role == Role::server ? GNUTLS_SERVER | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA |
                                                    GNUTLS_NO_AUTO_SEND_TICKET
                                              : GNUTLS_CLIENT | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA;
  int rv = gnutls_init(&session, flags);
  if (rv != 0) return fail(tls_error("TLS session", rv));
  // Captures rv by reference, so the message describes whichever call failed last. Usable only
  // after gnutls_init has succeeded.
  const auto cleanup = [&](const char* what) {
    gnutls_deinit(session);
    return fail(tls_error(what, rv));
  };
  const char* err = nullptr;
  if ((rv = gnutls_priority_set_direct(session, kPriority, &err)) != 0) return cleanup("TLS priorities");
  rv = role == Role::server ? ngtcp2_crypto_gnutls_configure_server_session(session)
                            : ngtcp2_crypto_gnutls_configure_client_session(session);
  // This result is not a GnuTLS error code, so it cannot go through cleanup, which would look it
  // up with gnutls_strerror.
  if (rv != 0) {
    gnutls_deinit(session);
    return fail("TLS session: QUIC set-up failed");
  }
  // ngtcp2's GnuTLS callbacks find their connection through this pointer, so app_ptr must be the
  // ngtcp2_crypto_conn_ref and stay valid as long as the session.
  gnutls_session_set_ptr(session, app_ptr);
  if ((rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred.get())) != 0) return cleanup("TLS credentials");
  // Servers do not ask for a client certificate by default; without this a client could connect
  // without presenting a key.
  if (role == Role::server) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                       static_cast<unsigned>(alpn.size())};
  // With a single mandatory protocol, a server fails the handshake when the client offers no
  // match.
  if ((rv = gnutls_alpn_set_protocols(session, &proto, 1, GNUTLS_ALPN_MANDATORY)) != 0) return cleanup("TLS ALPN");
  return session;
}

// Gives nullopt unless the peer sent exactly one raw key in the expected Ed25519 encoding. The
// size is checked before the prefix is compared, which keeps the reads within the received data.
std::optional<PublicKey> tls_peer_key(gnutls_session_t session) {
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) return std::nullopt;
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count != 1 || certs[0].size != sizeof(Spki)) return std::nullopt;
  if (std::memcmp(certs[0].data, kSpkiPrefix, sizeof kSpkiPrefix) != 0) return std::nullopt;
  PublicKey key{};
  std::memcpy(key.data(), certs[0].data + sizeof kSpkiPrefix, key.size());
  return key;
}

// Empty when no protocol was negotiated. The name is copied because GnuTLS returns a pointer into
// the session's own memory.
std::string tls_selected_alpn(gnutls_session_t session) {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(session, &proto) != 0) return {};
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

}  // namespace tessarel::transport::detail
