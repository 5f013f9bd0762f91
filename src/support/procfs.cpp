#include "support/procfs.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "support/text.hpp"

namespace orvella {

std::vector<std::string_view> procLineFields(std::string_view text, std::string_view prefix) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string_view line = text.substr(pos, end - pos);
    if (line.size() > prefix.size() && line.substr(0, prefix.size()) == prefix &&
        (line[prefix.size()] == ' ' || line[prefix.size()] == '\t')) {
      std::size_t i = 0;
      while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
      }
      return fields;
    }
    pos = end + 1;
  }
  return fields;
}

std::optional<uint64_t> parseUnsignedDecimal(std::string_view text) {
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<uint64_t> meminfoKiB(std::string_view meminfo, std::string_view key) {
  auto fields = procLineFields(meminfo, std::string(key) + ":");
  if (fields.size() < 2) return std::nullopt;
  return parseUnsignedDecimal(fields[1]);
}

std::vector<CpuinfoLine> cpuinfoLines(std::string_view cpuinfo) {
  std::vector<CpuinfoLine> lines;
  std::size_t pos = 0;
  while (pos < cpuinfo.size()) {
    const std::size_t end = std::min(cpuinfo.find('\n', pos), cpuinfo.size());
    const std::string_view line = cpuinfo.substr(pos, end - pos);
    if (const auto colon = line.find(':'); colon != std::string_view::npos)
      lines.push_back({line, trimASCIISpace(line.substr(0, colon)), trimASCIISpace(line.substr(colon + 1))});
    pos = end + 1;
  }
  return lines;
}

}  // namespace orvella
