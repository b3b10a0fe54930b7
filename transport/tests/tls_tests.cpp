// The TLS profile on its own (over a stream pair, without QUIC): raw
// Ed25519 keys both ways, and a peer that presents a key it cannot sign
// for is refused.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "test_support.hpp"
#include "tls.hpp"

namespace tessarel::transport {
namespace {

using testing::seed_of;

int accept_all(gnutls_session_t) { return 0; }

struct Side {
  int rv = 0;
  std::optional<PublicKey> peer;
};

Side handshake(int fd, bool server, const detail::TlsCredentials& cred) {
  gnutls_session_t s = nullptr;
  gnutls_init(&s, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK);
  gnutls_priority_set_direct(s, detail::tls_priority(), nullptr);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred.get());
  if (server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  gnutls_transport_set_int(s, fd);
  Side out;
  do {
    out.rv = gnutls_handshake(s);
  } while (out.rv < 0 && gnutls_error_is_fatal(out.rv) == 0);
  if (out.rv == 0) out.peer = detail::tls_peer_key(s);
  gnutls_deinit(s);
  ::shutdown(fd, SHUT_RDWR);
  return out;
}

std::pair<Side, Side> run(const detail::TlsCredentials& server, const detail::TlsCredentials& client) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Side s;
  std::thread t([&] { s = handshake(fds[0], true, server); });
  Side c = handshake(fds[1], false, client);
  t.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return {s, c};
}

TEST(TlsTest, RawKeysAuthenticateBothSides) {
  auto server = detail::TlsCredentials::create(seed_of(1), &accept_all);
  auto client = detail::TlsCredentials::create(seed_of(2), &accept_all);
  ASSERT_TRUE(server && client);
  auto [s, c] = run(*server, *client);
  ASSERT_EQ(s.rv, 0) << gnutls_strerror(s.rv);
  ASSERT_EQ(c.rv, 0) << gnutls_strerror(c.rv);
  EXPECT_EQ(s.peer, crypto::ed25519_public_key(seed_of(2)));
  EXPECT_EQ(c.peer, crypto::ed25519_public_key(seed_of(1)));
}

TEST(TlsTest, KeyWithoutMatchingSignatureIsRefused) {
  // Both directions: a client, then a server, claiming seed 3's key while
  // signing with seed 4's.
  auto honest = detail::TlsCredentials::create(seed_of(1), &accept_all);
  auto liar = detail::TlsCredentials::create_for(crypto::ed25519_public_key(seed_of(3)), seed_of(4), &accept_all);
  ASSERT_TRUE(honest && liar);
  auto [s1, c1] = run(*honest, *liar);
  EXPECT_NE(s1.rv, 0) << "server accepted a lying client";
  EXPECT_FALSE(s1.peer);
  auto [s2, c2] = run(*liar, *honest);
  EXPECT_NE(c2.rv, 0) << "client accepted a lying server";
  EXPECT_FALSE(c2.peer);
}

}  // namespace
}  // namespace tessarel::transport
