/*
 * Measures one TLS connection over loopback TCP, with a server thread and the calling thread as
 * the two ends. Both follow the same fixed script: the client sends the bulk data, the server
 * answers "done" once it has counted it, then they exchange pings one at a time. Both ends set up
 * TLS through the same helper and take the byte and ping counts from the same arguments, so a
 * change to one side's script needs the matching change on the other. Errors come back in the
 * result as text.
 */
#include "tls_tcp.hpp"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tls.hpp"

namespace tessarel::bench {

namespace {

// Each group is emptied and given a single choice, so the handshake cannot settle on another
// version, cipher, curve or signature. The last two entries ask for raw public keys in place of
// certificates on both sides, which works just when the session is created with
// GNUTLS_ENABLE_RAWPK.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:-GROUP-ALL:+GROUP-X25519:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "-CTYPE-ALL:+CTYPE-SRV-RAWPK:+CTYPE-CLI-RAWPK";
constexpr std::size_t kPing = 64;

// For a GnuTLS verify callback 0 means go on, so the handshake proceeds whatever key the peer
// shows.
int accept_any(gnutls_session_t) { return 0; }

crypto::SecretSeed seed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b;
  b.fill(fill);
  return crypto::SecretSeed(std::span<const std::uint8_t, 32>(b));
}

// Returns a session with the handshake done, which the caller must deinit, or nullptr after
// freeing it here. The socket stays the caller's in both cases.
gnutls_session_t session_for(int fd, bool server, const transport::detail::TlsCredentials& cred) {
  gnutls_session_t s = nullptr;
  gnutls_init(&s, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK);
  gnutls_priority_set_direct(s, kPriority, nullptr);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred.get());
  // Makes the client present its key too, so both sides are authenticated.
  if (server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  gnutls_transport_set_int(s, fd);
  int rv;
  do {
    rv = gnutls_handshake(s);
  } while (rv < 0 && gnutls_error_is_fatal(rv) == 0);
  if (rv < 0) {
    gnutls_deinit(s);
    return nullptr;
  }
  return s;
}

// One call may take less than asked: a TLS record holds at most 16 KiB, so a 64 KiB block needs at
// least four rounds. After an interruption the call is repeated with the same pointer and length.
bool send_all(gnutls_session_t s, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const auto w = gnutls_record_send(s, p, n);
    if (w == GNUTLS_E_AGAIN || w == GNUTLS_E_INTERRUPTED) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// A read may return part of a message, so it loops until n bytes are in. A close by the peer
// before that gives false.
bool recv_exactly(gnutls_session_t s, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const auto r = gnutls_record_recv(s, p, n);
    if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

TlsTcpFigures run_tls_tcp(std::size_t bulk_bytes, int pings) {
  TlsTcpFigures out;
  auto server_cred = transport::detail::TlsCredentials::create(seed(41), &accept_any);
  auto client_cred = transport::detail::TlsCredentials::create(seed(42), &accept_any);
  if (!server_cred || !client_cred) {
    out.error = "credentials";
    return out;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the system for a free one, and getsockname writes it back into addr for
  // the client's connect. The socket is listening before the thread starts, so the client cannot
  // arrive too early.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

  // The thread uses locals by reference, so it must be joined before they go out of scope.
  std::thread server([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    // Without TCP_NODELAY small writes could be held back to be merged, which would distort the
    // 64-byte round trips.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto s = session_for(fd, true, *server_cred);
    if (s != nullptr) {
      std::vector<std::uint8_t> buf(64 * 1024);
      std::size_t got = 0;
      while (got < bulk_bytes) {
        const auto r = gnutls_record_recv(s, buf.data(), buf.size());
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
      send_all(s, reinterpret_cast<const std::uint8_t*>("done"), 4);
      for (int i = 0; i < pings; ++i) {
        if (!recv_exactly(s, buf.data(), kPing) || !send_all(s, buf.data(), kPing)) break;
      }
      gnutls_bye(s, GNUTLS_SHUT_WR);
      gnutls_deinit(s);
    }
    ::close(fd);
  });

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  auto s = session_for(fd, false, *client_cred);
  if (s == nullptr) {
    out.error = "handshake failed";
  } else {
    out.cipher = gnutls_cipher_get_name(gnutls_cipher_get(s));
    std::vector<std::uint8_t> block(64 * 1024, 7);
    const auto t0 = std::chrono::steady_clock::now();
    // Sends whole blocks. The 256 MiB that run_all passes are exactly 4096 of them, so the server
    // counts what was sent.
    for (std::size_t sent = 0; sent < bulk_bytes; sent += block.size()) send_all(s, block.data(), block.size());
    std::uint8_t done[4];
    // Stopping the clock at the answer includes the server's decryption, not just the filling of
    // socket buffers.
    recv_exactly(s, done, 4);
    const auto t1 = std::chrono::steady_clock::now();
    out.bulk_mb_per_s = static_cast<double>(bulk_bytes) / 1e6 / std::chrono::duration<double>(t1 - t0).count();
    std::uint8_t msg[kPing] = {};
    const auto p0 = std::chrono::steady_clock::now();
    for (int i = 0; i < pings; ++i) {
      send_all(s, msg, kPing);
      recv_exactly(s, msg, kPing);
    }
    const auto p1 = std::chrono::steady_clock::now();
    out.round_trip_us = std::chrono::duration<double, std::micro>(p1 - p0).count() / pings;
    gnutls_deinit(s);
  }
  ::close(fd);
  // The client socket is closed first, so a server still reading sees the end and can finish.
  server.join();
  ::close(listener);
  return out;
}

}  // namespace tessarel::bench
