// The device's playlist: backend client, local storage and synchronisation.
#include "playlist.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <thread>
#include <utility>

#include "addressing.hpp"
#include "support/fileutil.hpp"
#include "support/httpclient.hpp"
#include "support/liveness.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/timetext.hpp"
#include "tls_config.hpp"

namespace orvella {

using namespace std::chrono_literals;

namespace {

// ---- decoding the backend's answers ----

// The envelope's object, or the decoding error. JSON null decodes to an empty envelope.
Result<ordered_json> envelopeObject(std::string_view body, std::string_view record) {
  auto doc = parseFirstJSONValue(body);
  if (!doc) return tl::unexpected(doc.error());
  if (doc->is_null()) return ordered_json::object();
  if (!doc->is_object())
    return fail(fmt::format("json: cannot unmarshal {} into value of type {}", jsonTypeName(*doc), record));
  return std::move(*doc);
}

struct Verdict {
  bool success = false;
  std::string error;
};

// hasTimestamp: the envelope has a "timestamp" field (the metadata answer has none, so there any
// value under that key is an unknown key and ignored).
Result<Verdict> decodeVerdict(const ordered_json& obj, std::string_view record, bool hasTimestamp = true) {
  Verdict v;
  if (auto st = decodeFields(obj, record, {{"success", &v.success}, {"error", &v.error}}); !st)
    return tl::unexpected(st.error());
  // Not used, but a wrongly typed value still makes the answer undecodable.
  if (hasTimestamp) {
    std::string timestamp;
    if (auto st = decodeFields(obj, record, {{"timestamp", &timestamp}}); !st) return tl::unexpected(st.error());
  }
  return v;
}

Result<PlaylistItem> decodePlaylistItem(const ordered_json& obj) {
  PlaylistItem item;
  if (obj.is_null()) return item;
  if (!obj.is_object())
    return fail(fmt::format("json: cannot unmarshal {} into value of type PlaylistItem", jsonTypeName(obj)));
  if (auto st = decodeFields(obj, "PlaylistItem",
                             {{"id", &item.ID},
                              {"fileKey", &item.FileKey},
                              {"fileName", &item.FileName},
                              {"publicUrl", &item.PublicURL},
                              {"downloadUrl", &item.DownloadURL},
                              {"type", &item.Type},
                              {"updatedAt", &item.UpdatedAt},
                              {"qrCode", &item.QRCode},
                              {"order", &item.Order}});
      !st)
    return tl::unexpected(st.error());
  return item;
}

Result<std::vector<PlaylistItem>> decodeItems(const ordered_json& envelope, std::string_view record) {
  std::vector<PlaylistItem> items;
  const ordered_json* data = findKey(envelope, "data");
  if (!data || data->is_null()) return items;
  if (!data->is_array())
    return fail(fmt::format("json: cannot unmarshal {} into {} field data of type []PlaylistItem", jsonTypeName(*data),
                            record));
  items.reserve(data->size());
  for (const auto& element : *data) {
    auto item = decodePlaylistItem(element);
    if (!item) return tl::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

// An answer of the playlist or the default endpoint.
Result<std::vector<PlaylistItem>> itemsFromResponse(int status, std::string_view body, std::string_view what,
                                                    bool statusInText) {
  if (status != 200) {
    if (statusInText) return fail(fmt::format("{} request failed ({}): {}", what, status, body));
    return fail(fmt::format("{} request failed: {}", what, body));
  }
  auto obj = envelopeObject(body, "PlaylistResponse");
  if (!obj) return fail("failed to decode response", obj.error());
  auto verdict = decodeVerdict(*obj, "PlaylistResponse");
  if (!verdict) return fail("failed to decode response", verdict.error());
  auto items = decodeItems(*obj, "PlaylistResponse");
  if (!items) return fail("failed to decode response", items.error());
  if (!verdict->success) return fail(fmt::format("{} request failed: {}", what, verdict->error));
  return items;
}

// The zone offset of RFC 3339 text that has already been parsed: "Z" or a trailing "±hh:mm".
int rfc3339OffsetSeconds(std::string_view text) {
  if (text.empty() || text.back() == 'Z' || text.size() < 6) return 0;
  std::string_view tz = text.substr(text.size() - 6);
  if ((tz[0] != '+' && tz[0] != '-') || tz[3] != ':') return 0;
  const int hours = (tz[1] - '0') * 10 + (tz[2] - '0');
  const int minutes = (tz[4] - '0') * 10 + (tz[5] - '0');
  const int seconds = hours * 3600 + minutes * 60;
  return tz[0] == '-' ? -seconds : seconds;
}

// ---- directories ----

// Creates, closes and removes a file in dir to learn whether files can be created there.
bool canCreateFileIn(const std::string& testFile) {
  const int fd = ::open(testFile.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(testFile.c_str());
  return true;
}

// ---- downloads ----

bool validURL(const std::string& url) { return static_cast<bool>(boost::urls::parse_uri(url)); }

// "bytes first-last/total" (total may be "*").
struct ContentRange {
  uint64_t first = 0, last = 0;
  std::optional<uint64_t> total;
};
std::optional<ContentRange> parseContentRange(std::string_view text) {
  text = trimASCIISpace(text);
  if (!text.starts_with("bytes ")) return std::nullopt;
  text.remove_prefix(6);
  ContentRange r;
  auto number = [&](uint64_t& out) {
    std::size_t n = 0;
    out = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
      if (out > (std::numeric_limits<uint64_t>::max() - 9) / 10) return false;
      out = out * 10 + static_cast<uint64_t>(text[n] - '0');
      ++n;
    }
    text.remove_prefix(n);
    return n > 0;
  };
  if (!number(r.first) || !text.starts_with("-")) return std::nullopt;
  text.remove_prefix(1);
  if (!number(r.last) || !text.starts_with("/") || r.last < r.first) return std::nullopt;
  text.remove_prefix(1);
  if (text == "*") return r;
  uint64_t total = 0;
  if (!number(total) || !text.empty() || r.last >= total) return std::nullopt;
  r.total = total;
  return r;
}

// The resume record beside a temporary file: the URL and the validator its bytes came with. It is
// written without a flush: losing it only costs the resume, never correctness.
struct PartInfo {
  std::string url;
  std::string validator;
};
std::optional<PartInfo> readPartInfo(const std::string& path) {
  auto text = readFile(path);
  if (!text) return std::nullopt;
  auto doc = parseJSON(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto* url = findKey(*doc, "url");
  const auto* validator = findKey(*doc, "validator");
  if (!url || !url->is_string() || !validator || !validator->is_string()) return std::nullopt;
  return PartInfo{url->get<std::string>(), validator->get<std::string>()};
}

void writePartInfo(const std::string& path, const PartInfo& info) {
  ordered_json doc = ordered_json::object();
  doc["url"] = info.url;
  doc["validator"] = info.validator;
  const std::string text = encodeJSON(doc);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)writeAll(fd, text);
  ::close(fd);
}

// The room left above the reserve on the destination's file system, measured afresh when a write
// would use up what was left at the last measurement (or every few MiB, since other writers share
// the file system).
class DiskBudget {
 public:
  explicit DiskBudget(std::string dir) : dir_(std::move(dir)) { measure(); }
  // Bytes that may still be written; 0 when none.
  uint64_t room() const { return left_ > 0 ? static_cast<uint64_t>(left_) : 0; }
  uint64_t reserve() const { return reserve_; }
  uint64_t free() const { return free_; }
  bool take(uint64_t n) {
    sinceMeasure_ += n;
    if (static_cast<int64_t>(n) > left_ || sinceMeasure_ >= kRemeasureBytes) {
      measure();
      sinceMeasure_ = 0;
    }
    if (static_cast<int64_t>(n) > left_) return false;
    left_ -= static_cast<int64_t>(n);
    return true;
  }
  void measure() {
    struct statvfs vfs {};
    if (::statvfs(dir_.c_str(), &vfs) != 0) {
      // Unknown: nothing to guard with; the writes report a full file system themselves.
      left_ = std::numeric_limits<int64_t>::max();
      return;
    }
    free_ = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    reserve_ = downloadReserveBytes(static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize);
    left_ = static_cast<int64_t>(free_) - static_cast<int64_t>(reserve_);
  }

 private:
  static constexpr uint64_t kRemeasureBytes = 8ull << 20;
  std::string dir_;
  int64_t left_ = 0;
  uint64_t free_ = 0;
  uint64_t reserve_ = 0;
  uint64_t sinceMeasure_ = 0;
};

std::string mib(uint64_t bytes) { return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1024.0 * 1024.0)); }

// Where a download's body goes: the temporary file beside the destination for a 200 (from the
// start) or a 206 that continues it, the first part of the text for any other status (it only
// becomes the error text).
struct DownloadSink {
  static constexpr size_t kErrorBodyLimit = 64 * 1024;
  static constexpr auto kProgressInterval = std::chrono::seconds(10);

