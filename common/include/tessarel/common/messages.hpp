#pragma once
// The five messages of the client protocol and their body encoding:
// varints for integers, lengths and counts, texts and byte vectors as
// length + bytes, sequences as count + elements, fixed arrays raw, fields in
// declaration order with nothing between them.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tessarel/runtime/error.hpp"

namespace tessarel::common {

inline constexpr std::size_t CHALLENGE_LEN = 32;

// One header line, order and repeated names kept by the sequence holding it.
using Header = std::pair<std::string, std::string>;

// First frame of the handshake stream; its body is never looked at.
struct Hello {
  friend bool operator==(const Hello&, const Hello&) = default;
};

struct Challenge {
  std::array<std::uint8_t, CHALLENGE_LEN> nonce{};
  friend bool operator==(const Challenge&, const Challenge&) = default;
};

struct AuthProof {
  std::vector<std::uint8_t> signature;
  friend bool operator==(const AuthProof&, const AuthProof&) = default;
};

struct ProxyRequest {
  std::string method;
  std::string target;
  std::vector<Header> headers;
  std::vector<std::uint8_t> body;
  friend bool operator==(const ProxyRequest&, const ProxyRequest&) = default;
};

struct ProxyResponse {
  std::uint16_t status = 0;
  std::vector<Header> headers;
  std::vector<std::uint8_t> body;
  friend bool operator==(const ProxyResponse&, const ProxyResponse&) = default;
};

template <class T>
concept WireMessage = std::same_as<T, Hello> || std::same_as<T, Challenge> || std::same_as<T, AuthProof> ||
                      std::same_as<T, ProxyRequest> || std::same_as<T, ProxyResponse>;

// The decoder's error texts, shared with the clients' decoders.
inline constexpr std::string_view END_OF_BUFFER_ERROR = "Hit the end of buffer, expected more data";
inline constexpr std::string_view INVALID_UTF8_ERROR = "Tried to parse invalid utf-8";
inline constexpr std::string_view BAD_VARINT_ERROR = "invalid varint: more than 10 bytes or overflow";

// Encoded body length, without encoding.
std::uint64_t encoded_size(const Hello&);
std::uint64_t encoded_size(const Challenge&);
std::uint64_t encoded_size(const AuthProof&);
std::uint64_t encoded_size(const ProxyRequest&);
std::uint64_t encoded_size(const ProxyResponse&);

// Appends the body encoding (shortest varints) to out.
void append_body(std::vector<std::uint8_t>& out, const Hello&);
void append_body(std::vector<std::uint8_t>& out, const Challenge&);
void append_body(std::vector<std::uint8_t>& out, const AuthProof&);
void append_body(std::vector<std::uint8_t>& out, const ProxyRequest&);
void append_body(std::vector<std::uint8_t>& out, const ProxyResponse&);

template <WireMessage T>
std::vector<std::uint8_t> encode_body(const T& message) {
  std::vector<std::uint8_t> out;
  out.reserve(encoded_size(message));
  append_body(out, message);
  return out;
}

// Decodes one message from a whole body; bytes after the last field are
// ignored. Defined for the five message types.
template <WireMessage T>
Result<T> decode_body(std::span<const std::uint8_t> body);

}  // namespace tessarel::common
