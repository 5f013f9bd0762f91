// Screenshots judged by the black-screen check: any bytes under a .png name.
#include "fuzz_util.hpp"
#include "black_screen.hpp"

using namespace orvella;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string path = fuzz::scratchFile("screen.png", fuzz::asText(data, size));
  (void)pngIsMostlyBlack(path);
  return 0;
}
