#include "support/paths.hpp"

namespace orvella {

Paths Paths::under(const std::string& root) {
  Paths p;
  for (std::string* s : {&p.etcDir,
                         &p.agentConfigFile,
                         &p.etcConfigFile,
                         &p.orientationFile,
                         &p.certsBaseDir,
                         &p.cpuinfoFile,
                         &p.meminfoFile,
                         &p.procStatFile,
                         &p.osReleaseFile,
                         &p.deviceTreeSerialFile,
                         &p.tpmrmDevice,
                         &p.tpmDevice,
                         &p.etcPlaylistDir,
                         &p.etcPlaylistHashFile,
                         &p.etcWriteTestFile,
                         &p.tmpOrvellaDir,
                         &p.tmpPlaylistDir,
                         &p.tmpPlaylistHashFile,
                         &p.playbackSocket,
                         &p.slideshowCmdSocket,
                         &p.playbackPendingFile,
                         &p.runUserDir,
                         &p.fallbackRuntimeDir,
                         &p.drmCard,
                         &p.drmSysfsDir,
                         &p.tty0,
                         &p.tty,
                         &p.console,
                         &p.debugLogFile,
                         &p.tmpDir,
                         &p.videoDir,
                         &p.upgradeScript,
                         &p.sceneclip,
                         &p.watchdogCapture,
                         &p.mpvSocket,
                         &p.previewFrame,
                         &p.ffmpeg,
                         &p.previewHelper,
                         &p.rootFilesystem,
                         &p.dpkgStatusFile,
                         &p.healthMarkFile}) {
    *s = root + *s;
  }
  p.localConfigFile = root + "/cwd/config.json";
  return p;
}

}  // namespace orvella