  std::string url;
  std::string dest;
  std::string part;
  std::string info;
  const DownloadOptions* options = nullptr;
  uint64_t have = 0;  // bytes of the temporary file this attempt asked to continue
  std::optional<DiskBudget> budget;

  int fd = -1;
  bool opened = false;
  std::optional<Error> fileError;  // a failure of the file side, returned as it stands
  bool outOfSpace = false;
  bool startOver = false;  // the server's answer does not continue the temporary file
  std::string errorBody;
  uint64_t offset = 0;  // bytes in the file before this attempt's first byte
  std::optional<uint64_t> total;
  bool resumable = false;  // a validator came with the bytes, so they can be continued
  size_t written = 0;
  size_t writebackFrom = 0;
  Clock::time_point started = Clock::now();
  Clock::time_point lastProgress = Clock::now();

  Status noRoom(uint64_t size, bool announced) {
    outOfSpace = true;
    const uint64_t free = budget->free();
    fileError = Error(fmt::format(
        "{} {}: {} ({} bytes), {} free of which {} stay in reserve - {}", announced ? "not enough space for" : "no space left for",
        baseName(dest), announced ? "announced " + mib(size) : "stopped after " + mib(size), size, mib(free),
        mib(budget->reserve()), announced ? "download not started" : "download stopped at the reserve"));
    return tl::unexpected(*fileError);
  }

