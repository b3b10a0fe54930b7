#pragma once
// The time and size limits of a running service. The defaults are the
// shipped values; tests shorten them.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tessarel::serve {

using Duration = std::chrono::steady_clock::duration;

inline constexpr Duration ONLINE_TIMEOUT = std::chrono::seconds(20);
inline constexpr Duration HELLO_TIMEOUT = std::chrono::seconds(30);
inline constexpr Duration REQUEST_READ_TIMEOUT = std::chrono::seconds(30);
inline constexpr Duration LOCAL_REQUEST_TIMEOUT = std::chrono::seconds(30);
inline constexpr std::size_t MAX_STREAMS_PER_CONNECTION = 64;
// The largest answer body forwarded; the frame limit of the wire contract.
inline constexpr std::uint64_t MAX_ANSWER_BODY = 268'435'456;

// What one request stream may take.
struct StreamLimits {
  Duration request_read_timeout = REQUEST_READ_TIMEOUT;
  Duration local_request_timeout = LOCAL_REQUEST_TIMEOUT;
  std::uint64_t max_answer_body = MAX_ANSWER_BODY;
};

// What one client connection may take.
struct ConnectionLimits {
  Duration hello_timeout = HELLO_TIMEOUT;
  std::size_t max_streams = MAX_STREAMS_PER_CONNECTION;
  StreamLimits stream;
};

}  // namespace tessarel::serve
