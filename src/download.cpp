#include "download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <limits>
#include <optional>
#include <utility>

#include "support/fileutil.hpp"
#include "support/httpclient.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace orvella {

using namespace std::chrono_literals;

namespace {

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

}  // namespace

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
    req.onBody = [&sink](std::string_view chunk) { return sink.write(chunk); };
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

}  // namespace orvella
