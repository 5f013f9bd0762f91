#include "support/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <string>

namespace orvella {
namespace {
std::atomic<int> logFd{2};
}

std::string formatLogLine(std::string_view message) {
  // A message from outside (a field of a gateway message, a tool's output) may be megabytes long;
  // the line keeps its beginning and says how much was dropped.
  std::size_t dropped = 0;
  if (message.size() > kMaxLogMessageBytes) {
    std::size_t keep = kMaxLogMessageBytes;
    // Never cut inside a UTF-8 sequence: back up over continuation bytes.
    while (keep > 0 && (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80) --keep;
    dropped = message.size() - keep;
    message = message.substr(0, keep);
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(message);
  if (dropped > 0) line += " … [" + std::to_string(dropped) + " Bytes abgeschnitten]";
  // A message that already ends in a line feed gets no second one.
  if (dropped > 0 || message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void logLine(std::string_view message) {
  const std::string line = formatLogLine(message);
  const char* p = line.data();
  std::size_t left = line.size();
  const int fd = logFd.load(std::memory_order_relaxed);
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void setLogDescriptor(int fd) { logFd.store(fd, std::memory_order_relaxed); }

}  // namespace orvella
