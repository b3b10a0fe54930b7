#pragma once
// The byte-stream halves the wire code reads and writes. The transport's
// stream halves implement them, and so do in-memory streams in tests, so the
// frame code never depends on the transport.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tessarel/runtime/error.hpp"

namespace tessarel {

class ByteReader {
public:
  virtual ~ByteReader() = default;
  // Reads at least one byte into buf, or returns 0 once the stream has ended.
  // buf is never empty.
  virtual boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;
};

class ByteWriter {
public:
  virtual ~ByteWriter() = default;
  // Takes some bytes of buf and returns how many (0 only on a stream that
  // cannot take more). buf is never empty.
  virtual boost::asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> buf) = 0;
};

}  // namespace tessarel
