// The configuration file as start-up reads it, and the save that follows a load.
#include "config.hpp"
#include "fuzz_util.hpp"
#include "types.hpp"

using namespace orvella;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string path = fuzz::scratchFile("config.json", fuzz::asText(data, size));
  Config cfg;
  loadConfigFile(path, cfg);
  (void)saveConfigFile(fuzz::scratchDir() + "/saved.json", cfg);
  return 0;
}
