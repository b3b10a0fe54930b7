#include "serve/connection.hpp"

#include <boost/asio/this_coro.hpp>

#include "tessarel/common/frame.hpp"
#include "tessarel/common/proof.hpp"
#include "tessarel/crypto/crypto.hpp"
#include "tessarel/runtime/race.hpp"
#include "tessarel/runtime/semaphore.hpp"
#include "tessarel/runtime/spawn.hpp"

namespace tessarel::serve {

namespace asio = boost::asio;

namespace {

// Hello, Challenge, AuthProof on the first stream the client opens. The
// error's outermost message is the rejection reason. The handshake stream's
// halves are released (the send half finished) before this returns.
asio::awaitable<Result<void>> authenticate(transport::Connection& connection, const common::EndpointId& service_key,
                                           const transport::PublicKey& client_id, Duration hello_timeout) {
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

}  // namespace

asio::awaitable<void> handle_connection(transport::Connection connection, common::ServiceKey key,
                                        ServiceConfig config, LogSink log, HttpClient client,
                                        ConnectionLimits limits) {
  const transport::PublicKey client_id = connection.remote_id();
  const std::string client_text = crypto::to_hex(client_id);

  auto auth = co_await authenticate(connection, key.public_key(), client_id, limits.hello_timeout);
  if (!auth) {
    (*log)("[" + config.alias + "] connection from " + client_text + " rejected: " + auth.error().message());
    connection.close(AUTH_FAILED_CODE, AUTH_FAILED_REASON);
    co_return;
  }
  (*log)("[" + config.alias + "] connection from " + client_text + " authenticated");

  auto executor = co_await asio::this_coro::executor;
  auto slots = runtime::Semaphore::create(limits.max_streams);
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream) break;
    // The permit comes first: a stream over the limit stays unread until a
    // slot frees, and no further stream is accepted meanwhile.
    auto permit = co_await slots->acquire();
    if (!permit) break;
    auto send = std::make_unique<transport::SendStream>(std::move(stream->send));
    auto recv = std::make_unique<transport::RecvStream>(std::move(stream->recv));
    runtime::spawn_detached(executor, stream_task(std::move(send), std::move(recv), config, client, std::move(*permit),
                                                  config.alias, log, limits.stream));
  }
}

}  // namespace tessarel::serve