  Status onHead(const HttpResponseHead& head) {
    if (head.status == 206 && have > 0) {
      auto range = parseContentRange(head.header("Content-Range").value_or(""));
      if (!range || range->first != have || (range->total && range->last + 1 != *range->total)) {
        startOver = true;
        return fail("the server's range does not continue the file");
      }
      total = range->total;
      offset = have;
      resumable = true;
      return openFile(true);
    }
    if (head.status == 416 && have > 0) {
      startOver = true;
      return fail("the server refused the range");
    }
    if (head.status != 200) return ok();
    total = head.contentLength;
    offset = 0;
    // A weak ETag cannot make a range conditional; Last-Modified can.
    std::string validator = head.header("ETag").value_or("");
    if (validator.starts_with("W/")) validator.clear();
    if (validator.empty()) validator = head.header("Last-Modified").value_or("");
    resumable = options->resume && !validator.empty();
    if (auto st = openFile(false); !st) return st;
    if (resumable) {
      writePartInfo(info, {url, validator});
    } else {
      ::unlink(info.c_str());
    }
    return ok();
  }

  Status openFile(bool append) {
    if (budget && total && *total - offset > budget->room()) {
      budget->measure();
      if (*total - offset > budget->room()) return noRoom(*total - offset, true);
    }
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
    if (fd < 0) {
      fileError = Error("failed to create file", pathError("open", dest, errno));
      return tl::unexpected(*fileError);
    }
    opened = true;
    return ok();
  }

  Status write(std::string_view chunk) {
    if (fd < 0) {
      const size_t room = kErrorBodyLimit - std::min(kErrorBodyLimit, errorBody.size());
      errorBody.append(chunk.substr(0, std::min(room, chunk.size())));
      return ok();
    }
    if (budget && !budget->take(chunk.size())) return noRoom(offset + written, false);
    if (auto st = writeAll(fd, chunk); !st) {
      fileError = Error("failed to copy data", Error("write " + dest + ": " + st.error().text()));
      return tl::unexpected(*fileError);
    }
    written += chunk.size();
    // Hand the data to the device as it arrives, so a large file never piles up as dirty pages
    // and the flush before publishing finds little left to do.
    if (written - writebackFrom >= kWritebackStep) startWriteback();
    if (!options->progressName.empty() && Clock::now() - lastProgress >= kProgressInterval) progress();
    return ok();
  }

  void progress() {
    lastProgress = Clock::now();
    const double secs = std::chrono::duration<double>(lastProgress - started).count();
    const double rate = secs > 0 ? static_cast<double>(written) / secs : 0.0;
    logf("📶 Download {}: {} von {} ({:.0f} KiB/s)", options->progressName, mib(offset + written),
         total ? mib(*total) : std::string("?"), rate / 1024.0);
  }

  void startWriteback() {
    if (written > writebackFrom)
      (void)::sync_file_range(fd, static_cast<off_t>(offset + writebackFrom), static_cast<off_t>(written - writebackFrom),
                              SYNC_FILE_RANGE_WRITE);
    writebackFrom = written;
  }

  void closeFile() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void discard() {
    closeFile();
    ::unlink(part.c_str());
    ::unlink(info.c_str());
  }

  // The whole body has arrived: the file is closed and handed over under its temporary name,
  // provided its length is the announced one.
  Result<StagedDownload> finish() {
    startWriteback();
    const int rc = ::close(fd);
    fd = -1;
    if (rc != 0) {
      const int err = errno;
      discard();
      return fail("failed to copy data", pathError("close", dest, err));
    }
    if (total && offset + written != *total) {
      discard();
      return fail("failed to copy data", Error(fmt::format("length {} differs from the announced {}", offset + written, *total)));
    }
    return StagedDownload(part, dest, info);
  }

  ~DownloadSink() { closeFile(); }

