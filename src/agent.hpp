#pragma once
// The Agent is the composition root of the process: created once by the entry point, shared by
// reference with every task, never destroyed before exit. It builds the components and wires
// them together; it has no behaviour of its own. Each component owns its state privately, with
// each lock declared next to what it guards, and reaches other components only through the narrow
// interfaces of interfaces.hpp. No operation holds two of the agent's locks at once.
//
// Component map (component: files; owns; uses)
//
//   ConfigStore:    config_store.{hpp,cpp}, remote_config.cpp (updates from the gateway);
//                   the live configuration record and its lock;
//                   nothing of other components.
//   DebugLog:       debug_log.{hpp,cpp}; nothing; ConfigStore (the Debug setting).
//   Identity:       identity.{hpp,cpp}, with certificate.* (pure rules) and tls_config.* (loads
//                   and checks the TLS material from files);
//                   enrollment of the client certificate (TPM or software key);
//                   ConfigStore (points the identity paths at the gateway directory).
//   Vpn:            vpn.{hpp,cpp}; nothing (tailscale's daemon holds the VPN state);
//                   ConfigStore.
//   CecPoller:      cec.{hpp,cpp}; the TV's last power answer, its poll ticker; nothing.
//   ScreenCapture:  screen_capture.{hpp,cpp}, with the screenshot command's handler; the grab lock;
//                   nothing.
//   Playback:       playback.{hpp,cpp}; the recorded slideshow player and the playlist it shows,
//                   the start gate, the player's liveness state and its watch ticker (reports from
//                   proof of play, the mpv position through the IPC socket of black_screen.*);
//                   ConfigStore, DebugLog, ShutdownFlag (it is handed the playlist it shows).
//   PlaylistSync:   playlist_sync.{hpp,cpp} (backend client, synchronisation), with
//                   playlist_store.* (PlaylistStore: the directory, "playlist.json", the hash) and
//                   download.* (staging, range resume, disk reserve); merging of overlapping
//                   synchronisation runs, the playing of the stored playlist while the gateway is
//                   unreachable at the start, whether a reconnection restarts the player;
//                   ConfigStore, PlayerControl.
//   Commands:       commands.{hpp,cpp} (the screenshot through screen_capture.*); the context of
//                   the running shell commands (ended at shutdown); MessageSender, MediaControl,
//                   TvPower, VpnControl,
//                   ScreenGrabber, PreviewControl.
//   Preview:        preview.{hpp,cpp}, previewhelper/ (the program orvella-preview, one process
//                   per session that holds the WebRTC stack and the encoder); the session state
//                   and its locks, the capture ticker; RawTextSender, MediaControl, ScreenGrabber.
//   Heartbeat:      heartbeat.{hpp,cpp}; the playing state last reported, the cached package
//                   answers, the connection's heartbeat ticker; ConfigStore, GatewayLink,
//                   MediaControl, TvPower,
//                   VpnStatusSource, ShutdownFlag.
//   PlaybackReports: playback_reports.{hpp,cpp}; the pending proof-of-play reports (list and file) and
//                   their lock, the reports recently written to the gateway connection (kept
//                   until it has outlived them), the playback socket's listener and connections
//                   (on the loop) and the store tasks, the merging of flushes; MessageSender,
//                   MessageWriteBarrier, ShutdownFlag, PlayerReportSink (each report is the
//                   player's sign of life).
//   BlackScreenWatchdog: black_screen.{hpp,cpp}; its check state (black since, alarm sent), its ticker;
//                   ConfigStore (the threshold), GatewayLink, MediaControl, ScreenGrabber,
//                   ShutdownFlag.
//   GatewaySession: session.{hpp,cpp}, envelope.* (message envelope), addressing.* (pure rules),
//                   reconnect_backoff.* (the drawn waits between attempts); the session's state
//                   machine (its states, one table of transitions, the back-off timer), the
//                   connection's pointer and its short lock, the registration state, the table of
//                   message types;
//                   ConfigStore, CertificateEnroller, VpnControl,
//                   PlaybackReportFlusher, PlaylistSyncer, CommandExecutor, HeartbeatRunner,
//                   PreviewSignals.
//
//   Interfaces and who implements them: MessageSender, GatewayLink, MessageWriteBarrier and
//   RawTextSender (GatewaySession), PreviewSignals and PreviewControl (Preview),
//   PlaybackReportFlusher (PlaybackReports),
//   MediaControl, PlayerControl and PlayerReportSink (Playback), PlaylistSyncer (PlaylistSync),
//   TvPower (CecPoller), ScreenGrabber (ScreenCapture), VpnControl and VpnStatusSource (Vpn),
//   CertificateEnroller (Identity), CommandExecutor (Commands), HeartbeatRunner (Heartbeat). ShutdownFlag is one small
//   object owned here.
//
//   Shared records: types.{hpp,cpp} (the configuration record, commands and their results,
//   playlists: what components exchange, with their JSON forms); config.{hpp,cpp} (the
//   configuration at start: file, defaults, command line, board serial, orientation); the entry
//   point main.cpp; tpmcrypto/ (the TPM signer, nothing of the agent).
//
//   Start-up and shutdown order: lifecycle.{hpp,cpp}, with the service manager's notifications
//   (support/service.*: READY=1, STOPPING=1, and WATCHDOG=1 from a timer of the loop).
//
//   Threads: the entry point's thread runs the one event loop (loop() below): signals, the
//   gateway connection's reads and writes (support/wsclient.*), the message handling, every
//   periodic job as a timer (support/ticker.hpp), the playback socket's accepts and reads, and the
//   outside programs of commands and players (started there, their pidfd and output pipes
//   descriptors of the loop: runProcessOnLoop, ChildProcess::asyncWait). What blocks (a periodic
//   step, TPM operations, file synchronisation, a proof-of-play report's append and flush, the
//   command handlers that stop or start players) runs on the one bounded pool (BlockingPool,
//   support/task.hpp) and posts its result back. Work that runs for minutes (a playlist
//   synchronisation with its downloads, a connection attempt, the shutdown sequence) runs in a task
//   of its own (startTask), never on the pool.
#include <boost/asio/io_context.hpp>
#include <string>

