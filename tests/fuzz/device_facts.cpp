// Files the kernel provides that the agent reads: "/proc/cpuinfo" (serial number and hardware
// facts), the device-tree serial, and "/proc/stat".
#include "config.hpp"
#include "fuzz_util.hpp"
#include "heartbeat.hpp"
#include "session.hpp"
#include "support/paths.hpp"

using namespace orvella;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  Paths paths = Paths::under(fuzz::scratchDir());
  paths.cpuinfoFile = fuzz::scratchFile("cpuinfo", text);
  paths.deviceTreeSerialFile = fuzz::scratchFile("serial-number", text);
  (void)getRaspberryPiSerialNumber(paths);
  (void)readHardwareFacts(paths);
  (void)parseProcStatCPU(text);
  (void)parseBootTime(text);
  return 0;
}
