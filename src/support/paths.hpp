#pragma once
// Every fixed path and port the agent uses. The binary always uses the defaults; unit tests
// build a Paths rooted in a temporary directory with Paths::under().
#include <string>

namespace orvella {

struct Paths {
  // Configuration and identity.
  std::string etcDir = "/etc/orvella";
  std::string agentConfigFile = "/etc/orvella/agent.json";
  std::string etcConfigFile = "/etc/orvella/config.json";
  std::string localConfigFile = "./config.json";
  std::string orientationFile = "/etc/orvella/orientation";
  std::string certsBaseDir = "/etc/orvella/certs";
  std::string cpuinfoFile = "/proc/cpuinfo";
  std::string meminfoFile = "/proc/meminfo";
  std::string procStatFile = "/proc/stat";
  std::string osReleaseFile = "/etc/os-release";
  std::string deviceTreeSerialFile = "/sys/firmware/devicetree/base/serial-number";
  std::string tpmrmDevice = "/dev/tpmrm0";
  std::string tpmDevice = "/dev/tpm0";

  // Playlist storage.
  std::string etcPlaylistDir = "/etc/orvella/playlist";
  std::string etcPlaylistHashFile = "/etc/orvella/playlist.hash";
  std::string etcWriteTestFile = "/etc/orvella/.test";
  std::string tmpOrvellaDir = "/tmp/orvella";
  std::string tmpPlaylistDir = "/tmp/orvella/playlist";
  std::string tmpPlaylistHashFile = "/tmp/orvella/playlist.hash";

  // Player.
  std::string playbackSocket = "/home/orvella-admin/.orvella/playback.sock";
  std::string slideshowCmdSocket = "/home/orvella-admin/.orvella/slideshow-cmd.sock";
  std::string playbackPendingFile = "/home/orvella-admin/.orvella/playback-pending.jsonl";
  std::string runUserDir = "/run/user";
  std::string fallbackRuntimeDir = "/tmp/orvella-runtime";
  std::string drmCard = "/dev/dri/card1";
  std::string drmSysfsDir = "/sys/class/drm";  // the DRM connectors the kernel reports (HDMI status, modes)
  std::string tty0 = "/dev/tty0";
  std::string tty = "/dev/tty";
  std::string console = "/dev/console";
  std::string debugLogFile = "/tmp/orvella-agent-debug.log";

  // Commands and screen capture.
  std::string tmpDir = "/tmp";
  std::string videoDir = "/tmp/orvella-video";
  std::string upgradeScript = "/usr/lib/orvella-agent/agent-upgrade-run";
  std::string sceneclip = "/usr/local/bin/sceneclip";
  // The black-screen watchdog's capture, and the JSON IPC socket of the player's video playback.
  std::string watchdogCapture = "/tmp/orvella-watchdog.png";
  std::string mpvSocket = "/tmp/orvella-mpv.sock";
  // The live preview's picture of the screen, written by a capture and deleted after each frame.
  std::string previewFrame = "/tmp/orvella-preview-frame.png";
  // The encoder of preview frames when the preview helper cannot encode pictures itself.
  std::string ffmpeg = "/usr/bin/ffmpeg";
  // Where the preview helper is looked for when it is not next to the agent's own binary.
  std::string previewHelper = "/usr/lib/orvella-agent/orvella-preview";

  // Heartbeat: the file system whose usage is reported, the package database's status file.
  std::string rootFilesystem = "/";
  std::string dpkgStatusFile = "/var/lib/dpkg/status";
  // The health mark: written once per start after the first heartbeat of a registered connection;
  // the package's upgrade judge (root) reads it.
  std::string healthMarkFile = "/home/orvella-admin/.orvella/health.json";

  // Ports.
  int backendHTTPPort = 3000;  // plain HTTP of a local gateway's backend
  int vlcControlPort = 9999;   // localhost:9999, VLC's remote-control interface

  // The same layout with every absolute path moved below root (for tests).
  static Paths under(const std::string& root);
};

}  // namespace orvella