  static constexpr size_t kWritebackStep = 8 * 1024 * 1024;
};

// GET for one backend endpoint over mutual TLS, HTTP/1.1, no proxy, not tied to any context.
Result<HttpResponse> backendGet(const Config& cfg, const std::string& deviceID, std::string_view suffix,
                                std::chrono::milliseconds timeout) {
  const PlaylistEndpoint ep = playlistEndpoint(cfg.GatewayURL);
  const std::string url = fmt::format("https://{}/playlist/{}{}", ep.host, deviceID, suffix);
  // The server name is the host without a port: the certificate names hosts, not ports.
  auto tls = loadTLSConfig(cfg, splitGatewayAddress(ep.host).host, ep.local);
  if (!tls) return fail("failed to load TLS config", tls.error());
  if (!validURL(url)) return fail("failed to create request", Error(fmt::format("parse \"{}\": invalid URL", url)));
  HttpRequest req;
  req.url = url;
  req.timeout = timeout;
  req.tls = *tls;
  req.http11Only = true;
  req.proxyFromEnvironment = false;
  auto resp = httpDo(req, Context::background());
  if (!resp) return fail("failed to send request", resp.error());
  return resp;
}

std::string prefix8(const std::string& s) { return s.substr(0, std::min<size_t>(8, s.size())); }

}  // namespace

// ---- backend client ----

PlaylistEndpoint playlistEndpoint(std::string_view gatewayURL, int httpsPort) {
  const std::string text = std::string(trimASCIISpace(gatewayURL));
  if (isIPAddress(text)) {
    const std::string port = std::to_string(httpsPort);
    if (text.find(':') != std::string::npos) return {"[" + text + "]:" + port, true};
    return {text + ":" + port, true};
  }
  return {text, !isDomain(text)};
}

Result<std::string> playlistHashFromResponse(int status, std::string_view body) {
  if (status != 200) return fail(fmt::format("hash request failed: {}", body));
  auto obj = envelopeObject(body, "PlaylistHashResponse");
  if (!obj) return fail("failed to decode response", obj.error());
  auto verdict = decodeVerdict(*obj, "PlaylistHashResponse");
  if (!verdict) return fail("failed to decode response", verdict.error());
  auto data = decodeString(*obj, "data", "PlaylistHashResponse");
  if (!data) return fail("failed to decode response", data.error());
  if (!verdict->success) return fail(fmt::format("hash request failed: {}", verdict->error));
  if (data->value_or("").empty()) {
    logLine("⚠️  Backend hat leeren Hash zurückgegeben - verwende Standard-Hash für leere Playlist");
    return std::string(kEmptyPlaylistHash);
  }
  return **data;
}

Result<std::vector<PlaylistItem>> playlistFromResponse(int status, std::string_view body) {
  return itemsFromResponse(status, body, "playlist", false);
}

Result<std::vector<PlaylistItem>> defaultPlaylistFromResponse(int status, std::string_view body) {
  return itemsFromResponse(status, body, "default playlist", true);
}

Result<std::optional<ordered_json>> playlistMetadataFromResponse(int status, std::string_view body) {
  if (status != 200) return fail(fmt::format("metadata request failed: {}", body));
  auto obj = envelopeObject(body, "PlaylistMetadataResponse");
  if (!obj) return fail("failed to decode response", obj.error());
  auto verdict = decodeVerdict(*obj, "PlaylistMetadataResponse", false);
  if (!verdict) return fail("failed to decode response", verdict.error());
  std::optional<ordered_json> metadata;
  if (const ordered_json* data = findKey(*obj, "data"); data && !data->is_null()) {
    if (!data->is_object())
      return fail("failed to decode response",
                  Error(fmt::format("json: cannot unmarshal {} into PlaylistMetadataResponse field data of type "
                                    "map[string]interface {{}}",
                                    jsonTypeName(*data))));
    metadata = *data;
  }
  if (!verdict->success) return fail(fmt::format("metadata request failed: {}", verdict->error));
  return metadata;
}

PlaylistSync::PlaylistSync(const ConfigStore& config, PlayerControl& player, const Paths& paths)
    : config_(config), player_(player), paths_(paths) {}

Result<std::string> PlaylistSync::getPlaylistHash() {
  const auto cfg = config_.config();
  auto resp = backendGet(*cfg, cfg->DeviceID, "/hash", 30s);
  if (!resp) return tl::unexpected(resp.error());
  return playlistHashFromResponse(resp->status, resp->body);
}

Result<std::vector<PlaylistItem>> PlaylistSync::getPlaylist() {
  const auto cfg = config_.config();
  auto resp = backendGet(*cfg, cfg->DeviceID, "", 60s);
  if (!resp) return tl::unexpected(resp.error());
  return playlistFromResponse(resp->status, resp->body);
}

Result<std::vector<PlaylistItem>> PlaylistSync::getDefaultPlaylist() {
  const auto cfg = config_.config();
  auto resp = backendGet(*cfg, cfg->DeviceID, "/default", 30s);
  if (!resp) return tl::unexpected(resp.error());
  return defaultPlaylistFromResponse(resp->status, resp->body);
}

Result<std::optional<ordered_json>> PlaylistSync::getPlaylistMetadata() {
  const auto cfg = config_.config();
  auto resp = backendGet(*cfg, cfg->DeviceID, "/metadata", 30s);
  if (!resp) return tl::unexpected(resp.error());
  return playlistMetadataFromResponse(resp->status, resp->body);
}

// ---- storage ----

std::string extractFileName(std::string_view fileKey) {
  const auto slash = fileKey.rfind('/');
  std::string_view piece = slash == std::string_view::npos ? fileKey : fileKey.substr(slash + 1);
  if (piece.size() > 37 && piece[36] == '-' && std::count(piece.begin(), piece.begin() + 36, '-') == 4)
    piece.remove_prefix(37);
  return std::string(piece);
}

std::string playlistType(const std::vector<PlaylistItem>& items) {
  bool video = false, other = false;
  for (const auto& item : items) (item.Type == "video" ? video : other) = true;
  if (video && other) return "mixed";
  return video ? "video" : "image";
}

int32_t playlistDuration(const std::optional<ordered_json>& metadata) {
  if (!metadata || !metadata->is_object()) return 10;
  auto it = metadata->find("duration");
  if (it == metadata->end() || !it->is_number()) return 10;
  const double d = std::trunc(it->get<double>());
  if (d >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (d <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);
}

std::string userHomeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir) return "";
  return pw.pw_dir;
}

std::string choosePlaylistDir(const Paths& paths, const std::string& home, bool announce) {
  if (makeDirs(paths.etcPlaylistDir, 0755) && canCreateFileIn(paths.etcPlaylistDir + "/.test"))
    return paths.etcPlaylistDir;

  if (isDirectory(parentDir(paths.tmpOrvellaDir)) && ensureOwnDirectory(paths.tmpOrvellaDir, 0755) &&
      ensureOwnDirectory(paths.tmpPlaylistDir, 0755)) {
    if (announce) {
      logf("📁 Verwende temporäres Playlist-Verzeichnis: {} (keine Berechtigung für /etc/orvella/playlist)",
           paths.tmpPlaylistDir);
      logLine(
          "⚠️  Hinweis: /tmp wird beim Neustart gelöscht - für Produktion sollte /etc/orvella/playlist "
          "verwendet werden");
    }
    return paths.tmpPlaylistDir;
  }

  if (makeDirs("./playlist", 0755)) {
    if (announce) logf("📁 Verwende lokales Playlist-Verzeichnis: {}", "./playlist");
    return "./playlist";
  }

  if (!home.empty()) {
    const std::string dir = home + "/orvella/playlist";
    if (makeDirs(dir, 0755)) {
      if (announce) logf("📁 Verwende Home-Verzeichnis für Playlist: {}", dir);
      return dir;
    }
  }

  if (announce) logLine("⚠️  Verwende aktuelles Verzeichnis für Playlist (keine anderen Optionen verfügbar)");
  return ".";
}

