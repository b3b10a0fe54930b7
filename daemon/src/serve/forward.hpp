#pragma once
// One request stream of an authenticated connection: read one ProxyRequest,
// forward it to the local web server, write one ProxyResponse.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "serve/limits.hpp"
#include "serve/service.hpp"
#include "tessarel/common/messages.hpp"
#include "tessarel/http/client.hpp"
#include "tessarel/runtime/byte_stream.hpp"
#include "tessarel/runtime/semaphore.hpp"

namespace tessarel::serve {

using common::ProxyRequest;
using common::ProxyResponse;
using HttpClient = std::shared_ptr<http::Client>;

// Never forwarded, in either direction.
inline constexpr std::array<std::string_view, 10> HOP_BY_HOP_HEADERS = {
    "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te",
    "trailer",    "transfer-encoding", "upgrade", "host", "content-length"};

// One of HOP_BY_HOP_HEADERS, ASCII letters compared without case.
bool is_hop_by_hop(std::string_view name);

// A plain-text answer with the single content-type header.
ProxyResponse text_response(std::uint16_t status, std::string_view text);

// The local answer's headers as the client gets them: hop-by-hop names
// dropped, names in lower case, values that are not visible ASCII emptied.
std::vector<common::Header> forwardable_headers(const http::Headers& headers);

// Turns one request into one answer; every failure becomes an error answer.
boost::asio::awaitable<ProxyResponse> forward_request(HttpClient client, const ServiceConfig& config,
                                                      ProxyRequest request, StreamLimits limits = {});

// Serves one stream. The error is that of writing the forwarded answer;
// everything else (a failed early answer included) is success. The permit and
// both halves are released before it returns (releasing the send half
// finishes the stream).
boost::asio::awaitable<Result<void>> handle_stream(std::unique_ptr<ByteWriter> send, std::unique_ptr<ByteReader> recv,
                                                   HttpClient client, ServiceConfig config, runtime::Permit permit,
                                                   StreamLimits limits = {});

// The task body of one request stream: handle_stream, then at most one line
// "[{alias}] stream error: {}".
boost::asio::awaitable<void> stream_task(std::unique_ptr<ByteWriter> send, std::unique_ptr<ByteReader> recv,
                                         ServiceConfig config, HttpClient client, runtime::Permit permit,
                                         std::string alias, LogSink log, StreamLimits limits = {});

}  // namespace tessarel::serve
