// Output of outside programs the agent reads back: cec-client's power answer, pgrep's process
// list and mpv's IPC reply lines.
#include "cec.hpp"
#include "fuzz_util.hpp"
#include "playback.hpp"
#include "support/text.hpp"
#include "black_screen.hpp"

using namespace orvella;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::scratchDir();
  const std::string_view text = fuzz::asText(data, size);
  (void)parseCECPowerFromOutput(text);
  (void)parseFirstPID(text);
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    (void)judgeMpvReplyLine(text.substr(start, end - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return 0;
}
