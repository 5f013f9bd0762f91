#pragma once
// The device's stored playlist: the backend's records as they are kept, where the local copy
// lives, how "playlist.json" and the playlist hash are written and read. The synchronisation
// (playlist_sync.hpp) fills the store; playback is handed what it holds.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"

namespace orvella {

// One entry of a playlist as the backend sends it.
struct PlaylistItem {
  std::string ID;
  std::string FileKey;
  std::string FileName;
  std::string PublicURL;
  std::string DownloadURL;
  std::string Type;
  int32_t Order = 0;
  std::string UpdatedAt;
  std::string QRCode;
};

// The stored form of one item ("updatedAt" as RFC 3339 text with its own offset).
struct LocalPlaylistItem {
  std::string ID;
  std::string FileName;
  std::string Type;
  int32_t Order = 0;
  std::string UpdatedAt;
  std::string QRCode;
  bool operator==(const LocalPlaylistItem&) const = default;
};

// The content of "playlist.json".
struct LocalPlaylist {
  std::string Type;
  int32_t Duration = 0;
  std::string UpdatedAt;
  std::vector<LocalPlaylistItem> Items;
  bool operator==(const LocalPlaylist&) const = default;
};

// Local file name of a backend file key: the last path piece, without a leading canonical UUID
// and the dash behind it.
std::string extractFileName(std::string_view fileKey);

// "image", "video" or "mixed"; only the exact type "video" counts as video.
std::string playlistType(const std::vector<PlaylistItem>& items);
// The metadata's "duration" truncated toward zero; 10 when there is no numeric duration.
int32_t playlistDuration(const std::optional<ordered_json>& metadata);

// The candidate choices, evaluated afresh at every call. home is the user's home directory, empty
// when unknown; the relative candidates ("./playlist", "./playlist.hash", ".") refer to the
// working directory. Directories below /tmp are taken only when they are this user's own and
// nobody else can write them. announce logs the fallback messages.
std::string choosePlaylistDir(const Paths& paths, const std::string& home, bool announce = true);
std::string choosePlaylistHashFile(const Paths& paths, const std::string& home);
// The user's home directory: $HOME, else the user database; empty when unknown.
std::string userHomeDir();

// The document written to "playlist.json": two-space indentation, no final line feed. now is the
// time of writing; an item whose "updatedAt" is empty or does not parse gets the current time.
Result<std::string> encodeLocalPlaylist(const std::vector<PlaylistItem>& items,
                                        const std::optional<ordered_json>& metadata,
                                        std::chrono::system_clock::time_point now);
Result<LocalPlaylist> decodeLocalPlaylist(std::string_view text);

// Items whose local file is missing from dir (in list order, duplicates once).
std::vector<std::string> missingPlaylistFiles(const std::string& dir, const std::vector<PlaylistItem>& items);
// How many files the stored "playlist.json" names that are not in dir; an unreadable or
// undecodable "playlist.json" counts as one missing file.
std::size_t missingLocalPlaylistFiles(const std::string& dir, const std::string& playlistFile);

// The stored playlist's files. Directory and hash file are chosen afresh at every call, so a
// directory that becomes writable (or stops being so) is noticed by the next call. Holds no state
// of its own; any task may call it, and the synchronisation's runs never overlap, so its writes
// never do either.
class PlaylistStore {
 public:
  explicit PlaylistStore(const Paths& paths) : paths_(paths) {}

  std::string getPlaylistDir() const;
  std::string getPlaylistHashFile() const;
  // The stored hash without surrounding white space; "" when there is none.
  std::string loadLocalPlaylistHash() const;
  // Failures are logged, never returned: without a hash the next run only fetches again.
  void saveLocalPlaylistHash(const std::string& hash) const;
  // Replaces "playlist.json" whole.
  Status saveLocalPlaylist(const std::vector<PlaylistItem>& items, const std::optional<ordered_json>& metadata) const;

 private:
  const Paths& paths_;
};

}  // namespace orvella
