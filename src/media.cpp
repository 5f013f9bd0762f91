#include "media.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/json.hpp"

namespace orvella {

Status sendSlideshowCommand(const Paths& paths, const std::string& name) {
  const std::string& path = paths.slideshowCmdSocket;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail("dial unix " + path, Error("invalid argument"));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("dial unix " + path + ": socket", errnoError(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("dial unix " + path + ": connect", errnoError(err));
  }
  const std::string line = encodeJSON(ordered_json{{"command", name}}) + "\n";
  ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  const int err = errno;
  ::close(fd);
  if (n < 0) return fail("write unix ->" + path, errnoError(err));
  if (static_cast<size_t>(n) != line.size()) return fail("short write");
  return ok();
}

}  // namespace orvella
