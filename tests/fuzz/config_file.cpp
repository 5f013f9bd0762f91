// The configuration file as start-up reads it. What a later save writes must read back as the same
// configuration: a setting that does not survive its own save and reload is lost on the next start.
#include <cstdlib>

#include "config.hpp"
#include "fuzz_util.hpp"
#include "types.hpp"

using namespace orvella;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Config cfg;
  loadConfigFile(fuzz::scratchFile("config.json", fuzz::asText(data, size)), cfg);
  const std::string saved = configFileJSON(cfg);
  Config again;
  loadConfigFile(fuzz::scratchFile("saved.json", saved), again);
  if (configFileJSON(again) != saved) std::abort();
  return 0;
}
