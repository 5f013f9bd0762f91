#pragma once
// One logger for the whole process: every message becomes one line on standard error,
// "2026/12/15 14:03:07 message\n" in local time, written with a single write(2) so lines
// from different tasks never interleave.
#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace orvella {

// The longest message a line carries; a longer one is cut (at a character boundary) and the line
// ends with " … [N Bytes abgeschnitten]", so no line exceeds 64 KiB.
inline constexpr std::size_t kMaxLogMessageBytes = 64 * 1024 - 64;

void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// The line exactly as logLine writes it (without writing it), for tests and the debug log.
std::string formatLogLine(std::string_view message);

// Tests may redirect the log to another descriptor; the agent always uses 2.
void setLogDescriptor(int fd);

}  // namespace orvella
