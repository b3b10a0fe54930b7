/*
 * Implements the body encoding in both directions. The encoded_size overloads mirror the
 * append_body overloads field for field, so a caller can reserve memory and announce a length
 * before writing. Decoding runs through Decoder, a cursor over one or several runs of bytes. The
 * decode_message specialisations call its readers in the order append_body writes the fields, and
 * the first failure ends the message.
 */
#include "tessarel/common/messages.hpp"

#include <algorithm>

#include "decoder.hpp"
#include "tessarel/common/encoding.hpp"

namespace tessarel::common {

namespace {

// Reserve for announced element counts at most this much memory; more
// grows as elements actually decode.
constexpr std::size_t MAX_RESERVE_BYTES = std::size_t{1} << 20;
// The smallest encoding of a header: two empty texts.
constexpr std::size_t MIN_HEADER_BYTES = 2;

// Length prefix plus content: 200 bytes need a 2-byte varint, so 202.
std::uint64_t sized(std::uint64_t len) { return varint_size(len) + len; }

std::uint64_t headers_size(const std::vector<Header>& headers) {
  std::uint64_t n = varint_size(headers.size());
  for (const auto& [name, value] : headers) n += sized(name.size()) + sized(value.size());
  return n;
}

void append_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  append_varint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// UTF-8 is not checked on the way out, while Decoder::text refuses malformed text.
void append_text(std::vector<std::uint8_t>& out, const std::string& text) {
  append_bytes(out, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

void append_headers(std::vector<std::uint8_t>& out, const std::vector<Header>& headers) {
  append_varint(out, headers.size());
  for (const auto& [name, value] : headers) {
    append_text(out, name);
    append_text(out, value);
  }
}

}  // namespace

std::uint64_t encoded_size(const Hello&) { return 0; }
std::uint64_t encoded_size(const Challenge&) { return CHALLENGE_LEN; }
std::uint64_t encoded_size(const AuthProof& m) { return sized(m.signature.size()); }
// Change this together with the matching append_body: a difference would put a wrong length in
// front of the frame.
std::uint64_t encoded_size(const ProxyRequest& m) {
  return sized(m.method.size()) + sized(m.target.size()) + headers_size(m.headers) + sized(m.body.size());
}
std::uint64_t encoded_size(const ProxyResponse& m) {
  return varint_size(m.status) + headers_size(m.headers) + sized(m.body.size());
}

void append_body(std::vector<std::uint8_t>&, const Hello&) {}
void append_body(std::vector<std::uint8_t>& out, const Challenge& m) {
  out.insert(out.end(), m.nonce.begin(), m.nonce.end());
}
void append_body(std::vector<std::uint8_t>& out, const AuthProof& m) { append_bytes(out, m.signature); }
void append_body(std::vector<std::uint8_t>& out, const ProxyRequest& m) {
  append_text(out, m.method);
  append_text(out, m.target);
  append_headers(out, m.headers);
  append_bytes(out, m.body);
}
void append_body(std::vector<std::uint8_t>& out, const ProxyResponse& m) {
  // A 16-bit status takes one to three bytes; 200 becomes C8 01.
  append_varint(out, m.status);
  append_headers(out, m.headers);
  append_bytes(out, m.body);
}

namespace detail {

// The bytes are borrowed and must outlive the decoder. pieces_ stays empty, so next_piece simply
// ends the input.
Decoder::Decoder(std::span<const std::uint8_t> body) : current_(body), remaining_(body.size()) {}

Decoder::Decoder(std::vector<std::vector<std::uint8_t>> pieces) : pieces_(std::move(pieces)) {
  // The total spans all pieces, so length checks see the whole body and not just the current
  // piece.
  for (const auto& piece : pieces_) remaining_ += piece.size();
  next_piece();
}

// Keeps the rule that current_ is empty only when remaining_ is zero. byte() and take() rely on it
// to read current_ without looking, so both call this as soon as a piece is used up.
void Decoder::next_piece() {
  // Release what has been read; the outer vector never reallocates, so the
  // other pieces stay where current_ may point.
  if (next_ > 0) std::vector<std::uint8_t>().swap(pieces_[next_ - 1]);
  while (next_ < pieces_.size() && pieces_[next_].empty()) ++next_;
  if (next_ < pieces_.size()) {
    current_ = pieces_[next_];
    ++next_;
  } else {
    current_ = {};
  }
}

Result<std::uint8_t> Decoder::byte() {
  if (remaining_ == 0) return fail(std::string(END_OF_BUFFER_ERROR));
  const std::uint8_t b = current_.front();
  current_ = current_.subspan(1);
  --remaining_;
  if (current_.empty()) next_piece();
  return b;
}

Result<void> Decoder::take(std::span<std::uint8_t> out) {
  if (out.size() > remaining_) return fail(std::string(END_OF_BUFFER_ERROR));
  std::size_t done = 0;
  // A field may straddle pieces: with 3 bytes left in the current one, a take of 10 copies 3 and
  // goes on in the next.
  while (done < out.size()) {
    const std::size_t n = std::min(out.size() - done, current_.size());
    std::copy_n(current_.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
    current_ = current_.subspan(n);
    remaining_ -= n;
    if (current_.empty()) next_piece();
  }
  return {};
}

// Seven bits per byte, lowest group first: AC 02 gives 44 + (2 << 7) = 300. Longer forms than
// necessary are accepted, so 80 00 reads as 0.
Result<std::uint64_t> Decoder::varint(unsigned max_bytes, std::uint8_t last_max) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < max_bytes; ++i) {
    auto b = byte();
    if (!b) return fail(std::move(b.error()));
    // In a 64-bit varint the tenth byte is shifted by 63, so only its lowest bit fits. As last_max
    // is below 0x80, this also refuses a continuation bit on the last byte.
    if (i + 1 == max_bytes && *b > last_max) return fail(std::string(BAD_VARINT_ERROR));
    value |= static_cast<std::uint64_t>(*b & 0x7F) << (7 * i);
    if ((*b & 0x80) == 0) return value;
  }
  return fail(std::string(BAD_VARINT_ERROR));  // unreachable: last_max < 0x80
}

Result<std::uint16_t> Decoder::varint16() {
  // Three bytes carry 21 bits; a third byte above 3 would pass 16.
  auto v = varint(3, 0x03);
  if (!v) return fail(std::move(v.error()));
  // The cast loses nothing: the largest accepted form, FF FF 03, is 65535.
  return static_cast<std::uint16_t>(*v);
}

Result<std::vector<std::uint8_t>> Decoder::byte_vector() {
  auto len = varint64();
  if (!len) return fail(std::move(len.error()));
  // Checked before allocating, so a huge announced length with few bytes behind it costs no
  // memory.
  if (*len > remaining_) return fail(std::string(END_OF_BUFFER_ERROR));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(*len));
  if (auto r = take(out); !r) return fail(std::move(r.error()));
  return out;
}

Result<std::string> Decoder::text() {
  auto len = varint64();
  if (!len) return fail(std::move(len.error()));
  if (*len > remaining_) return fail(std::string(END_OF_BUFFER_ERROR));
  std::string out(static_cast<std::size_t>(*len), '\0');
  // The view aliases the string's own storage, so take fills it in place.
  std::span<std::uint8_t> view(reinterpret_cast<std::uint8_t*>(out.data()), out.size());
  if (auto r = take(view); !r) return fail(std::move(r.error()));
  // Checked once the text is contiguous, because a multi-byte character may be split between two
  // pieces.
  if (!is_valid_utf8(view)) return fail(std::string(INVALID_UTF8_ERROR));
  return out;
}

Result<std::vector<Header>> Decoder::headers() {
  auto count = varint64();
  if (!count) return fail(std::move(count.error()));
  std::vector<Header> out;
  // Trust the count only as far as the remaining bytes could hold it.
  const std::uint64_t could_hold = remaining_ / MIN_HEADER_BYTES;
  const std::uint64_t cap = MAX_RESERVE_BYTES / sizeof(Header);
  // With 40 bytes left, a count of 1000 reserves at most 20 entries.
  out.reserve(static_cast<std::size_t>(std::min({*count, could_hold, cap})));
  // The count itself needs no check: each header consumes at least two bytes, so an excessive
  // count soon fails in text().
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto name = text();
    if (!name) return fail(std::move(name.error()));
    auto value = text();
    if (!value) return fail(std::move(value.error()));
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

// Reads nothing, so a body of any content or length gives a Hello.
template <>
Result<Hello> decode_message<Hello>(Decoder&) {
  return Hello{};
}

template <>
Result<Challenge> decode_message<Challenge>(Decoder& in) {
  Challenge m;
  if (auto r = in.take(m.nonce); !r) return fail(std::move(r.error()));
  return m;
}

template <>
Result<AuthProof> decode_message<AuthProof>(Decoder& in) {
  auto signature = in.byte_vector();
  if (!signature) return fail(std::move(signature.error()));
  return AuthProof{std::move(*signature)};
}

// The order of reads is the wire format. Method and target are both texts, so swapping them would
// still decode, with the values exchanged.
template <>
Result<ProxyRequest> decode_message<ProxyRequest>(Decoder& in) {
  ProxyRequest m;
  auto method = in.text();
  if (!method) return fail(std::move(method.error()));
  m.method = std::move(*method);
  auto target = in.text();
  if (!target) return fail(std::move(target.error()));
  m.target = std::move(*target);
  auto headers = in.headers();
  if (!headers) return fail(std::move(headers.error()));
  m.headers = std::move(*headers);
  auto body = in.byte_vector();
  if (!body) return fail(std::move(body.error()));
  m.body = std::move(*body);
  return m;
}

// Status comes first and is range-checked to 16 bits only; values outside the usual HTTP codes
// pass.
template <>
Result<ProxyResponse> decode_message<ProxyResponse>(Decoder& in) {
  ProxyResponse m;
  auto status = in.varint16();
  if (!status) return fail(std::move(status.error()));
  m.status = *status;
  auto headers = in.headers();
  if (!headers) return fail(std::move(headers.error()));
  m.headers = std::move(*headers);
  auto body = in.byte_vector();
  if (!body) return fail(std::move(body.error()));
  m.body = std::move(*body);
  return m;
}

}  // namespace detail

template <WireMessage T>
Result<T> decode_body(std::span<const std::uint8_t> body) {
  // The decoder borrows body for this call only; the returned message owns copies of its fields.
  detail::Decoder in(body);
  return detail::decode_message<T>(in);
}

// Callers in other files link to these instances, so a new message type needs one here as well as
// a decode_message specialisation.
template Result<Hello> decode_body<Hello>(std::span<const std::uint8_t>);
template Result<Challenge> decode_body<Challenge>(std::span<const std::uint8_t>);
template Result<AuthProof> decode_body<AuthProof>(std::span<const std::uint8_t>);
template Result<ProxyRequest> decode_body<ProxyRequest>(std::span<const std::uint8_t>);
template Result<ProxyResponse> decode_body<ProxyResponse>(std::span<const std::uint8_t>);

}  // namespace tessarel::common
