#pragma once
// Fetching one media file: staged under a temporary name beside its destination, continued after
// a broken transfer (Range with If-Range), and kept out of the free space the agent's own files
// need. The synchronisation (playlist_sync.hpp) decides what to fetch and when a batch of staged
// files gets its names.
#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace orvella {

class HttpConnectionPool;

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
// redirects, 300 s for the whole exchange) into the temporary file beside dest. Blocks the
// calling task for the whole transfer.
Result<StagedDownload> stageDownload(const std::string& url, const std::string& dest,
                                     const DownloadOptions& options = {});

// Fetches url into dest: staged, flushed, then renamed, so dest never holds a partial file, and
// nothing of a failed transfer stays behind.
Status downloadFile(const std::string& url, const std::string& dest);

}  // namespace orvella
