#pragma once
// Readers for the kernel's text files under /proc (cpuinfo, meminfo, stat). They take the text
// already read, so tests hand them any content; none of them fails: a line that does not fit is
// passed over.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace orvella {

// The blank- or tab-separated fields of the first line of text that starts with prefix followed
// by a blank or tab (the prefix is the first field); empty when there is none.
std::vector<std::string_view> procLineFields(std::string_view text, std::string_view prefix);

// A decimal number that is the whole of text, without sign.
std::optional<uint64_t> parseUnsignedDecimal(std::string_view text);

// A /proc/meminfo value in kB, e.g. meminfoKiB(text, "MemTotal") for "MemTotal:  948304 kB".
std::optional<uint64_t> meminfoKiB(std::string_view meminfo, std::string_view key);

// One line of /proc/cpuinfo that holds a colon: the whole line, and the texts before and after
// its first colon with ASCII white space trimmed ("model name", "ARMv7 Processor rev 4 (v7l)").
struct CpuinfoLine {
  std::string_view line;
  std::string_view key;
  std::string_view value;
};
// The lines of cpuinfo in file order; lines without a colon are left out.
std::vector<CpuinfoLine> cpuinfoLines(std::string_view cpuinfo);

}  // namespace orvella
