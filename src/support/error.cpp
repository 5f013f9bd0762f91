#include "support/error.hpp"

#include <cctype>
#include <cstring>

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