std::string choosePlaylistHashFile(const Paths& paths, const std::string& home) {
  if (isDirectory(paths.etcDir) && canCreateFileIn(paths.etcWriteTestFile)) return paths.etcPlaylistHashFile;
  if (isDirectory(paths.tmpDir) && ensureOwnDirectory(paths.tmpOrvellaDir, 0755)) return paths.tmpPlaylistHashFile;
  struct stat st {};
  if (::stat(".", &st) != 0 && !home.empty()) return home + "/orvella/playlist.hash";
  return "./playlist.hash";
}

Result<std::string> encodeLocalPlaylist(const std::vector<PlaylistItem>& items,
                                        const std::optional<ordered_json>& metadata,
                                        std::chrono::system_clock::time_point now) {
  ordered_json list = ordered_json::array();
  for (const auto& item : items) {
    std::string updatedAt;
    if (!item.UpdatedAt.empty()) {
      if (auto t = parseRFC3339(item.UpdatedAt))
        updatedAt = formatRFC3339Nano(*t, rfc3339OffsetSeconds(item.UpdatedAt));
    }
    if (updatedAt.empty()) updatedAt = formatRFC3339Nano(std::chrono::system_clock::now());
    ordered_json entry = ordered_json::object();
    if (!item.ID.empty()) entry["id"] = item.ID;
    entry["fileName"] = extractFileName(item.FileKey);
    entry["type"] = item.Type;
    entry["order"] = item.Order;
    entry["updatedAt"] = updatedAt;
    if (!item.QRCode.empty()) entry["qrCode"] = item.QRCode;
    list.push_back(std::move(entry));
  }
  ordered_json doc = ordered_json::object();
  doc["type"] = playlistType(items);
  doc["duration"] = playlistDuration(metadata);
  doc["updatedAt"] = formatRFC3339Nano(now);
  doc["items"] = std::move(list);
  return encodeJSONIndent(doc);
}

Result<LocalPlaylist> decodeLocalPlaylist(std::string_view text) {
  auto doc = parseJSON(text);
  if (!doc) return tl::unexpected(doc.error());
  LocalPlaylist pl;
  if (doc->is_null()) return pl;
  if (!doc->is_object())
    return fail(fmt::format("json: cannot unmarshal {} into value of type LocalPlaylist", jsonTypeName(*doc)));
  auto timeField = [](const ordered_json& obj, std::string_view key, std::string_view rec) -> Result<std::string> {
    auto v = decodeString(obj, key, rec);
    if (!v) {
      const ordered_json* raw = findKey(obj, key);
      return fail(fmt::format("json: cannot unmarshal {} into {} field {} of type time.Time",
                              raw ? jsonTypeName(*raw) : "value", rec, key));
    }
    if (!*v) return std::string();
    if (auto t = parseRFC3339(**v); !t) return tl::unexpected(t.error());
    return **v;
  };
  if (auto st = decodeFields(*doc, "LocalPlaylist", {{"type", &pl.Type}, {"duration", &pl.Duration}}); !st)
    return tl::unexpected(st.error());
  auto updated = timeField(*doc, "updatedAt", "LocalPlaylist");
  if (!updated) return tl::unexpected(updated.error());
  pl.UpdatedAt = *updated;
  const ordered_json* items = findKey(*doc, "items");
  if (items && !items->is_null()) {
    if (!items->is_array())
      return fail(fmt::format("json: cannot unmarshal {} into LocalPlaylist field items of type []LocalPlaylistItem",
                              jsonTypeName(*items)));
    for (const auto& element : *items) {
      LocalPlaylistItem item;
      if (!element.is_null()) {
        if (!element.is_object())
          return fail(
              fmt::format("json: cannot unmarshal {} into value of type LocalPlaylistItem", jsonTypeName(element)));
        constexpr std::string_view rec = "LocalPlaylistItem";
        if (auto st = decodeFields(element, rec,
                                   {{"id", &item.ID},
                                    {"fileName", &item.FileName},
                                    {"type", &item.Type},
                                    {"qrCode", &item.QRCode},
                                    {"order", &item.Order}});
            !st)
          return tl::unexpected(st.error());
        auto at = timeField(element, "updatedAt", rec);
        if (!at) return tl::unexpected(at.error());
        item.UpdatedAt = *at;
      }
      pl.Items.push_back(std::move(item));
    }
  }
  return pl;
}

std::string PlaylistSync::getPlaylistDir() const { return choosePlaylistDir(paths_, userHomeDir()); }

std::string PlaylistSync::getPlaylistHashFile() const { return choosePlaylistHashFile(paths_, userHomeDir()); }

std::string PlaylistSync::loadLocalPlaylistHash() const {
  auto content = readFile(getPlaylistHashFile());
  if (!content) return "";
  return std::string(trimASCIISpace(*content));
}

