#pragma once
// Errors are values. An Error holds a message and an optional cause; its text is the
// message, ": " and the cause's text, so wrapping reads like "failed to open config file: <cause>".
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace orvella {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // An error whose text is given whole and already shows the cause somewhere inside it, as in
  // "bootstrap parse: <cause> (<body>)"; the cause stays attached.
  static Error withText(std::string text, Error cause) {
    Error e(std::move(text), std::move(cause));
    e.causeInText_ = true;
    return e;
  }

  // The full text: message, then ": " and the cause's text when a cause is attached.
  std::string text() const;
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain (itself when there is no cause).
  const Error& root() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  bool causeInText_ = false;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected<Error>(Error(std::move(message))); }
inline tl::unexpected<Error> fail(std::string message, Error cause) {
  return tl::unexpected<Error>(Error(std::move(message), std::move(cause)));
}
inline Status ok() { return {}; }

// An Error from errno, worded like the operating system's message ("no such file or directory").
Error errnoError(int err);
// An Error for a failed file operation, worded "open /path: permission denied".
Error pathError(std::string_view op, std::string_view path, int err);

}  // namespace orvella
