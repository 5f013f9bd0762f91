#pragma once
// Screen capture with the screen-grab tool, and the screenshot command's handler.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"
#include "types.hpp"

namespace orvella {

// Standard base64 with padding and without line breaks.
std::string base64Encode(std::string_view bytes);

// A payload number as an integer with the fraction dropped ("width" 640.9 is 640); fallback when
// the key is missing or not a number. Values beyond the 64-bit range saturate.
int64_t payloadInteger(const std::optional<json>& payload, std::string_view key, int64_t fallback);

// The argument list of the scaling step: convert GRAB -resize "<width>x" -quality "<quality>" SMALL.
std::vector<std::string> convertArgs(const std::string& grab, int64_t width, int64_t quality, const std::string& small);

// The "screenshot" command: a grab through screen, scaled to the payload's "width" (default 300)
// as a JPEG of its "quality" (default 30) by convert (the full-size grab when convert fails), in
// base64 under "image".
CommandResult takeScreenshot(ScreenGrabber& screen, const Paths& paths, const std::string& deviceID,
                             const Command& cmd);

// Screen capture. Owns: the grab lock, so one grab of the process runs at a time whoever asks for
// it. Uses: nothing of other components.
class ScreenCapture final : public ScreenGrabber {
 public:
  explicit ScreenCapture(const Paths& paths) : paths_(paths) {}
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  // Grabs the screen into file as PNG with the screen-grab tool. Blocks while another grab runs.
  // Success means the tool exited with 0.
  Status runGrabberScreenshot(const std::string& file) override;

 private:
  const Paths& paths_;
  std::mutex grabberMutex_;  // held for the whole run of the screen-grab tool
};

}  // namespace orvella
