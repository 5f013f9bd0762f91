#pragma once
// Errors are values. An Error holds a message and an optional cause; its text is the
// message, ": " and the cause's text, so wrapping reads like "failed to open config file: <cause>".
// Where a caller decides on what went wrong, the error also carries a code of its area: callers
// compare codes, never texts, and the texts stay the operator's log.
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <utility>

namespace orvella {

// The gateway session's own refusals.
enum class SessionErrc { DeviceNotRegistered = 1 };
// The TLS layer of a connection: the handshake or a record failed, or the peer ended the stream
// without closing TLS.
enum class TlsErrc { Failed = 1, UnexpectedEOF };
// HTTP exchanges, the WebSocket upgrade among them: the upgrade was refused, a request's URL cannot
// be parsed; Unreachable: the server was not reached or did not answer (name lookup, connection
// refused or timed out, TLS handshake, the time limit); ServerError: it answered with a status of
// 500 or above.
enum class HttpErrc { UpgradeFailed = 1, InvalidURL, Unreachable, ServerError };
// The WebSocket connection itself: it is closed (here, by the peer, or reset), a frame found its
// lane of the outgoing queue full, or the peer took no data for too long.
enum class WebSocketErrc { Closed = 1, QueueFull, Stalled };
// Outside programs: it could not be started, or its time limit ended it.
enum class ProcessErrc { NotStarted = 1, TimedOut };
// The screen-grab tool: it could not take the display's frame buffer (outside the display's
// session it may not).
enum class ScreenErrc { NoFrameBufferAccess = 1 };

std::error_code make_error_code(SessionErrc e);
std::error_code make_error_code(TlsErrc e);
std::error_code make_error_code(HttpErrc e);
std::error_code make_error_code(WebSocketErrc e);
std::error_code make_error_code(ProcessErrc e);
std::error_code make_error_code(ScreenErrc e);

}  // namespace orvella

template <>
struct std::is_error_code_enum<orvella::SessionErrc> : std::true_type {};
template <>
struct std::is_error_code_enum<orvella::TlsErrc> : std::true_type {};
template <>
struct std::is_error_code_enum<orvella::HttpErrc> : std::true_type {};
template <>
struct std::is_error_code_enum<orvella::WebSocketErrc> : std::true_type {};
template <>
struct std::is_error_code_enum<orvella::ProcessErrc> : std::true_type {};
template <>
struct std::is_error_code_enum<orvella::ScreenErrc> : std::true_type {};

namespace orvella {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::error_code code, std::string message) : message_(std::move(message)), code_(code) {}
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
  // This error's own code (empty when it has none).
  std::error_code code() const { return code_; }
  // The same error (text and cause) carrying code.
  Error withCode(std::error_code code) const {
    Error e = *this;
    e.code_ = code;
    return e;
  }
  // Whether this error or one of its causes carries code.
  bool is(std::error_code code) const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::error_code code_;
  bool causeInText_ = false;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected<Error>(Error(std::move(message))); }
inline tl::unexpected<Error> fail(std::string message, Error cause) {
  return tl::unexpected<Error>(Error(std::move(message), std::move(cause)));
}
inline tl::unexpected<Error> fail(std::error_code code, std::string message) {
  return tl::unexpected<Error>(Error(code, std::move(message)));
}
inline Status ok() { return {}; }

// An Error from errno, worded like the operating system's message ("no such file or directory").
Error errnoError(int err);
// An Error for a failed file operation, worded "open /path: permission denied".
Error pathError(std::string_view op, std::string_view path, int err);

}  // namespace orvella
