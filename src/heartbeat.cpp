#include "heartbeat.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <sstream>
#include <thread>

#include "config.hpp"
#include "support/fileutil.hpp"
#include "support/log.hpp"
#include "support/procfs.hpp"
#include "support/process.hpp"
#include "support/task.hpp"
#include "support/ticker.hpp"
#include "support/text.hpp"
#include "support/timetext.hpp"
#include "envelope.hpp"
#include "support/valuetext.hpp"

namespace orvella {

using namespace std::chrono_literals;

namespace {

constexpr auto kHeartbeatPeriod = 30s;
constexpr auto kCPUWindow = 1s;
// A package query that hangs (a locked or damaged package database) must not hold up the
// heartbeat for good; a healthy one answers in milliseconds.
constexpr auto kPackageQueryLimit = 5s;

std::optional<CPUTimes> readCPUTimes(const Paths& paths) {
  auto text = readFile(paths.procStatFile);
  if (!text) return std::nullopt;
  return parseProcStatCPU(*text);
}

}  // namespace

std::optional<CPUTimes> parseProcStatCPU(std::string_view procStat) {
  auto fields = procLineFields(procStat, "cpu");
  // cpu user nice system idle [iowait irq softirq steal guest guest_nice]
  if (fields.size() < 5) return std::nullopt;
  uint64_t v[8] = {0};
  for (std::size_t i = 1; i < fields.size() && i <= 8; ++i) {
    auto n = parseUnsignedDecimal(fields[i]);
    if (!n) return std::nullopt;
    v[i - 1] = *n;
  }
  const double idle = static_cast<double>(v[3]) + static_cast<double>(v[4]);
  const double busy = static_cast<double>(v[0]) + static_cast<double>(v[1]) + static_cast<double>(v[2]) +
                      static_cast<double>(v[5]) + static_cast<double>(v[6]) + static_cast<double>(v[7]);
  return CPUTimes{busy, busy + idle};
}

double cpuUsagePercent(const CPUTimes& before, const CPUTimes& after) {
  if (after.busy <= before.busy) return 0;
  if (after.total <= before.total) return 100;
  return std::clamp((after.busy - before.busy) / (after.total - before.total) * 100, 0.0, 100.0);
}

std::optional<uint64_t> parseBootTime(std::string_view procStat) {
  auto fields = procLineFields(procStat, "btime");
  if (fields.size() < 2) return std::nullopt;
  return parseUnsignedDecimal(fields[1]);
}

double memoryUsagePercent(std::string_view meminfo) {
  const auto total = meminfoKiB(meminfo, "MemTotal");
  if (!total || *total == 0) return 0;
  const auto value = [&](std::string_view key) { return static_cast<double>(meminfoKiB(meminfo, key).value_or(0)); };
  const double used =
      static_cast<double>(*total) - value("MemFree") - value("Buffers") - value("Cached") - value("SReclaimable");
  return used / static_cast<double>(*total) * 100;
}

double diskUsagePercent(uint64_t blocks, uint64_t freeBlocks, uint64_t availableBlocks, uint64_t fragmentSize) {
  const double used =
      (static_cast<double>(blocks) - static_cast<double>(freeBlocks)) * static_cast<double>(fragmentSize);
  const double available = static_cast<double>(availableBlocks) * static_cast<double>(fragmentSize);
  if (used + available <= 0) return 0;
  return used / (used + available) * 100;
}

std::string encodeHeartbeat(const Heartbeat& hb) {
  ordered_json out = ordered_json::object();
  out["deviceId"] = hb.DeviceID;
  out["status"] = hb.Status;
  out["timestamp"] = formatRFC3339Nano(hb.Timestamp);
  if (hb.Metrics) {
    ordered_json m = ordered_json::object();
    if (hb.Metrics->CPUUsage != 0) m["cpuUsage"] = hb.Metrics->CPUUsage;
    if (hb.Metrics->MemoryUsage != 0) m["memoryUsage"] = hb.Metrics->MemoryUsage;
    if (hb.Metrics->DiskUsage != 0) m["diskUsage"] = hb.Metrics->DiskUsage;
    if (hb.Metrics->Uptime != 0) m["uptime"] = hb.Metrics->Uptime;
    out["metrics"] = std::move(m);
  }
  if (!hb.ListPlaying.empty()) out["listPlaying"] = hb.ListPlaying;
  out["display"] = hb.Display;
  // A map: its keys, and those of every map inside it, come out in byte order.
  if (!hb.Metadata.empty()) out["metadata"] = ordered_json(hb.Metadata);
  return encodeJSON(out);
}

std::string encodeListPlaying(const std::string& deviceID, const std::string& listPlaying) {
  ordered_json out = ordered_json::object();
  out["deviceId"] = deviceID;
  out["listPlaying"] = listPlaying;
  return encodeJSON(out);
}

const std::vector<ReportedPackage> kReportedPackages = {
    {"orvella-agent", "agent"},
    {"kadrel", "kadrel"},
    {"brenthal", "brenthal"},
    {"orvella-lte", "lte"},
};

json packageEntry(bool exitedZero, std::string_view output) {
  json entry = json::object();
  const std::string_view version = trimASCIISpace(output);
  entry["installed"] = exitedZero && !version.empty();
  if (exitedZero && !version.empty()) entry["version"] = std::string(version);
  return entry;
}

std::string encodeHealthMark(const std::string& packageVersion, long pid, std::chrono::system_clock::time_point at) {
  ordered_json out = ordered_json::object();
  out["version"] = packageVersion;
  out["agentVersion"] = kAgentVersion;
  out["pid"] = pid;
  out["time"] = formatRFC3339Nano(at);
  return encodeJSON(out) + "\n";
}

HeartbeatReporter::HeartbeatReporter(boost::asio::io_context& loop, const ConfigStore& config, const Paths& paths, std::string deviceID,
                                     GatewayLink& link, MediaControl& media, const TvPower& tv, VpnStatusSource& vpn,
                                     const ShutdownFlag& shutdown)
    : loop_(loop),
      config_(config),
      paths_(paths),
      deviceID_(std::move(deviceID)),
      link_(link),
      media_(media),
      tv_(tv),
      vpn_(vpn),
      shutdown_(shutdown) {}

void HeartbeatReporter::startHeartbeatLoop(const Context& root, const Context& connection) {
  std::unique_lock lk(loopMutex_);
  // One loop at a time: the loop of an earlier connection has ended before the next one starts.
  loopEnded_.wait(lk, [&] { return !loopRunning_; });
  loopRunning_ = true;
  lk.unlock();
  logLine("💓 Heartbeat-Loop gestartet");
  // The steps run one after another, each a job of the pool; the flag is handed from one to the next.
  auto first = std::make_shared<bool>(true);
  Ticker::start(
      loop_, connection, "heartbeat", Clock::duration::zero(), kHeartbeatPeriod,
      [this, connection, first](Clock::time_point) {
        if (*first) {
          *first = false;
          if (auto st = sendHeartbeat(&connection); !st) logf("Erster Heartbeat error: {}", st.error().text());
          return true;
        }
        if (auto st = sendHeartbeat(&connection); !st) {
          logf("Heartbeat error: {}", st.error().text());
          link_.setConnected(false);
          return false;
        }
        return true;
      },
      [this, root](Ticker::End how) {
        if (how == Ticker::End::ContextEnded) {
          if (root.done()) {
            sendListPlayingUpdate("");
            logLine("💓 Heartbeat-Loop beendet (Shutdown)");
          } else {
            logLine("💓 Heartbeat-Loop beendet (Verbindung beendet)");
          }
        }
        std::lock_guard done(loopMutex_);
        loopRunning_ = false;
        loopEnded_.notify_all();
      });
}

bool HeartbeatReporter::awaitHeartbeatLoopEnd(Clock::duration limit) {
  std::unique_lock lk(loopMutex_);
  return loopEnded_.wait_for(lk, limit, [&] { return !loopRunning_; });
}

Status HeartbeatReporter::sendHeartbeat() { return sendHeartbeat(nullptr); }

Status HeartbeatReporter::sendHeartbeat(const Context* connection) {
  if (!link_.hasLiveConnection()) return fail("not connected");

  Heartbeat hb;
  hb.DeviceID = deviceID_;
  hb.Metrics = collectMetrics();

  const std::string current = media_.getListPlaying();
  std::string previous;
  {
    std::lock_guard lk(stateMutex_);
    previous = lastListPlaying_;
  }
  logf("💓 listPlaying Status: {} (vorher: {})", goQuote(current), goQuote(previous));
  if (!shutdown_.isShuttingDown() && current != previous) {
    logf("📺 listPlaying geändert: {} -> {} - sende Update", goQuote(previous), goQuote(current));
    sendListPlayingUpdate(current);
  }
  {
    std::lock_guard lk(stateMutex_);
    lastListPlaying_ = current;
  }

  const VPNStatus vpn = vpn_.getTailscaleStatus();
  addVPNAndTPMMetadata(hb.Metadata, vpn, tpmExists(paths_));
  hb.Metadata["displayPower"] = tv_.getCECPowerStatus();
  json packages = getInstalledPackageVersions();
  hb.Metadata["packages"] = packages;
  std::vector<HdmiConnector> hdmi = readHdmiConnectors(paths_.drmSysfsDir);
  hb.Metadata["screen"] = screenMetadata(hdmi, media_.playerHealth());
  {
    // The first heartbeat takes the state as found; every later one logs what changed since.
    std::lock_guard lk(stateMutex_);
    if (hdmiConnectors_)
      for (const auto& line : hdmiChangeLog(*hdmiConnectors_, hdmi)) logLine(line);
    hdmiConnectors_ = std::move(hdmi);
  }

  hb.ListPlaying = current;
  hb.Display = config_.config()->Display;
  hb.Timestamp = std::chrono::system_clock::now();

  // A heartbeat gathered for a connection that has ended in the meantime never goes out on the
  // next one.
  if (connection && connection->done()) return fail("not connected");
  logLine("💓 Sende Heartbeat...");
  Message msg = newMessage("heartbeat");
  msg.Data = encodeHeartbeat(hb);
  Status sent = link_.sendMessage(msg);
  if (!sent && sent.error().is(WebSocketErrc::Closed)) {
    logLine("💓 Verbindung geschlossen - Heartbeat kann nicht gesendet werden");
    link_.setConnected(false);
  }
  // Only a loop's heartbeat counts: a loop runs once its connection has registered.
  if (sent && connection) markHealthy(packages);
  return sent;
}

void HeartbeatReporter::markHealthy(const json& packages) {
  if (healthMarked_.load()) return;
  // The judge compares the mark with the package it installed: without the package's version in
  // this heartbeat (the query failed) the next heartbeat tries again.
  const json* agent = nullptr;
  if (auto it = packages.find("agent"); it != packages.end() && it->is_object()) agent = &*it;
  if (!agent || !agent->contains("version") || !(*agent)["version"].is_string()) return;
  const std::string mark = encodeHealthMark((*agent)["version"].get<std::string>(), static_cast<long>(::getpid()),
                                            std::chrono::system_clock::now());
  if (auto st = writeFileAtomic(paths_.healthMarkFile, mark, 0644); !st) {
    logf("Health-Marke nicht geschrieben: {}", st.error().text());
    return;
  }
  healthMarked_.store(true);
}

void HeartbeatReporter::sendListPlayingUpdate(const std::string& listPlaying) {
  Message msg = newMessage("listPlaying");
  msg.Data = encodeListPlaying(deviceID_, listPlaying);
  if (auto st = link_.sendMessage(msg); !st) logf("❌ Fehler beim Senden von listPlaying-Update: {}", st.error().text());
}

Metrics HeartbeatReporter::collectMetrics() {
  Metrics m;
  if (auto before = readCPUTimes(paths_)) {
    std::this_thread::sleep_for(kCPUWindow);
    if (auto after = readCPUTimes(paths_)) m.CPUUsage = cpuUsagePercent(*before, *after);
  }
  if (auto meminfo = readFile(paths_.meminfoFile)) m.MemoryUsage = memoryUsagePercent(*meminfo);
  struct statvfs fs {};
  if (::statvfs(paths_.rootFilesystem.c_str(), &fs) == 0)
    m.DiskUsage = diskUsagePercent(fs.f_blocks, fs.f_bfree, fs.f_bavail, fs.f_frsize);
  if (auto stat = readFile(paths_.procStatFile)) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (auto boot = parseBootTime(*stat); boot && now >= 0 && static_cast<uint64_t>(now) > *boot)
      m.Uptime = static_cast<uint64_t>(now) - *boot;
  }
  return m;
}