void PlaylistSync::saveLocalPlaylistHash(const std::string& hash) const {
  const std::string path = getPlaylistHashFile();
  if (const auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    const std::string dir = path.substr(0, slash);
    if (dir != ".") (void)makeDirs(dir, 0755);
  }
  // Written whole under a temporary name and renamed: a reader never sees half a hash. Runs never
  // overlap, so what an earlier, killed run left under a temporary name can go first.
  removeAbandonedAtomicWrites(path);
  if (auto st = writeFileAtomic(path, hash, 0644); !st)
    logf("⚠️  Fehler beim Speichern des Playlist-Hash: {}", st.error().text());
}

Status PlaylistSync::saveLocalPlaylist(const std::vector<PlaylistItem>& items,
                                       const std::optional<ordered_json>& metadata) const {
  const std::string path = fmt::format("{}/playlist.json", getPlaylistDir());
  auto doc = encodeLocalPlaylist(items, metadata, std::chrono::system_clock::now());
  if (!doc) return fail("failed to marshal playlist", doc.error());
  // The player reads this file at any time: it is replaced whole, never rewritten in place.
  if (auto st = writeFileAtomic(path, *doc, 0644); !st) return fail("failed to write playlist file", st.error());
  logf("💾 Playlist gespeichert: {}", path);
  return ok();
}

// ---- media download ----

StagedDownload::StagedDownload(std::string tmpPath, std::string dest, std::string sidecar)
    : tmp_(std::move(tmpPath)), dest_(std::move(dest)), sidecar_(std::move(sidecar)) {}

StagedDownload::StagedDownload(StagedDownload&& other) noexcept
    : tmp_(std::exchange(other.tmp_, {})), dest_(std::move(other.dest_)), sidecar_(std::move(other.sidecar_)) {}

StagedDownload& StagedDownload::operator=(StagedDownload&& other) noexcept {
  if (this != &other) {
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
    tmp_ = std::exchange(other.tmp_, {});
    dest_ = std::move(other.dest_);
    sidecar_ = std::move(other.sidecar_);
  }
  return *this;
}

StagedDownload::~StagedDownload() {
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  if (!tmp_.empty() && !sidecar_.empty()) ::unlink(sidecar_.c_str());
}