#include "cec.hpp"
#include "commands.hpp"
#include "config_store.hpp"
#include "debug_log.hpp"
#include "identity.hpp"
#include "heartbeat.hpp"
#include "interfaces.hpp"
#include "playback.hpp"
#include "playlist_sync.hpp"
#include "preview.hpp"
#include "playback_reports.hpp"
#include "screen_capture.hpp"
#include "session.hpp"
#include "support/context.hpp"
#include "support/paths.hpp"
#include "types.hpp"
#include "vpn.hpp"
#include "black_screen.hpp"

namespace orvella {

class Agent {
 public:
  Agent(Config config, Paths paths, Context rootCtx, std::string explicitConfigFile);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The event loop of the process: the entry point's thread runs it from start-up to exit.
  // Handlers run on that thread; blocking work goes to the blocking pool (runBlocking) and posts
  // its result back, work of minutes to a task of its own (startTask).
  boost::asio::io_context& loop() { return loop_; }
  const Paths& paths() const { return paths_; }
  const std::string& deviceID() const { return deviceID_; }
  // Cancelled at shutdown; every long-running task watches it.
  const Context& rootCtx() const { return rootCtx_; }

  ShutdownFlag& shutdown() { return shutdown_; }
  ConfigStore& configStore() { return configStore_; }
  const ConfigStore& configStore() const { return configStore_; }
  Identity& identity() { return identity_; }
  Vpn& vpn() { return vpn_; }
  CecPoller& cec() { return cec_; }
  ScreenCapture& screen() { return screen_; }
  Playback& playback() { return playback_; }
  PlaylistSync& playlist() { return playlist_; }
  Commands& commands() { return commands_; }
  HeartbeatReporter& heartbeat() { return heartbeat_; }
  PlaybackReports& playbackReports() { return playbackReports_; }
  BlackScreenWatchdog& watchdog() { return watchdog_; }
  Preview& preview() { return preview_; }
  GatewaySession& session() { return session_; }

 private:
  // Declaration order is construction order; a component may be handed a reference to one
  // declared after it, which it uses only once the Agent is complete. The loop comes first: it
  // outlives every timer and socket the components keep on it.
  boost::asio::io_context loop_{1};
  const Paths paths_;
  const std::string deviceID_;
  const Context rootCtx_;
  ShutdownFlag shutdown_;
  ConfigStore configStore_;
  DebugLog debugLog_;
  Identity identity_;
  Vpn vpn_;
  CecPoller cec_;
  ScreenCapture screen_;
  Playback playback_;
  PlaylistSync playlist_;
  Preview preview_;
  Commands commands_;
  HeartbeatReporter heartbeat_;
  PlaybackReports playbackReports_;
  BlackScreenWatchdog watchdog_;
  GatewaySession session_;
};

}  // namespace orvella