std::optional<HeartbeatReporter::DatabaseStamp> HeartbeatReporter::databaseStamp() const {
  struct stat st {};
  if (::stat(paths_.dpkgStatusFile.c_str(), &st) != 0) return std::nullopt;
  return DatabaseStamp{static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                       static_cast<int64_t>(st.st_size), st.st_ino};
}

json HeartbeatReporter::getInstalledPackageVersions() {
  std::lock_guard lk(packagesMutex_);
  // The query reads the package database's status file and nothing else: while that file is
  // unchanged, asking again gives the same answers, so they are kept.
  const auto stamp = databaseStamp();
  if (stamp && packagesStamp_ == stamp) return packages_;

  json result = json::object();
  bool complete = true;
  for (const auto& pkg : kReportedPackages) {
    ProcessOptions opts;
    opts.argv = {"dpkg-query", "-W", "-f=${Version}", pkg.package};
    opts.output = ProcessOptions::Output::Separate;
    opts.maxOutputBytes = 4096;
    auto run = runProcess(opts, Context::withTimeout(Context::background(), kPackageQueryLimit));
    if (!run.started || run.killedByContext) complete = false;
    result[pkg.key] = packageEntry(run.started && !run.error, run.out);
  }
  // Only complete answers are kept: a query that could not run or hung is asked again next time.
  if (complete && stamp) {
    packagesStamp_ = stamp;
    packages_ = result;
  } else {
    packagesStamp_.reset();
  }
  return result;
}