Status StagedDownload::flush() const {
  const int fd = ::open(tmp_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("failed to copy data", pathError("open", dest_, errno));
  const int rc = ::fdatasync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail("failed to copy data", pathError("sync", dest_, err));
  return ok();
}

Status StagedDownload::publish() {
  if (::rename(tmp_.c_str(), dest_.c_str()) != 0)
    return fail("failed to create file", Error(fmt::format("rename {} {}: {}", tmp_, dest_, errnoError(errno).text())));
  tmp_.clear();
  if (!sidecar_.empty()) ::unlink(sidecar_.c_str());
  return ok();
}

std::string downloadPartName(std::string_view name) {
  std::string base(name);
  if (base.size() > 200) base.resize(200);  // keeps the temporary names within NAME_MAX
  return "." + base + ".part";
}

std::string downloadPartInfoName(std::string_view name) { return downloadPartName(name) + "-info"; }

uint64_t downloadReserveBytes(uint64_t fileSystemBytes) { return std::max<uint64_t>(64ull << 20, fileSystemBytes / 50); }

Result<StagedDownload> stageDownload(const std::string& url, const std::string& dest, const DownloadOptions& options) {
  if (!validURL(url)) return fail("failed to create request", Error(fmt::format("parse \"{}\": invalid URL", url)));
  const std::string dir = parentDir(dest);
  const std::string name = baseName(dest);
  const std::string part = dir + "/" + downloadPartName(name);
  const std::string info = dir + "/" + downloadPartInfoName(name);

  // What an earlier attempt left: continued only when it came from this URL with a validator.
  uint64_t have = 0;
  std::string validator;
  if (options.resume) {
    struct stat st {};
    auto saved = readPartInfo(info);
    if (saved && saved->url == url && !saved->validator.empty() && ::stat(part.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
      have = static_cast<uint64_t>(st.st_size);
      validator = saved->validator;
    }
  }
  if (have == 0) {
    ::unlink(part.c_str());
    ::unlink(info.c_str());
  }

  for (int attempt = 0;; ++attempt) {
    DownloadSink sink;
    sink.url = url;
    sink.dest = dest;
    sink.part = part;
    sink.info = info;
    sink.options = &options;
    sink.have = have;
    if (options.diskGuard) sink.budget.emplace(dir);
    HttpRequest req;
    req.url = url;
    req.timeout = 300s;
    // Media files are large: fewer, larger reads and writes per megabyte.
    req.receiveBufferBytes = 256 * 1024;
    req.connectionPool = options.pool;
    if (have > 0) req.headers = {{"Range", fmt::format("bytes={}-", have)}, {"If-Range", validator}};
    req.onHead = [&sink](const HttpResponseHead& head) { return sink.onHead(head); };
    req.onBody = [&sink](std::string_view chunk) {
      // The exchange runs on this thread: arriving data is progress of the loop it runs in.
      noteProgress();
      return sink.write(chunk);
    };
    auto resp = httpDo(req, Context::background());
    if (!resp && sink.startOver && attempt == 0) {
      // 416, or a range that does not continue the file: it starts over from the first byte.
      sink.discard();
      have = 0;
      continue;
    }
    if (!resp) {
      // What arrived stays for the next attempt when it can be continued; a server that could not
      // be reached leaves an earlier attempt's bytes as they are.
      if (sink.outOfSpace || !options.resume || (sink.opened && !sink.resumable)) {
        sink.discard();
      } else {
        sink.closeFile();
        if (sink.written > 0 && options.linkBroke) *options.linkBroke = true;
      }
      if (sink.fileError) return tl::unexpected(*sink.fileError);
      if (sink.opened) return fail("failed to copy data", resp.error());
      return fail("failed to download", resp.error());
    }
    if (resp->status != 200 && !(resp->status == 206 && sink.opened)) {
      sink.closeFile();
      if (!options.resume) sink.discard();
      return fail("download failed: " + sink.errorBody);
    }
    if (!sink.opened) {
      if (auto st = sink.openFile(false); !st) return tl::unexpected(st.error());
    }
    return sink.finish();
  }
}

Status downloadFile(const std::string& url, const std::string& dest) {
  auto staged = stageDownload(url, dest);
  if (!staged) return tl::unexpected(staged.error());
  if (auto st = staged->flush(); !st) return st;
  return staged->publish();
}

std::vector<std::string> missingPlaylistFiles(const std::string& dir, const std::vector<PlaylistItem>& items) {
  std::vector<std::string> missing;
  std::set<std::string> seen;
  for (const auto& item : items) {
    std::string name = extractFileName(item.FileKey);
    if (!seen.insert(name).second) continue;
    if (!fileExists(dir + "/" + name)) missing.push_back(std::move(name));
  }
  return missing;
}

std::size_t missingLocalPlaylistFiles(const std::string& dir, const std::string& playlistFile) {
  auto text = readFile(playlistFile);
  if (!text) return 1;
  auto pl = decodeLocalPlaylist(*text);
  if (!pl) return 1;
  std::size_t missing = 0;
  std::set<std::string> seen;
  for (const auto& item : pl->Items) {
    if (!seen.insert(item.FileName).second) continue;
    if (item.FileName.empty() || !fileExists(dir + "/" + item.FileName)) ++missing;
  }
  return missing;
}

// ---- synchronisation ----

namespace {
// Downloads finished longer ago than this are made durable and renamed before the next one.
constexpr auto kPublishInterval = 5s;
// The pause before the second attempt at a transfer whose link broke.
constexpr auto kRetryPause = 2s;
}  // namespace

uint64_t CoalescingRunner::jobsStarted() const {
  std::lock_guard lk(mu_);
  return started_;
}

Status PlaylistSync::syncPlaylistFiles(const std::vector<PlaylistItem>& items) const {
  const std::string dir = getPlaylistDir();
  if (auto st = makeDirs(dir, 0755); !st) return fail("failed to create playlist directory", st.error());

  std::set<std::string> wanted;
  for (const auto& item : items) wanted.insert(extractFileName(item.FileKey));
  // The temporary files of wanted items stay too: they hold what earlier attempts fetched.
  std::set<std::string> keep = wanted;
  for (const auto& name : wanted) {
    keep.insert(downloadPartName(name));
    keep.insert(downloadPartInfoName(name));
  }

  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return fail("failed to read playlist directory", pathError("open", dir, errno));
  struct Entry {
    std::string name;
    bool isDir;
  };
  std::vector<Entry> entries;
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::move(name), isDir});
    errno = 0;
  }
  if (errno != 0) return fail("failed to read playlist directory", pathError("readdirent", dir, errno));
  d.reset();
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

  // The last-resort directory "." is the agent's working directory, shared with files that are
  // not the agent's (a "./config.json" among them): nothing is deleted there.
  if (dir == ".") {
    logLine("⚠️  Playlist liegt im Arbeitsverzeichnis - nicht mehr benötigte Dateien werden dort nicht gelöscht");
  } else {
    for (const auto& e : entries) {
      if (e.isDir || e.name == "playlist.json" || keep.count(e.name)) continue;
      const std::string path = fmt::format("{}/{}", dir, e.name);
      if (::unlink(path.c_str()) != 0) {
        logf("⚠️  Fehler beim Löschen von {}: {}", path, pathError("remove", path, errno).text());
      } else {
        logf("🗑️  Gelöscht: {} (nicht mehr in Playlist)", e.name);
      }
    }
  }

  // Downloads arrive under temporary names and get their own names in batches: one flush of the
  // file system makes a whole batch durable before its files are renamed, so a name never
  // stands for a file whose data could still be lost, and a long run keeps its progress.
  std::vector<std::pair<std::string, StagedDownload>> staged;
  std::set<std::string> fetched;
  // Media files mostly come from one server: one connection serves them one after another.
  HttpConnectionPool connections;
  auto lastPublish = Clock::now();
  auto publishStaged = [&] {
    if (staged.empty()) return;
    bool flushed = false;
    if (const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
      flushed = ::syncfs(fd) == 0;
      ::close(fd);
    }
    for (auto& [name, download] : staged) {
      Status st = flushed ? ok() : download.flush();
      if (st) st = download.publish();
      if (!st) logf("❌ Fehler beim Herunterladen von {}: {}", name, st.error().text());
    }
    staged.clear();
    if (const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
      (void)::fsync(fd);
      ::close(fd);
    }
    lastPublish = Clock::now();
  };
  for (const auto& item : items) {
    noteProgress();
    const std::string name = extractFileName(item.FileKey);
    const std::string dest = fmt::format("{}/{}", dir, name);
    if (fetched.count(name) || fileExists(dest)) {
      logf("⏭️  Überspringe {} (bereits vorhanden)", name);
      continue;
    }
    DownloadOptions options;
    options.pool = &connections;
    options.resume = true;
    options.diskGuard = true;
    options.progressName = name;
    bool linkBroke = false;
    options.linkBroke = &linkBroke;
    auto download = stageDownload(item.DownloadURL, dest, options);
    if (!download && linkBroke) {
      // A link that broke mid-transfer (a mobile link, typically) gets one more attempt in this
      // run, which continues where the first one stopped.
      logf("🔁 Übertragung von {} abgebrochen ({}) - neuer Versuch in {} s", name, download.error().text(),
           std::chrono::duration_cast<std::chrono::seconds>(kRetryPause).count());
      std::this_thread::sleep_for(kRetryPause);
      options.linkBroke = nullptr;
      download = stageDownload(item.DownloadURL, dest, options);
    }
    if (!download) {
      logf("❌ Fehler beim Herunterladen von {}: {}", name, download.error().text());
      continue;
    }
    fetched.insert(name);
    staged.emplace_back(name, std::move(*download));
    logf("✅ Heruntergeladen: {}", name);
    if (Clock::now() - lastPublish >= kPublishInterval) publishStaged();
  }
  publishStaged();
  return ok();
}

