#pragma once
// The device's playlist: the backend's records and how they are decoded, where the local copy
// lives, how "playlist.json" is written, how media files are fetched, and the gate that keeps
// synchronisations from overlapping. The Agent operations that use these are declared in agent.hpp.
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
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"

namespace orvella {

class HttpConnectionPool;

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
};

// The content of "playlist.json".
struct LocalPlaylist {
  std::string Type;
  int32_t Duration = 0;
  std::string UpdatedAt;
  std::vector<LocalPlaylistItem> Items;
};

// SHA-256 of empty input: the hash of an empty playlist, used when the backend sends an empty hash.
inline constexpr std::string_view kEmptyPlaylistHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// ---- backend client (pure parts) ----

// Host text and local flag of the playlist endpoints for a configured gateway address: a bare IP
// literal gets the HTTPS port (IPv6 in brackets) and counts as local; anything else is used as it
// stands and is local exactly when it is no domain name.
struct PlaylistEndpoint {
  std::string host;
  bool local = false;
};
PlaylistEndpoint playlistEndpoint(std::string_view gatewayURL, int httpsPort = 443);

// The four answers, from the HTTP status and body to the payload or the error text of the endpoint.
Result<std::string> playlistHashFromResponse(int status, std::string_view body);
Result<std::vector<PlaylistItem>> playlistFromResponse(int status, std::string_view body);
Result<std::vector<PlaylistItem>> defaultPlaylistFromResponse(int status, std::string_view body);
// The metadata object, or nullopt when the backend sent none.
Result<std::optional<ordered_json>> playlistMetadataFromResponse(int status, std::string_view body);

// ---- storage ----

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

// ---- media download ----

// A download that has arrived whole under its temporary name beside its destination. Until it is
// published, the destination is untouched; a staged download that is dropped removes its file.
class StagedDownload {
 public:
  StagedDownload(std::string tmpPath, std::string dest, std::string sidecar = "");
  StagedDownload(StagedDownload&& other) noexcept;
  StagedDownload& operator=(StagedDownload&& other) noexcept;
  StagedDownload(const StagedDownload&) = delete;
  StagedDownload& operator=(const StagedDownload&) = delete;
  ~StagedDownload();

  // Makes the file's data durable.
  Status flush() const;
  // Gives the file its name; the data must be durable first (flush, or a flush of its file system).
  Status publish();

 private:
  std::string tmp_;
  std::string dest_;
  std::string sidecar_;  // the resume record of the temporary file, removed once it is published
};

// The temporary name of a download of the file called name: one per destination, reused by every
// attempt, so a transfer that broke is found again by the next one (also after a restart).
std::string downloadPartName(std::string_view name);
// Beside it, the validator (ETag or Last-Modified) and URL its bytes came with.
std::string downloadPartInfoName(std::string_view name);

// Free space that downloads never take, on the file system of the playlist directory: the larger
// of 64 MiB and 2 % of the file system. The agent's own files (configuration, "playlist.json",
// the hash, pending proof-of-play reports) live there too and must stay writable.
uint64_t downloadReserveBytes(uint64_t fileSystemBytes);

struct DownloadOptions {
  HttpConnectionPool* pool = nullptr;  // a series of downloads in one task may share a connection
  // Keep the bytes of a transfer that broke and ask for the rest next time (Range with If-Range).
  bool resume = false;
  // Refuse a download whose announced length does not fit above the reserve of the destination's
  // file system, and stop one without a length when it reaches the reserve.
  bool diskGuard = false;
  // Name for progress lines (at most one per 10 s); empty: none.
  std::string progressName;
  // Set when the transfer broke after bytes of it had arrived (worth another attempt at once).
  bool* linkBroke = nullptr;
};

// Fetches url with the default client (system trust store, proxies from the environment,
// redirects, 300 s for the whole exchange) into the temporary file beside dest.
Result<StagedDownload> stageDownload(const std::string& url, const std::string& dest,
                                     const DownloadOptions& options = {});

// Fetches url into dest: staged, flushed, then renamed, so dest never holds a partial file, and
// nothing of a failed transfer stays behind.
Status downloadFile(const std::string& url, const std::string& dest);

// Items whose local file is missing from dir (in list order, duplicates once).
std::vector<std::string> missingPlaylistFiles(const std::string& dir, const std::vector<PlaylistItem>& items);
// How many files the stored "playlist.json" names that are not in dir; an unreadable or
// undecodable "playlist.json" counts as one missing file.
std::size_t missingLocalPlaylistFiles(const std::string& dir, const std::string& playlistFile);

// ---- serialising synchronisations ----

// Runs jobs one at a time and merges requests: a request made while a job runs is served by
// exactly one further job after it, however many arrive meanwhile. request() returns once a job
// that began after the call has finished (or when ctx ends first); the job runs in the task of one
// of the waiting callers. Threading: request() may be called from any number of tasks at once.
class CoalescingRunner {
 public:
  template <class Job>
  void request(const Context& ctx, Job&& job) {
    std::unique_lock lk(mu_);
    const uint64_t mine = ++requested_;
    while (completed_ < mine) {
      if (!running_) {
        running_ = true;
        ++started_;
        const uint64_t covers = requested_;
        lk.unlock();
        job();
        lk.lock();
        running_ = false;
        completed_ = covers;
        cv_.notify_all();
        continue;
      }
      if (!ctx.wait(cv_, lk, [&] { return !running_ || completed_ >= mine; })) return;
    }
  }
  // Jobs run so far (for tests and diagnostics).
  uint64_t jobsStarted() const;

 private:
  mutable std::mutex mu_;  // guards the counters and the running flag; never held while a job runs
  std::condition_variable_any cv_;
  bool running_ = false;
  uint64_t requested_ = 0;
  uint64_t completed_ = 0;
  uint64_t started_ = 0;
};

// Playlist synchronisation. Owns: the merging of overlapping synchronisation runs. Uses: the
// configuration store (gateway address and identity for the backend requests), PlayerControl
// (playback restarts after a run).
class PlaylistSync final : public PlaylistSource, public PlaylistSyncer {
 public:
  PlaylistSync(const ConfigStore& config, PlayerControl& player, const Paths& paths);
  PlaylistSync(const PlaylistSync&) = delete;
  PlaylistSync& operator=(const PlaylistSync&) = delete;

  // Backend client. Each call reads GatewayURL and builds its TLS configuration and client afresh.
  Result<std::string> getPlaylistHash();
  Result<std::vector<PlaylistItem>> getPlaylist();
  Result<std::vector<PlaylistItem>> getDefaultPlaylist();
  Result<std::optional<ordered_json>> getPlaylistMetadata();
  // Local storage; directory and hash file are chosen afresh at every call.
  std::string getPlaylistDir() const override;
  std::string getPlaylistHashFile() const;
  std::string loadLocalPlaylistHash() const;
  void saveLocalPlaylistHash(const std::string& hash) const;
  Status saveLocalPlaylist(const std::vector<PlaylistItem>& items, const std::optional<ordered_json>& metadata) const;
  // Synchronisation, then playback. Overlapping calls are merged: a call returns once a run that
  // began after it has finished.
  void syncPlaylistAndPlay(const Context& ctx) override;
  void syncPlaylist() override;
  Status syncPlaylistFiles(const std::vector<PlaylistItem>& items) const;
  // Synchronisation runs so far (for tests and diagnostics).
  uint64_t syncRuns() const { return syncs_.jobsStarted(); }

 private:
  const ConfigStore& config_;
  PlayerControl& player_;
  const Paths& paths_;
  CoalescingRunner syncs_;  // synchronisation runs (with their playback restart)
};

}  // namespace orvella
