// Fuzz target for the frame decoder: every input is taken as the bytes of a
// stream and as a bare body, for each of the five messages. The decoders
// must agree with each other, errors must be the decoder's own, and what
// decodes must survive re-encoding.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "memory_streams.hpp"
#include "tessarel/common/frame.hpp"
#include "tessarel/common/messages.hpp"

namespace {

using namespace tessarel;
using namespace tessarel::common;

void require(bool ok) {
  if (!ok) std::abort();
}

bool is_decoder_error(const Error& e) {
  const std::string& m = e.message();
  return m == END_OF_BUFFER_ERROR || m == INVALID_UTF8_ERROR || m == BAD_VARINT_ERROR;
}

template <class T>
Result<T> read_through_stream(std::span<const std::uint8_t> data, std::size_t max_read, std::size_t chunk_len) {
  static boost::asio::io_context io;  // one per process: making one per input is most of the cost
  io.restart();
  testing::MemoryReader reader(std::vector<std::uint8_t>(data.begin(), data.end()), max_read);
  std::optional<Result<T>> out;
  auto done = [&out](std::exception_ptr e, Result<T> r) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(r));
  };
  boost::asio::co_spawn(io, read_frame<T>(reader, chunk_len), std::move(done));
  io.run();
  require(out.has_value());
  return std::move(*out);
}

template <class T>
void check(std::span<const std::uint8_t> data) {
  auto as_body = decode_body<T>(data);
  if (as_body) {
    const auto encoded = encode_body(*as_body);
    require(encoded_size(*as_body) == encoded.size());
    auto again = decode_body<T>(encoded);
    require(again.has_value() && *again == *as_body);
  } else {
    require(is_decoder_error(as_body.error()));
  }

  const auto whole = decode_frame<T>(data);
  struct Reading {
    std::size_t max_read, chunk_len;
  };
  // Whole reads into pieces of a few KiB, and tiny reads into tiny pieces
  // (the production piece size only makes every input with a large
  // announced length slow).
  for (const Reading r : {Reading{data.size() + 1, 4096}, Reading{3, 5}}) {
    const auto streamed = read_through_stream<T>(data, r.max_read, r.chunk_len);
    require(streamed.has_value() == whole.has_value());
    if (whole) {
      require(*streamed == *whole);
    } else {
      require(streamed.error().message() == whole.error().message());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  check<Hello>(input);
  check<Challenge>(input);
  check<AuthProof>(input);
  check<ProxyRequest>(input);
  check<ProxyResponse>(input);
  return 0;
}
