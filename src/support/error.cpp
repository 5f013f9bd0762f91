#include "support/error.hpp"

#include <cctype>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace orvella {

std::string Error::text() const {
  if (!cause_ || causeInText_) return message_;
  return message_ + ": " + cause_->text();
}

const Error& Error::root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

bool Error::is(std::error_code code) const {
  for (const Error* e = this; e; e = e->cause_.get()) {
    if (e->code_ == code) return true;
  }
  return false;
}

namespace {

// One category per area; its messages name the code for diagnostics only.
class AreaCategory : public std::error_category {
 public:
  AreaCategory(const char* name, std::initializer_list<const char*> messages) : name_(name), messages_(messages) {}
  const char* name() const noexcept override { return name_; }
  std::string message(int value) const override {
    return value >= 1 && static_cast<std::size_t>(value) <= messages_.size() ? messages_[value - 1] : "unknown";
  }

 private:
  const char* name_;
  std::vector<const char*> messages_;
};

const AreaCategory& sessionCategory() {
  static const AreaCategory c("session", {"device not registered"});
  return c;
}
const AreaCategory& tlsCategory() {
  static const AreaCategory c("tls", {"tls failed", "unexpected end of stream"});
  return c;
}
const AreaCategory& httpCategory() {
  static const AreaCategory c("http", {"upgrade failed", "invalid URL", "server unreachable", "server error"});
  return c;
}
const AreaCategory& webSocketCategory() {
  static const AreaCategory c("websocket", {"connection closed", "outgoing queue full", "connection stalled"});
  return c;
}
const AreaCategory& processCategory() {
  static const AreaCategory c("process", {"not started", "timed out"});
  return c;
}
const AreaCategory& screenCategory() {
  static const AreaCategory c("screen", {"no frame buffer access"});
  return c;
}

}  // namespace

std::error_code make_error_code(SessionErrc e) { return {static_cast<int>(e), sessionCategory()}; }
std::error_code make_error_code(TlsErrc e) { return {static_cast<int>(e), tlsCategory()}; }
std::error_code make_error_code(HttpErrc e) { return {static_cast<int>(e), httpCategory()}; }
std::error_code make_error_code(WebSocketErrc e) { return {static_cast<int>(e), webSocketCategory()}; }
std::error_code make_error_code(ProcessErrc e) { return {static_cast<int>(e), processCategory()}; }
std::error_code make_error_code(ScreenErrc e) { return {static_cast<int>(e), screenCategory()}; }

Error errnoError(int err) {
  // The C library capitalises its messages ("No such file or directory"); the system's own
  // texts are in lower case, as the operating-system messages of the protocol peers expect.
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(std::move(text));
}

Error pathError(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path), errnoError(err));
}

}  // namespace orvella
