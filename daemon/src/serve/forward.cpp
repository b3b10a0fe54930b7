/*
 * Carries one request stream from frame to frame: stream_task runs handle_stream, which has
 * serve_stream read a ProxyRequest, pass it to forward_request and write back the ProxyResponse. A
 * bad request, a timeout or a failing local server becomes an answer with an error status, so the
 * one error that travels up to the log is a failed write of the forwarded answer. Reading the
 * request and talking to the local server run under separate deadlines. handle_stream owns both
 * halves and the permit, and gives them up in a fixed order.
 */
#include "serve/forward.hpp"

#include <chrono>
#include <optional>

#include "tessarel/common/frame.hpp"
#include "tessarel/http/url.hpp"
#include "tessarel/http/vocab.hpp"
#include "tessarel/runtime/race.hpp"

namespace tessarel::serve {

namespace asio = boost::asio;

bool is_hop_by_hop(std::string_view name) {
  for (std::string_view h : HOP_BY_HOP_HEADERS) {
    if (http::iequals_ascii(name, h)) return true;
  }
  return false;
}

ProxyResponse text_response(std::uint16_t status, std::string_view text) {
  ProxyResponse r;
  r.status = status;
  r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  r.body.assign(text.begin(), text.end());
  return r;
}

std::vector<common::Header> forwardable_headers(const http::Headers& headers) {
  std::vector<common::Header> out;
  out.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    if (is_hop_by_hop(name)) continue;
    std::string forwarded;
    // A value that fails the check leaves an empty string, so the client still learns that the
    // header was there. Repeated names stay separate entries in their order.
    if (http::is_visible_ascii(value)) forwarded = value;
    out.emplace_back(http::to_lower_ascii(name), std::move(forwarded));
  }
  return out;
}

namespace {

// An empty POST still gets its body assigned in forward_request, while an empty GET leaves
// local.body untouched.
bool states_a_body(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// Sends the local request and collects the whole answer.
asio::awaitable<ProxyResponse> exchange(HttpClient client, http::Request local, std::uint64_t max_body,
                                        std::shared_ptr<bool> head_seen) {
  auto sent = co_await client->send(std::move(local));
  if (!sent) co_return text_response(502, "local service unreachable: " + sent.error().message());
  *head_seen = true;
  http::Response& answer = *sent;
  ProxyResponse out;
  out.status = answer.status();
  out.headers = forwardable_headers(answer.headers());
  for (;;) {
    auto chunk = co_await answer.next_chunk();
    // A failure midway drops the bytes collected so far: the client gets a 502, not a shortened
    // body under the local server's status.
    if (!chunk) co_return text_response(502, "failed reading local response: " + chunk.error().message());
    if (chunk->empty()) break;
    out.body.insert(out.body.end(), chunk->begin(), chunk->end());
    // Checked after appending, so the buffer can pass the limit by up to one chunk before it is
    // dropped. With a limit of 10, chunks of 6 and 4 bytes pass, while 6 and 5 give 413.
    if (out.body.size() > max_body) co_return text_response(413, "local service response too large");
  }
  co_return out;
}

}  // namespace

asio::awaitable<ProxyResponse> forward_request(HttpClient client, const ServiceConfig& config, ProxyRequest request,
                                               StreamLimits limits) {
  // The target is pasted right behind the port, so the leading slash is what ends the port number:
  // with port 80, a target of "80/x" would otherwise address port 8080.
  if (request.target.empty() || request.target.front() != '/') co_return text_response(400, "invalid request target");
  auto method = http::parse_method(request.method);
  if (!method) co_return text_response(400, "unsupported method: " + request.method);
  auto url = http::parse_url("http://" + config.host + ":" + std::to_string(config.port) + request.target);
  if (!url) co_return text_response(400, "invalid request target");
  // Tests what the parser understood, not the text that went in, so a request is sent only if its
  // host is still the configured one.
  if (url->host != config.host) co_return text_response(400, "request target outside local service");

  http::Request local;
  local.method = std::move(*method);
  local.url = std::move(*url);
  for (auto& [name, value] : request.headers) {
    // An unusable header is skipped without failing the request.
    if (is_hop_by_hop(name) || !http::is_valid_field_name(name) || !http::is_valid_field_value(value)) continue;
    local.headers.emplace_back(http::to_lower_ascii(name), std::move(value));
  }
  if (!request.body.empty() || states_a_body(local.method)) local.body = std::move(request.body);

  // One limit from sending to the last body byte: a single race around the
  // whole exchange, which notes whether the answer head had arrived.
  const auto deadline = std::chrono::steady_clock::now() + limits.local_request_timeout;
  // Built now because local is moved into the exchange below, and the timeout answer still needs
  // its URL.
  const std::string sending_error = "error sending request for url (" + local.url.href_without_fragment() + ")";
  // An exchange cut off by the deadline returns nothing, so this shared flag is how it tells which
  // of the two timeout answers fits.
  auto head_seen = std::make_shared<bool>(false);
  auto answer = co_await runtime::with_deadline(
      exchange(std::move(client), std::move(local), limits.max_answer_body, head_seen), deadline);
  if (answer) co_return std::move(*answer);
  // The race has finished the exchange, so head_seen is settled.
  if (*head_seen) co_return text_response(502, "failed reading local response: error decoding response body");
  co_return text_response(502, "local service unreachable: " + sending_error);
}

namespace {

asio::awaitable<Result<void>> serve_stream(ByteWriter& send, ByteReader& recv, HttpClient client,
                                           const ServiceConfig& config, StreamLimits limits) {
  const auto deadline = std::chrono::steady_clock::now() + limits.request_read_timeout;
  // The result has two layers: the outer one is empty when the deadline passed, the inner one
  // holds the frame or its read error. The deadline covers the entire frame, so bytes trickling in
  // do not extend it.
  auto read = co_await runtime::with_deadline(common::read_frame<ProxyRequest>(recv), deadline);
  if (!read) {
    // The client may be gone: an early answer that cannot be written is dropped.
    auto timeout = text_response(408, "request timeout");
    (void)co_await common::write_frame(send, timeout);
    co_return Result<void>{};
  }
  if (!*read) {
    auto bad = text_response(400, "bad request: " + read->error().message());
    (void)co_await common::write_frame(send, bad);
    co_return Result<void>{};
  }
  auto answer = co_await forward_request(std::move(client), config, std::move(**read), limits);
  co_return co_await common::write_frame(send, answer);
}

}  // namespace

asio::awaitable<Result<void>> handle_stream(std::unique_ptr<ByteWriter> send, std::unique_ptr<ByteReader> recv,
                                            HttpClient client, ServiceConfig config, runtime::Permit permit,
                                            StreamLimits limits) {
  // serve_stream borrows the halves and config by reference; they live in this coroutine's frame
  // until it has finished.
  auto result = co_await serve_stream(*send, *recv, std::move(client), config, limits);
  // The permit goes last: released earlier, it would let the connection start another stream while
  // this one is still open.
  recv.reset();
  send.reset();  // finishes the stream
  permit.release();
  co_return result;
}

asio::awaitable<void> stream_task(std::unique_ptr<ByteWriter> send, std::unique_ptr<ByteReader> recv,
                                  ServiceConfig config, HttpClient client, runtime::Permit permit, std::string alias,
                                  LogSink log, StreamLimits limits) {
  auto result = co_await handle_stream(std::move(send), std::move(recv), std::move(client), std::move(config),
                                       std::move(permit), limits);
  // config has been moved away by now, which is why alias comes as a parameter of its own.
  if (!result) (*log)("[" + alias + "] stream error: " + result.error().message());
}

}  // namespace tessarel::serve
