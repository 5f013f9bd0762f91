#pragma once
// Shared by the fuzz targets: a private scratch directory for parsers that read files, and a log
// that goes nowhere (the agent's log lines would drown the fuzzer's output).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/log.hpp"

namespace orvella::fuzz {

inline const std::string& scratchDir() {
  static const std::string dir = [] {
    std::string pattern = "/tmp/orvella-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull >= 0) setLogDescriptor(devnull);
    return pattern;
  }();
  return dir;
}

// Writes data to name inside the scratch directory and returns the path.
inline std::string scratchFile(const std::string& name, std::string_view data) {
  const std::string path = scratchDir() + "/" + name;
  // Plain writes: the parsers under test read the file back at once, nothing needs to survive.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) std::abort();
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return path;
}

// The HTTP status an answer comes with, picked by the input's first byte from statuses.
template <std::size_t N>
int pickStatus(uint8_t selector, const int (&statuses)[N]) {
  return statuses[selector % N];
}

inline std::string_view asText(const uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace orvella::fuzz
