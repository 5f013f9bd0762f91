// What a slideshow player sends on the playback socket (one line a report) and the pending file
// the agent keeps them in until the gateway has them.
#include "fuzz_util.hpp"
#include "interfaces.hpp"
#include "playback_reports.hpp"
#include "support/paths.hpp"

using namespace orvella;

namespace {

struct NoGateway final : MessageSender, MessageWriteBarrier {
  Status sendMessage(const Message&) override { return fail("not connected"); }
  bool awaitMessagesWritten(Clock::duration) override { return false; }
  Status sendMessageConfirmed(const Message&, std::function<void(bool)>) override { return fail("not connected"); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  for (bool ended : {false, true}) {
    const FirstLine first = scanFirstLine(text, ended);
    if (first.state == FirstLine::State::Line) {
      if (auto entry = decodePlaybackLogEntry(first.line)) {
        (void)encodePlaybackLogLine(*entry);
        (void)encodeMediaPlayed("pi-fuzz", *entry);
      }
    }
  }
  const Paths paths = Paths::under(fuzz::scratchDir());
  fuzz::scratchFile("pending", text);
  NoGateway gateway;
  ShutdownFlag shutdown;
  Paths here = paths;
  here.playbackPendingFile = fuzz::scratchDir() + "/pending";
  boost::asio::io_context loop;  // no socket here: never run
  PlaybackReports reports(loop, here, "pi-fuzz", gateway, gateway, shutdown);
  reports.loadPendingPlaybackLogsFromFile();
  for (const auto& entry : reports.pendingPlaybackLogs()) (void)encodePlaybackLogLine(entry);
  return 0;
}
