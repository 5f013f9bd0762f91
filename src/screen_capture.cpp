#include "screen_capture.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

#include "support/fileutil.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace orvella {

namespace {

// sceneclip reports on stderr only; its stdout is of no interest and is kept small.
constexpr std::size_t kMaxGrabberOutput = 64 * 1024;

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // Whole groups of three bytes per call, so the pieces join without padding in between.
  constexpr std::size_t kBlock = 3 << 20;
  std::size_t pos = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kBlock) {
    const std::size_t n = std::min(kBlock, bytes.size() - at);
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + pos),
                                        reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(n));
    pos += static_cast<std::size_t>(written);
  }
  out.resize(pos);
  return out;
}

int64_t payloadInteger(const std::optional<json>& payload, std::string_view key, int64_t fallback) {
  if (!payload || !payload->is_object()) return fallback;
  auto it = payload->find(std::string(key));
  if (it == payload->end() || !it->is_number()) return fallback;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return std::numeric_limits<int64_t>::max();
    return it->get<int64_t>();
  }
  const double v = std::trunc(it->get<double>());
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

std::vector<std::string> convertArgs(const std::string& grab, int64_t width, int64_t quality,
                                     const std::string& small) {
  return {"convert", grab, "-resize", fmt::format("{}x", width), "-quality", fmt::format("{}", quality), small};
}

Status ScreenCapture::runGrabberScreenshot(const std::string& file) {
  std::lock_guard lk(grabberMutex_);
  ProcessOptions opts;
  opts.argv = {"sudo", paths_.sceneclip, "--screenshot", "-d", paths_.drmCard, "-o", file};
  opts.output = ProcessOptions::Output::Separate;
  opts.maxOutputBytes = kMaxGrabberOutput;
  const ProcessResult r = runProcess(opts, Context::background());
  if (!r.error) return ok();
  const std::string what = fmt::format("sudo {} -d {} -o {}", paths_.sceneclip, paths_.drmCard, file);
  if (auto err = trimASCIISpace(r.err); !err.empty()) {
    std::string text = fmt::format("{}: {} (stderr: {})", what, r.error->text(), err);
    // The tool's own word for a frame buffer it may not take from here.
    if (err.find("drmPrimeHandleToFD") != std::string::npos)
      return fail(ScreenErrc::NoFrameBufferAccess, std::move(text));
    return fail(std::move(text));
  }
  return fail(what, *r.error);
}

CommandResult takeScreenshot(ScreenGrabber& screen, const Paths& paths, const std::string& deviceID,
                             const Command& cmd) {
  logLine("Taking screenshot...");
  const int64_t width = payloadInteger(cmd.Payload, "width", 300);
  const int64_t quality = payloadInteger(cmd.Payload, "quality", 30);
  const std::string grab = fmt::format("{}/{}-screenshot-grab.png", paths.tmpDir, deviceID);
  const std::string small = fmt::format("{}/{}-screenshot-small.jpg", paths.tmpDir, deviceID);

  CommandResult result = defaultCommandResult(cmd);
  auto failWith = [&](std::string text) {
    result["error"] = std::move(text);
    result["executedAt"] = resultTimeNow();
    return result;
  };
  if (auto grabbed = screen.runGrabberScreenshot(grab); !grabbed)
    return failWith("Screenshot failed: " + grabbed.error().text());
  if (!fileExists(grab)) return failWith("Screenshot failed: sceneclip did not produce output");

  ProcessOptions scale;
  scale.argv = convertArgs(grab, width, quality, small);
  scale.output = ProcessOptions::Output::Discard;
  // Without a working convert the full-size grab is sent as it is rather than nothing.
  const bool scaled = !runProcess(scale, Context::background()).error;
  auto bytes = readFile(scaled ? small : grab);
  if (!bytes) return failWith("Failed to read screenshot: " + bytes.error().text());

  std::string image = base64Encode(*bytes);
  logf("Screenshot taken, size: {} bytes, base64: {} chars", bytes->size(), image.size());
  result["success"] = true;
  result["image"] = std::move(image);
  result["mimeType"] = "image/jpeg";
  result["executedAt"] = resultTimeNow();
  return result;
}

}  // namespace orvella
