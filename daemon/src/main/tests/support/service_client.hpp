/*
 * fetch_via_service binds a throwaway endpoint, dials the service and hands the connection to
 * exchange_with_service, which runs a fixed sequence: hello, challenge and signed proof on one
 * stream, then request and response on a second. The second stream is opened only after the first
 * has ended cleanly. A failed step returns with a context naming it, so a test can tell a rejected
 * handshake from a failed connection or a broken request.
 */
#pragma once
// A client of a running service, for tests: dials the service's endpoint on
// a known local address, proves alias and password on the handshake stream
// and sends one request on a stream of its own.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>
#include <utility>

#include "tessarel/common/frame.hpp"
#include "tessarel/common/identity.hpp"
#include "tessarel/common/messages.hpp"
#include "tessarel/common/proof.hpp"
#include "tessarel/crypto/crypto.hpp"
#include "tessarel/runtime/error.hpp"
#include "tessarel/transport/endpoint.hpp"

namespace tessarel::testing {

inline constexpr const char* CLIENT_ALPN = "iroh-tessarel/2";

// Handshake and one request over an established connection.
inline boost::asio::awaitable<Result<common::ProxyResponse>> exchange_with_service(transport::Connection& conn,
                                                                                   const common::ServiceKey& key,
                                                                                   const transport::PublicKey& my_id,
                                                                                   common::ProxyRequest request) {
  auto handshake = co_await conn.open_bi();
  if (!handshake) co_return fail_with_context("open handshake stream", std::move(handshake.error()));
  const common::Hello hello;
  auto sent = co_await common::write_frame(handshake->send, hello);
  if (!sent) co_return fail_with_context("write hello", std::move(sent.error()));
  auto challenge = co_await common::read_frame<common::Challenge>(handshake->recv);
  if (!challenge) co_return fail_with_context("read challenge", std::move(challenge.error()));

  // The signature covers the nonce from the challenge and this client's own id, so my_id must be
  // the id of the endpoint that owns conn.
  const auto message = common::proof_message(challenge->nonce, my_id);
  const auto signature = crypto::ed25519_sign(key.seed(), message);
  common::AuthProof proof;
  proof.signature.assign(signature.begin(), signature.end());
  sent = co_await common::write_frame(handshake->send, proof);
  if (!sent) co_return fail_with_context("write auth proof", std::move(sent.error()));
  // The service finishes the handshake stream once the proof holds and
  // closes the connection when it does not.
  std::array<std::uint8_t, 1> probe{};
  // One byte is enough to tell the outcomes apart: 0 means the stream ended as agreed, 1 means
  // unexpected data, and an error is reported as a rejected handshake.
  auto end = co_await handshake->recv.read_some(probe);
  if (!end) co_return fail_with_context("handshake rejected", std::move(end.error()));
  if (*end != 0) co_return fail("unexpected bytes after the challenge");

  auto stream = co_await conn.open_bi();
  if (!stream) co_return fail_with_context("open request stream", std::move(stream.error()));
  sent = co_await common::write_frame(stream->send, request);
  if (!sent) co_return fail_with_context("write request", std::move(sent.error()));
  // Ends only the sending side; the response still arrives on the same stream.
  auto finished = stream->send.finish();
  if (!finished) co_return fail_with_context("finish request", std::move(finished.error()));
  auto response = co_await common::read_frame<common::ProxyResponse>(stream->recv);
  if (!response) co_return fail_with_context("read response", std::move(response.error()));
  co_return std::move(*response);
}

// Sends `request` to the service of `alias` and `password` reachable at
// `address` (loopback, no relays) and returns its response.
inline boost::asio::awaitable<Result<common::ProxyResponse>> fetch_via_service(std::string alias,
                                                                               std::string password,
                                                                               boost::asio::ip::udp::endpoint address,
                                                                               common::ProxyRequest request) {
  auto executor = co_await boost::asio::this_coro::executor;
  // The key derived from alias and password does two jobs: its public half is the id to dial, and
  // its seed signs the proof.
  const auto key = common::derive_endpoint_key(alias, password);
  // The client's own identity is random for each call and unrelated to the service key.
  crypto::SecretSeed seed;
  crypto::random_bytes(seed.mutable_view());

  transport::EndpointConfig config;
  // Port 0 lets the system choose a free port, so parallel clients do not collide.
  config.bind_addresses.emplace_back(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
  auto bound = co_await transport::Endpoint::bind(executor, seed, CLIENT_ALPN, config);
  if (!bound) co_return fail_with_context("bind client endpoint", std::move(bound.error()));
  transport::Endpoint endpoint = std::move(*bound);

  transport::RemoteAddress to;
  to.id = key.public_key().bytes();
  to.direct.push_back(address);
  auto conn = co_await endpoint.connect(std::move(to), CLIENT_ALPN);
  // The endpoint is already open here, so this failure path has to close it before returning too.
  if (!conn) {
    co_await endpoint.close();
    co_return fail_with_context("connect to service", std::move(conn.error()));
  }
  const transport::PublicKey my_id = endpoint.id();
  // conn, key and my_id go in by reference; they stay valid because this coroutine waits in place
  // until the exchange is over.
  auto response = co_await exchange_with_service(*conn, key, my_id, std::move(request));
  // Closing has to wait until the response has been read, and runs for a failed exchange as well;
  // response holds either outcome.
  conn->close(0, "done");
  co_await endpoint.close();
  co_return response;
}

}  // namespace tessarel::testing
