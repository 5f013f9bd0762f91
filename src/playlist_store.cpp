#include "playlist_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include "support/fileutil.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/timetext.hpp"

namespace orvella {

namespace {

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

// Creates, closes and removes a file in dir to learn whether files can be created there.
bool canCreateFileIn(const std::string& testFile) {
  const int fd = ::open(testFile.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(testFile.c_str());
  return true;
}

}  // namespace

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

std::string PlaylistStore::getPlaylistDir() const { return choosePlaylistDir(paths_, userHomeDir()); }

std::string PlaylistStore::getPlaylistHashFile() const { return choosePlaylistHashFile(paths_, userHomeDir()); }

std::string PlaylistStore::loadLocalPlaylistHash() const {
  auto content = readFile(getPlaylistHashFile());
  if (!content) return "";
  return std::string(trimASCIISpace(*content));
}

void PlaylistStore::saveLocalPlaylistHash(const std::string& hash) const {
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

Status PlaylistStore::saveLocalPlaylist(const std::vector<PlaylistItem>& items,
                                       const std::optional<ordered_json>& metadata) const {
  const std::string path = fmt::format("{}/playlist.json", getPlaylistDir());
  auto doc = encodeLocalPlaylist(items, metadata, std::chrono::system_clock::now());
  if (!doc) return fail("failed to marshal playlist", doc.error());
  // The player reads this file at any time: it is replaced whole, never rewritten in place.
  if (auto st = writeFileAtomic(path, *doc, 0644); !st) return fail("failed to write playlist file", st.error());
  logf("💾 Playlist gespeichert: {}", path);
  return ok();
}

}  // namespace orvella