std::vector<HdmiConnector> HeartbeatReporter::lastHdmiConnectors() const {
  std::lock_guard lk(stateMutex_);
  return hdmiConnectors_.value_or(std::vector<HdmiConnector>{});
}

namespace {

// "card<digits>-HDMI-A-<digits>"
bool isHdmiConnectorName(std::string_view name) {
  auto digits = [&name] {
    std::size_t n = 0;
    while (n < name.size() && name[n] >= '0' && name[n] <= '9') ++n;
    name.remove_prefix(n);
    return n > 0;
  };
  auto word = [&name](std::string_view w) {
    if (!name.starts_with(w)) return false;
    name.remove_prefix(w.size());
    return true;
  };
  return word("card") && digits() && word("-HDMI-A-") && digits() && name.empty();
}

}  // namespace

std::vector<HdmiConnector> readHdmiConnectors(const std::string& drmDir) {
  std::vector<HdmiConnector> out;
  DIR* dir = ::opendir(drmDir.c_str());
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (!isHdmiConnectorName(name)) continue;
    HdmiConnector c;
    c.name = name;
    const std::string base = drmDir + "/" + name;
    if (auto status = readFile(base + "/status")) c.connected = trimASCIISpace(*status) == "connected";
    if (auto modes = readFile(base + "/modes")) {
      const std::string_view text = *modes;
      c.mode = std::string(trimASCIISpace(text.substr(0, text.find('\n'))));
    }
    out.push_back(std::move(c));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const HdmiConnector& a, const HdmiConnector& b) { return a.name < b.name; });
  return out;
}

