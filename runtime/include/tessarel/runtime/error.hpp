#pragma once
// Error values: a message, or a short context over a lower error.
// Operations return Result<T>; nothing crosses a module border by unwinding.

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace tessarel {

class Error {
public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A context text over a lower error: Error::context("read auth proof", e).
  static Error context(std::string text, Error lower) {
    Error e(std::move(text));
    e.cause_ = std::make_shared<const Error>(std::move(lower));
    return e;
  }

  // The outermost message: what log lines and clients see.
  const std::string& message() const noexcept { return message_; }
  // The lower error, or nullptr for a plain message.
  const Error* cause() const noexcept { return cause_.get(); }
  // Every message from the outside in, joined by ": ".
  std::string chain() const {
    std::string out = message_;
    for (const Error* e = cause(); e != nullptr; e = e->cause()) {
      out += ": ";
      out += e->message_;
    }
    return out;
  }

private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> fail_with_context(std::string text, Error lower) {
  return std::unexpected<Error>(Error::context(std::move(text), std::move(lower)));
}

}  // namespace tessarel
