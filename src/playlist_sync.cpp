#include "playlist_sync.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <memory>
#include <set>
#include <thread>
#include <utility>

#include "addressing.hpp"
#include "download.hpp"
#include "support/fileutil.hpp"
#include "support/httpclient.hpp"
#include "support/log.hpp"
#include "support/task.hpp"
#include "support/text.hpp"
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

// GET for one backend endpoint over mutual TLS, HTTP/1.1, no proxy, not tied to any context.
Result<HttpResponse> backendGet(const Config& cfg, const std::string& deviceID, std::string_view suffix,
                                std::chrono::milliseconds timeout) {
  const PlaylistEndpoint ep = playlistEndpoint(cfg.GatewayURL);
  const std::string url = fmt::format("https://{}/playlist/{}{}", ep.host, deviceID, suffix);
  // The server name is the host without a port: the certificate names hosts, not ports.
  auto tls = loadTLSConfig(cfg, splitGatewayAddress(ep.host).host, ep.local);
  if (!tls) return fail("failed to load TLS config", tls.error());
  if (!boost::urls::parse_uri(url)) return fail("failed to create request", Error(fmt::format("parse \"{}\": invalid URL", url)));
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
    : config_(config), player_(player), paths_(paths), store_(paths) {}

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
  const std::string dir = store_.getPlaylistDir();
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

SyncOutcome PlaylistSync::syncPlaylist() {
  logLine("🔄 Starte Playlist-Synchronisation...");
  auto remote = getPlaylistHash();
  if (!remote) {
    logf("❌ Fehler beim Abrufen des Playlist-Hash: {}", remote.error().text());
    return SyncOutcome::Failed;
  }
  const std::string local = store_.loadLocalPlaylistHash();

  const std::string playlistFile = fmt::format("{}/playlist.json", store_.getPlaylistDir());
  struct stat st {};
  const bool missing = ::stat(playlistFile.c_str(), &st) != 0 && errno == ENOENT;
  if (missing) {
    logLine("📥 Lokale Playlist fehlt - lade vom Backend...");
  } else if (local == *remote) {
    // The hash vouches for the stored playlist only while every file it names is in place; a run
    // cut short (power cut, kill) may have left it otherwise.
    const std::size_t absent = missingLocalPlaylistFiles(store_.getPlaylistDir(), playlistFile);
    if (absent == 0) {
      logLine("✅ Playlist ist bereits synchronisiert");
      return SyncOutcome::Unchanged;
    }
    logf("⚠️  Lokale Playlist unvollständig ({} Datei(en) fehlen) - lade vom Backend...", absent);
  }
  logf("📥 Playlist-Hash hat sich geändert (lokal: {}, remote: {}) - lade Playlist...", prefix8(local),
       prefix8(*remote));

  auto items = getPlaylist();
  if (!items) {
    logf("❌ Fehler beim Abrufen der Playlist: {}", items.error().text());
    return SyncOutcome::Failed;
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
  if (auto removed = removeFileDurable(store_.getPlaylistHashFile()); !removed)
    logf("⚠️  Fehler beim Entfernen des Playlist-Hash: {}", removed.error().text());
  if (auto synced = syncPlaylistFiles(*items); !synced) {
    logf("❌ Fehler beim Synchronisieren der Playlist-Dateien: {}", synced.error().text());
    return SyncOutcome::Updated;
  }

  auto metadata = getPlaylistMetadata();
  if (!metadata) {
    logf("⚠️  Fehler beim Abrufen der Playlist-Metadaten: {}", metadata.error().text());
    metadata = std::optional<ordered_json>();
  }
  auto saved = store_.saveLocalPlaylist(*items, *metadata);
  if (!saved) logf("⚠️  Fehler beim Speichern der Playlist: {}", saved.error().text());

  // The stored hash vouches for "playlist.json" and every media file. When either is not in
  // place, the old hash no longer describes what is stored either: it goes, so the next run
  // (next registration or notice) fetches again.
  const auto absent = missingPlaylistFiles(choosePlaylistDir(paths_, userHomeDir(), false), *items);
  if (!saved || !absent.empty()) {
    const std::string hashFile = store_.getPlaylistHashFile();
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
    store_.saveLocalPlaylistHash(*remote);
  }
  logLine("✅ Playlist erfolgreich synchronisiert");
  return SyncOutcome::Updated;
}

void PlaylistSync::playStored(const Context& ctx) {
  logLine("🎬 Starte Playlist-Wiedergabe...");
  const std::string path = fmt::format("{}/playlist.json", store_.getPlaylistDir());
  int err = 0;
  auto content = readFile(path, &err);
  if (!content && err == ENOENT) {
    logLine("📥 Playlist-Datei fehlt - fordere vom Backend an...");
    syncPlaylist();
    content = readFile(path);
  }
  if (!content) {
    logf("❌ Fehler beim Lesen der Playlist: {}", content.error().text());
    return;
  }
  auto playlist = decodeLocalPlaylist(*content);
  if (!playlist) {
    logf("❌ Fehler beim Parsen der Playlist: {}", playlist.error().text());
    return;
  }
  player_.playList(ctx, *playlist, path);
}

bool keepPlayerAfterConnect(bool reconnection, SyncOutcome outcome, bool playerShowsStored) {
  return reconnection && outcome == SyncOutcome::Unchanged && playerShowsStored;
}

bool gatewayUnreachable(const Error& why) { return why.is(HttpErrc::Unreachable) || why.is(HttpErrc::ServerError); }

bool dialFailureUnreachable(int httpStatus, TLSAlert alert) {
  switch (alert) {
    case TLSAlert::BadCertificate:
    case TLSAlert::CertificateExpired:
    case TLSAlert::UnknownCA:
    case TLSAlert::CertificateRequired:
      return false;
    default:
      break;
  }
  return httpStatus == 0 || httpStatus >= 500;
}

std::optional<LocalPlaylist> PlaylistSync::readStored() const {
  auto content = readFile(fmt::format("{}/playlist.json", store_.getPlaylistDir()));
  if (!content) return std::nullopt;
  auto playlist = decodeLocalPlaylist(*content);
  if (!playlist) return std::nullopt;
  return std::move(*playlist);
}

void PlaylistSync::syncAfterConnect(const Context& ctx) {
  const bool reconnection = connectSyncs_.fetch_add(1) > 0;
  syncs_.request(ctx, [this, &ctx, reconnection] {
    logLine("🎵 syncPlaylistAndPlay gestartet");
    const SyncOutcome outcome = syncPlaylist();
    if (reconnection && outcome == SyncOutcome::Unchanged) {
      const auto stored = readStored();
      if (stored && keepPlayerAfterConnect(reconnection, outcome, player_.showsPlaylist(*stored))) {
        logLine("✅ Player zeigt die unveränderte Playlist – kein Neustart");
        return;
      }
    }
    playStored(ctx);
  });
}

void PlaylistSync::firstConnectFailed(const Error& why, const Context& ctx) {
  if (!gatewayUnreachable(why)) return;
  const std::string file = fmt::format("{}/playlist.json", store_.getPlaylistDir());
  if (store_.loadLocalPlaylistHash().empty() || !fileExists(file)) return;
  logf("📴 Gateway nicht erreichbar ({}) – spiele die gespeicherte Playlist, bis die Verbindung steht", why.text());
  auto started = startTask("offline-playlist", [this, ctx] {
    // In turn with the synchronisation runs: the first one of a connection comes after this start
    // and replaces it.
    syncs_.request(ctx, [this, &ctx] {
      const auto stored = readStored();
      if (!stored) {
        logLine("❌ Gespeicherte Playlist nicht lesbar - schwarzer Bildschirm bleibt");
        return;
      }
      player_.playList(ctx, *stored, fmt::format("{}/playlist.json", store_.getPlaylistDir()));
    });
  });
  if (!started) logf("❌ {}", started.error().text());
}

void PlaylistSync::syncPlaylistAndPlay(const Context& ctx) {
  syncs_.request(ctx, [this, &ctx] {
    logLine("🎵 syncPlaylistAndPlay gestartet");
    syncPlaylist();
    playStored(ctx);
  });
}

}  // namespace orvella