std::vector<std::string> hdmiChangeLog(const std::vector<HdmiConnector>& before,
                                       const std::vector<HdmiConnector>& now) {
  auto state = [](const HdmiConnector& c) {
    if (!c.connected) return std::string("nicht verbunden");
    return c.mode.empty() ? std::string("verbunden") : fmt::format("verbunden ({})", c.mode);
  };
  auto find = [](const std::vector<HdmiConnector>& list, const std::string& name) -> const HdmiConnector* {
    for (const auto& c : list)
      if (c.name == name) return &c;
    return nullptr;
  };
  std::vector<std::string> lines;
  for (const auto& c : now) {
    const HdmiConnector* old = find(before, c.name);
    if (!old) {
      lines.push_back(fmt::format("🖥️  HDMI {}: neu, {}", c.name, state(c)));
    } else if (!(*old == c)) {
      lines.push_back(fmt::format("🖥️  HDMI {}: {} -> {}", c.name, state(*old), state(c)));
    }
  }
  for (const auto& c : before)
    if (!find(now, c.name)) lines.push_back(fmt::format("🖥️  HDMI {}: nicht mehr vorhanden", c.name));
  return lines;
}

json screenMetadata(const std::vector<HdmiConnector>& connectors, const PlayerHealth& player) {
  json list = json::array();
  for (const auto& c : connectors) list.push_back(json{{"name", c.name}, {"connected", c.connected}, {"mode", c.mode}});
  json health = json::object();
  health["restartsLastHour"] = player.restartsLastHour;
  health["lastReason"] = player.lastReason;
  if (player.lastReportAt) health["lastReportAt"] = formatRFC3339Nano(*player.lastReportAt);
  return json{{"connectors", std::move(list)}, {"player", std::move(health)}};
}

std::string HeartbeatReporter::lastListPlaying() const {
  std::lock_guard lk(stateMutex_);
  return lastListPlaying_;
}

}  // namespace orvella
