#include "debug_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/timetext.hpp"

namespace orvella {

void DebugLog::writeDebugLine(std::string_view message) const {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::string line = fmt::format("{} {}\n", formatRFC3339Nano(now), message);
  // O_NOFOLLOW: the file sits in the world-writable /tmp, where a planted link must not redirect
  // the agent's writes.
  const int fd = ::open(paths_.debugLogFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace orvella
