#pragma once
// Playlist synchronisation: the backend's playlist endpoints (client and the decoding of their
// answers), bringing the store and its media files in line with the backend, and the gate that
// keeps synchronisations from overlapping. After a run, playback is handed the stored playlist;
// playback never calls back into the synchronisation.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_store.hpp"
#include "interfaces.hpp"
#include "playlist_store.hpp"
#include "support/context.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"
#include "support/tls_alert.hpp"

namespace orvella {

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

// ---- playing what is stored while the gateway is away ----

// How a synchronisation run ended: it could not learn or fetch the backend's playlist, it found
// the stored one current, or it brought the store in line (or tried to).
enum class SyncOutcome { Failed, Unchanged, Updated };

// After the synchronisation of a new connection, the running player is left as it is exactly when
// an earlier connection of this process has already synchronised (a reconnection), the run found
// the stored playlist current, and the player lives and shows that playlist: a restart would only
// blank the screen for seconds. Everything else restarts it.
bool keepPlayerAfterConnect(bool reconnection, SyncOutcome outcome, bool playerShowsStored);

// Whether a failed connection attempt means the gateway or its backend could not be reached (name
// lookup, connection refused or timed out, a TLS handshake broken off, a server error, no answer),
// as opposed to the gateway refusing this device (not registered, pending, its certificate
// refused) or a failure of the device itself. Decided on the error's codes.
bool gatewayUnreachable(const Error& why);
// The WebSocket dial's failure as the gateway answered it: a server error, or no answer at all (no
// HTTP status) without a TLS alert about the client certificate, means not reached.
bool dialFailureUnreachable(int httpStatus, TLSAlert alert);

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

// Playlist synchronisation. Owns: the merging of overlapping synchronisation runs, the playlist
// store. Uses: the configuration store (gateway address and identity for the backend requests),
// PlayerControl (hands it the stored playlist after a run).
class PlaylistSync final : public PlaylistSyncer {
 public:
  PlaylistSync(const ConfigStore& config, PlayerControl& player, const Paths& paths);
  PlaylistSync(const PlaylistSync&) = delete;
  PlaylistSync& operator=(const PlaylistSync&) = delete;

  // Backend client. Each call reads GatewayURL and builds its TLS configuration and client afresh.
  Result<std::string> getPlaylistHash();
  Result<std::vector<PlaylistItem>> getPlaylist();
  Result<std::vector<PlaylistItem>> getDefaultPlaylist();
  Result<std::optional<ordered_json>> getPlaylistMetadata();

  const PlaylistStore& store() const { return store_; }

  // Synchronisation, then playback of what is stored. Overlapping calls are merged: a call returns
  // once a run that began after it has finished.
  void syncPlaylistAndPlay(const Context& ctx) override;
  // The same for a new connection; keepPlayerAfterConnect decides whether playback restarts.
  void syncAfterConnect(const Context& ctx) override;
  // Plays "playlist.json" (in a task of its own, in turn with the synchronisation runs) when why
  // says the gateway could not be reached and a stored playlist with its hash exists; otherwise
  // the black screen of the start stays.
  void firstConnectFailed(const Error& why, const Context& ctx) override;
  // One synchronisation with the backend, in the caller's task.
  SyncOutcome syncPlaylist();
  // Deletes what the items do not name from the playlist directory, then fetches what is missing.
  Status syncPlaylistFiles(const std::vector<PlaylistItem>& items) const;
  // Synchronisation runs so far (for tests and diagnostics).
  uint64_t syncRuns() const { return syncs_.jobsStarted(); }

 private:
  // Reads "playlist.json" (one more synchronisation when it is missing) and hands it to playback.
  void playStored(const Context& ctx);
  // The stored playlist, decoded; nullopt when it is missing or unreadable.
  std::optional<LocalPlaylist> readStored() const;

  const ConfigStore& config_;
  PlayerControl& player_;
  const Paths& paths_;
  PlaylistStore store_;
  CoalescingRunner syncs_;  // synchronisation runs (with their playback start)
  std::atomic<uint64_t> connectSyncs_{0};  // synchronisations of new connections requested so far
};

}  // namespace orvella
