#pragma once
// handle_connection over any connection type with the transport's shape:
//   remote_id() -> 32-byte key
//   accept_bi() -> awaitable<Result<{send, recv}>>   (halves: ByteWriter/ByteReader, send.finish())
//   close(code, reason)
// The service runs it over transport::Connection; tests over in-memory ones.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "serve/auth.hpp"
#include "tessarel/common/identity.hpp"
#include "serve/forward.hpp"
#include "tessarel/common/frame.hpp"
#include "tessarel/common/proof.hpp"
#include "tessarel/crypto/crypto.hpp"
#include "tessarel/runtime/race.hpp"
#include "tessarel/runtime/semaphore.hpp"
#include "tessarel/runtime/spawn.hpp"

namespace tessarel::serve::detail {

// Hello, Challenge, AuthProof on the first stream the client opens. The
// error's outermost message is the rejection reason. The handshake stream's
// halves are released (the send half finished) before this returns.
template <class Conn>
boost::asio::awaitable<Result<void>> authenticate(Conn& connection, const common::EndpointId& service_key,
                                                  const crypto::Bytes32& client_id, Duration hello_timeout) {
  auto stream = co_await connection.accept_bi();
  if (!stream) co_return fail_with_context("accept handshake stream", stream.error());

  auto hello = co_await runtime::with_timeout(common::read_frame<common::Hello>(stream->recv), hello_timeout);
  if (!hello) co_return fail("handshake hello timeout");
  if (!*hello) co_return fail_with_context("read handshake hello", hello->error());

  common::Challenge challenge;
  crypto::random_bytes(challenge.nonce);
  auto written = co_await common::write_frame(stream->send, challenge);
  if (!written) co_return fail(written.error());

  auto proof = co_await common::read_frame<common::AuthProof>(stream->recv);
  if (!proof) co_return fail_with_context("read auth proof", proof.error());
  if (proof->signature.size() != PROOF_SIGNATURE_LEN) co_return fail("bad signature length");

  const auto message = common::proof_message(challenge.nonce, client_id);
  if (!crypto::ed25519_verify(service_key.bytes(), proof->signature, message)) {
    co_return fail_with_context("invalid proof — wrong alias/password", Error("signature does not verify"));
  }
  (void)stream->send.finish();
  co_return Result<void>{};
}

template <class Conn>
boost::asio::awaitable<void> serve_connection(Conn connection, common::ServiceKey key, ServiceConfig config,
                                              LogSink log, HttpClient client, ConnectionLimits limits) {
  const crypto::Bytes32 client_id = connection.remote_id();
  const std::string client_text = crypto::to_hex(client_id);

  auto auth = co_await authenticate(connection, key.public_key(), client_id, limits.hello_timeout);
  if (!auth) {
    (*log)("[" + config.alias + "] connection from " + client_text + " rejected: " + auth.error().message());
    connection.close(AUTH_FAILED_CODE, AUTH_FAILED_REASON);
    co_return;
  }
  (*log)("[" + config.alias + "] connection from " + client_text + " authenticated");

  auto executor = co_await boost::asio::this_coro::executor;
  auto slots = runtime::Semaphore::create(limits.max_streams);
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream) break;
    // The permit comes first: a stream over the limit stays unread until a
    // slot frees, and no further stream is accepted meanwhile.
    auto permit = co_await slots->acquire();
    if (!permit) break;
    using Send = std::decay_t<decltype(stream->send)>;
    using Recv = std::decay_t<decltype(stream->recv)>;
    std::unique_ptr<ByteWriter> send = std::make_unique<Send>(std::move(stream->send));
    std::unique_ptr<ByteReader> recv = std::make_unique<Recv>(std::move(stream->recv));
    runtime::spawn_detached(executor, stream_task(std::move(send), std::move(recv), config, client,
                                                  std::move(*permit), config.alias, log, limits.stream));
  }
}

}  // namespace tessarel::serve::detail
