#pragma once
// Heartbeats: every 30 s while a registered connection lasts, the device's health, what it plays,
// its display setting, TV power, VPN and TPM state and the versions of its packages; between two
// heartbeats a "listPlaying" message when the playing state has changed.
#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_store.hpp"
#include "interfaces.hpp"
#include "support/context.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"
#include "types.hpp"
#include "vpn.hpp"

namespace orvella {

// Aggregate CPU times of the first ("cpu") line of /proc/stat, in clock ticks.
struct CPUTimes {
  double busy = 0;   // user + nice + system + irq + softirq + steal
  double total = 0;  // busy + idle + iowait (guest times are already part of user and nice)
};
std::optional<CPUTimes> parseProcStatCPU(std::string_view procStat);
// The busy share of the time between two readings in percent, within 0..100: 0 when busy time did
// not grow, 100 when the total did not grow.
double cpuUsagePercent(const CPUTimes& before, const CPUTimes& after);
// The "btime" line of /proc/stat: boot time in Unix seconds.
std::optional<uint64_t> parseBootTime(std::string_view procStat);
// (MemTotal - MemFree - Buffers - Cached - SReclaimable) / MemTotal * 100; a missing SReclaimable
// counts as 0; 0 without a usable MemTotal.
double memoryUsagePercent(std::string_view meminfo);
// used / (used + available to unprivileged users) * 100, used = (blocks - free blocks) * fragment
// size; 0 for an empty file system.
double diskUsagePercent(uint64_t blocks, uint64_t freeBlocks, uint64_t availableBlocks, uint64_t fragmentSize);

// The JSON of a heartbeat: record fields in order, zero metrics and an empty playing state left
// out, "display" always, the metadata keys (at every level) in byte order.
std::string encodeHeartbeat(const Heartbeat& hb);
// The "data" of a "listPlaying" message: {"deviceId": ..., "listPlaying": ...}.
std::string encodeListPlaying(const std::string& deviceID, const std::string& listPlaying);

// The packages whose versions the heartbeat reports: the name asked of the package database and
// the key in "packages".
struct ReportedPackage {
  const char* package;
  const char* key;
};
extern const std::vector<ReportedPackage> kReportedPackages;

// One package's entry from one run of the package query: installed when the run ended with exit
// status 0 and printed a version (white space trimmed).
json packageEntry(bool exitedZero, std::string_view output);

// One HDMI connector of the DRM devices as the kernel reports it in sysfs.
struct HdmiConnector {
  std::string name;        // the sysfs entry, "card1-HDMI-A-1"
  bool connected = false;  // its "status" reads "connected"
  std::string mode;        // the first line of its "modes" (the preferred one); empty when none
  bool operator==(const HdmiConnector&) const = default;
};
// The HDMI connectors below drmDir (entries "card<N>-HDMI-A-<M>"), in name order; none when the
// directory cannot be read.
std::vector<HdmiConnector> readHdmiConnectors(const std::string& drmDir);
// The log lines for what changed from before to now: one per connector that appeared, went, or
// whose connected state or mode changed.
std::vector<std::string> hdmiChangeLog(const std::vector<HdmiConnector>& before, const std::vector<HdmiConnector>& now);
// The heartbeat's "screen" metadata: what the display cable and the player's liveness watch say,
// {"connectors":[{"connected":B,"mode":S,"name":S}...],"player":{"lastReason":S,
// "lastReportAt":RFC 3339 (absent before the first report),"restartsLastHour":N}}.
json screenMetadata(const std::vector<HdmiConnector>& connectors, const PlayerHealth& player);
// The health mark's content, one JSON line: {"version": the agent's package version as the
// heartbeat reported it, "agentVersion": the built-in version, "pid", "time"}.
std::string encodeHealthMark(const std::string& packageVersion, long pid, std::chrono::system_clock::time_point at);

// The heartbeat. Owns: the playing state last reported (lastListPlaying), the cached package
// answers, the running loop, the health mark (paths.healthMarkFile): written once per start, after
// the first heartbeat that a loop (started once the connection registered) sent and that reported
// the agent's package version; the package's upgrade judge waits for it. Uses: ConfigStore (the
// display setting), GatewayLink (the connection state and sending), MediaControl (what plays),
// TvPower (the cached TV power), VpnStatusSource (the VPN state), ShutdownFlag.
class HeartbeatReporter final : public HeartbeatRunner {
 public:
  HeartbeatReporter(boost::asio::io_context& loop, const ConfigStore& config, const Paths& paths, std::string deviceID, GatewayLink& link,
                    MediaControl& media, const TvPower& tv, VpnStatusSource& vpn, const ShutdownFlag& shutdown);
  HeartbeatReporter(const HeartbeatReporter&) = delete;
  HeartbeatReporter& operator=(const HeartbeatReporter&) = delete;

  // Heartbeats on a timer of the loop, each gathered by a job of the blocking pool, until the
  // connection's context ends (at shutdown, the root's: then a last, empty "listPlaying" goes out) or a heartbeat after
  // the first one fails. Waits for the loop of an earlier connection to end first.
  void startHeartbeatLoop(const Context& root, const Context& connection) override;
  bool awaitHeartbeatLoopEnd(Clock::duration limit) override;

  Status sendHeartbeat();
  void sendListPlayingUpdate(const std::string& listPlaying);
  Metrics collectMetrics();
  json getInstalledPackageVersions();

  // What the last heartbeat reported as playing (for tests; the loop is its only writer).
  std::string lastListPlaying() const;
  // The connectors found by the last heartbeat (none before the first).
  std::vector<HdmiConnector> lastHdmiConnectors() const;

 private:
  // The package database's status file as last seen: its answers are kept while it is unchanged.
  struct DatabaseStamp {
    int64_t mtimeNanos = 0;
    int64_t size = 0;
    ino_t inode = 0;
    bool operator==(const DatabaseStamp&) const = default;
  };
  std::optional<DatabaseStamp> databaseStamp() const;
  // One heartbeat for the loop of connection (nullptr: for whichever connection is live).
  Status sendHeartbeat(const Context* connection);
  // Writes the health mark for the heartbeat just sent, unless this start has written it.
  void markHealthy(const json& packages);

  boost::asio::io_context& loop_;
  const ConfigStore& config_;
  const Paths& paths_;
  const std::string deviceID_;
  GatewayLink& link_;
  MediaControl& media_;
  const TvPower& tv_;
  VpnStatusSource& vpn_;
  const ShutdownFlag& shutdown_;

  // guards lastListPlaying_ and the connectors (written by the one running loop)
  mutable std::mutex stateMutex_;
  std::string lastListPlaying_;
  std::optional<std::vector<HdmiConnector>> hdmiConnectors_;  // as the last heartbeat found them

  std::mutex packagesMutex_;  // guards the two below; held while the package query runs
  std::optional<DatabaseStamp> packagesStamp_;
  json packages_;

  std::mutex loopMutex_;  // guards loopRunning_ (from the start of a loop to the end of its last step)
  std::condition_variable loopEnded_;
  bool loopRunning_ = false;

  std::atomic<bool> healthMarked_{false};  // set once the health mark of this start is written
};

}  // namespace orvella
