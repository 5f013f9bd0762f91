#include "agent.hpp"

namespace orvella {

Agent::Agent(Config config, Paths paths, Context rootCtx, std::string explicitConfigFile)
    : paths_(std::move(paths)),
      deviceID_(config.DeviceID),
      rootCtx_(std::move(rootCtx)),
      configStore_(std::move(config), paths_, std::move(explicitConfigFile)),
      debugLog_(configStore_, paths_),
      identity_(configStore_, paths_, rootCtx_),
      vpn_(configStore_, paths_),
      cec_(loop_),
      screen_(paths_),
      playback_(loop_, configStore_, debugLog_, shutdown_, paths_, rootCtx_),
      playlist_(configStore_, playback_, paths_),
      preview_(loop_, paths_, deviceID_, session_, playback_, screen_),
      commands_(loop_, paths_, deviceID_, session_, playback_, cec_, vpn_, screen_, preview_),
      heartbeat_(loop_, configStore_, paths_, deviceID_, session_, playback_, cec_, vpn_, shutdown_),
      playbackReports_(loop_, paths_, deviceID_, session_, session_, shutdown_),
      watchdog_(loop_, configStore_, paths_, deviceID_, session_, playback_, screen_, shutdown_),
      session_(loop_, configStore_, paths_, identity_, vpn_, playbackReports_, playlist_, commands_, heartbeat_,
               preview_) {
  playbackReports_.setPlayerReportSink(&playback_);
}

}  // namespace orvella
