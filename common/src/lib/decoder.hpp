#pragma once
// Reads the fields of one body, either from a borrowed buffer or from the
// pieces in which read_frame received it (each piece is released as soon as
// it has been read past).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tessarel/common/messages.hpp"
#include "tessarel/runtime/error.hpp"

namespace tessarel::common::detail {

class Decoder {
public:
  explicit Decoder(std::span<const std::uint8_t> body);
  explicit Decoder(std::vector<std::vector<std::uint8_t>> pieces);
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  std::size_t remaining() const noexcept { return remaining_; }

  Result<std::uint8_t> byte();
  // Fills out completely, or fails without consuming when too few bytes remain.
  Result<void> take(std::span<std::uint8_t> out);

  // A varint of at most max_bytes bytes whose last byte is at most last_max.
  Result<std::uint64_t> varint(unsigned max_bytes, std::uint8_t last_max);
  Result<std::uint64_t> varint64() { return varint(10, 0x01); }
  Result<std::uint16_t> varint16();
  Result<std::string> text();
  Result<std::vector<std::uint8_t>> byte_vector();
  Result<std::vector<Header>> headers();

private:
  void next_piece();

  std::vector<std::vector<std::uint8_t>> pieces_;
  std::size_t next_ = 0;  // index of the piece after current_
  std::span<const std::uint8_t> current_;
  std::size_t remaining_ = 0;
};

template <WireMessage T>
Result<T> decode_message(Decoder& in);
template <>
Result<Hello> decode_message<Hello>(Decoder& in);
template <>
Result<Challenge> decode_message<Challenge>(Decoder& in);
template <>
Result<AuthProof> decode_message<AuthProof>(Decoder& in);
template <>
Result<ProxyRequest> decode_message<ProxyRequest>(Decoder& in);
template <>
Result<ProxyResponse> decode_message<ProxyResponse>(Decoder& in);

}  // namespace tessarel::common::detail