void PlaylistSync::syncPlaylist() {
  logLine("🔄 Starte Playlist-Synchronisation...");
  auto remote = getPlaylistHash();
  if (!remote) {
    logf("❌ Fehler beim Abrufen des Playlist-Hash: {}", remote.error().text());
    return;
  }
  const std::string local = loadLocalPlaylistHash();

  const std::string playlistFile = fmt::format("{}/playlist.json", getPlaylistDir());
  struct stat st {};
  const bool missing = ::stat(playlistFile.c_str(), &st) != 0 && errno == ENOENT;
  if (missing) {
    logLine("📥 Lokale Playlist fehlt - lade vom Backend...");
  } else if (local == *remote) {
    // The hash vouches for the stored playlist only while every file it names is in place; a run
    // cut short (power cut, kill) may have left it otherwise.
    const std::size_t absent = missingLocalPlaylistFiles(getPlaylistDir(), playlistFile);
    if (absent == 0) {
      logLine("✅ Playlist ist bereits synchronisiert");
      return;
    }
    logf("⚠️  Lokale Playlist unvollständig ({} Datei(en) fehlen) - lade vom Backend...", absent);
  }
  logf("📥 Playlist-Hash hat sich geändert (lokal: {}, remote: {}) - lade Playlist...", prefix8(local),
       prefix8(*remote));

  auto items = getPlaylist();
  if (!items) {
    logf("❌ Fehler beim Abrufen der Playlist: {}", items.error().text());
    return;
  }
  if (items->empty()) {
    logLine("⚠️  Playlist ist leer – frage Backend nach Default-Playlist...");
    auto fallback = getDefaultPlaylist();
    if (!fallback) {
      logf("⚠️  Default-Playlist nicht verfügbar: {}", fallback.error().text());
    } else if (!fallback->empty()) {
      logf("📋 Default-Playlist erhalten: {} Einträge", fallback->size());
      items = std::move(fallback);
    } else {
      logLine("ℹ️  Auch Default-Playlist ist leer");
    }
  }

  // From the first deleted or written file on, the old hash no longer describes what is stored:
  // it goes first, durably, so a run cut short is never taken for a finished one.
  if (auto removed = removeFileDurable(getPlaylistHashFile()); !removed)
    logf("⚠️  Fehler beim Entfernen des Playlist-Hash: {}", removed.error().text());
  if (auto synced = syncPlaylistFiles(*items); !synced) {
    logf("❌ Fehler beim Synchronisieren der Playlist-Dateien: {}", synced.error().text());
    return;
  }

  auto metadata = getPlaylistMetadata();
  if (!metadata) {
    logf("⚠️  Fehler beim Abrufen der Playlist-Metadaten: {}", metadata.error().text());
    metadata = std::optional<ordered_json>();
  }
  auto saved = saveLocalPlaylist(*items, *metadata);
  if (!saved) logf("⚠️  Fehler beim Speichern der Playlist: {}", saved.error().text());

  // The stored hash vouches for "playlist.json" and every media file. When either is not in
  // place, the old hash no longer describes what is stored either: it goes, so the next run
  // (next registration or notice) fetches again.
  const auto absent = missingPlaylistFiles(choosePlaylistDir(paths_, userHomeDir(), false), *items);
  if (!saved || !absent.empty()) {
    const std::string hashFile = getPlaylistHashFile();
    if (::unlink(hashFile.c_str()) != 0 && errno != ENOENT)
      logf("⚠️  Fehler beim Entfernen des Playlist-Hash: {}", pathError("remove", hashFile, errno).text());
    if (!saved) {
      logLine(
          "⚠️  Playlist-Hash nicht gespeichert (playlist.json nicht geschrieben) - nächste Synchronisation "
          "versucht es erneut");
    } else {
      logf(
          "⚠️  Playlist-Hash nicht gespeichert ({} Datei(en) fehlen) - nächste Synchronisation versucht es erneut",
          absent.size());
    }
  } else {
    saveLocalPlaylistHash(*remote);
  }
  logLine("✅ Playlist erfolgreich synchronisiert");
}

void PlaylistSync::syncPlaylistAndPlay(const Context& ctx) {
  syncs_.request(ctx, [this, &ctx] {
    logLine("🎵 syncPlaylistAndPlay gestartet");
    syncPlaylist();
    player_.playList(ctx);
  });
}

}  // namespace orvella
