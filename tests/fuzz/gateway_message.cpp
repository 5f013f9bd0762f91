// Everything the gateway sends: the envelope, then its "data" through every payload decoder the
// message loop has (command, configuration update, orientation, preview signalling).
#include "commands.hpp"
#include "fuzz_util.hpp"
#include "remote_config.hpp"
#include "session.hpp"
#include "support/json.hpp"
#include "support/valuetext.hpp"
#include "types.hpp"
#include "envelope.hpp"

using namespace orvella;

namespace {

void decodePayloads(std::string_view data) {
  if (auto cmd = decodeCommand(data)) (void)getCommandString(cmd->Payload);
  (void)decodeDisplayUpdate(data);
  (void)decodePreviewSignal("preview_answer", data);
  (void)decodePreviewSignal("preview_ice", data);
  if (auto parsed = parseJSON(data); parsed && parsed->is_object()) {
    const json payload = json::parse(parsed->dump());
    (void)goJSONValue(payload);
    Config cfg;
    applyConfigPayload(cfg, payload);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::scratchDir();  // quiet log
  const std::string_view text = fuzz::asText(data, size);
  if (auto msg = decodeMessage(text)) decodePayloads(msg->Data);
  // The payload decoders also meet data that no envelope wrapped.
  decodePayloads(text);
  return 0;
}
