#include "support/fileutil.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

namespace orvella {
namespace {

// The file a write to path lands in: symbolic links are followed (also dangling ones, whose
// target is then created), so replacing the content never replaces a link with a plain file.
std::string followLinks(const std::string& path) {
  std::string target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= link.size()) break;
    link.resize(static_cast<std::size_t>(n));
    if (link.front() == '/') {
      target = link;
    } else {
      const auto slash = target.rfind('/');
      target = slash == std::string::npos ? link : target.substr(0, slash + 1) + link;
    }
  }
  return target;
}


std::string randomSuffix() {
  thread_local std::mt19937_64 rng{(static_cast<uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}()};
  // getpid() keeps a forked child that inherited the generator's state from repeating the parent.
  return fmt::format("{:012x}", (rng() ^ static_cast<uint64_t>(::getpid())) & 0xffffffffffffULL);
}

Status rewriteInPlace(const std::string& path, const std::string& target, std::string_view bytes,
                      AtomicWriteStep* failedStep) {
  auto failAt = [&](AtomicWriteStep step, Error err) -> Status {
    if (failedStep) *failedStep = step;
    return tl::unexpected(std::move(err));
  };
  const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return failAt(AtomicWriteStep::Create, pathError("open", path, errno));
  if (auto st = writeAll(fd, bytes); !st) {
    ::close(fd);
    return failAt(AtomicWriteStep::Write, Error("write " + path, st.error()));
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return failAt(AtomicWriteStep::Sync, pathError("sync", path, err));
  }
  if (::close(fd) != 0) return failAt(AtomicWriteStep::Write, pathError("close", path, errno));
  return ok();
}

}  // namespace

Status syncDirectoryOf(const std::string& path) {
  const std::string dir = parentDir(path);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return tl::unexpected(pathError("open", dir, errno));
  const int rc = ::fsync(dfd);
  const int err = errno;
  ::close(dfd);
  if (rc != 0 && err != EINVAL) return tl::unexpected(pathError("sync", dir, err));
  return ok();
}

std::string parentDir(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(errnoError(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t modeForNewFile,
                       AtomicWriteStep* failedStep) {
  auto failAt = [&](AtomicWriteStep step, Error err) -> Status {
    if (failedStep) *failedStep = step;
    return tl::unexpected(std::move(err));
  };

  const std::string target = followLinks(path);
  const std::string dir = parentDir(target);

  struct stat existing {};
  const bool haveExisting = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = dir + "/." + baseName(target) + ".tmp-" + randomSuffix();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, modeForNewFile);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const int err = errno;
    // A file the agent may write in a directory it may not write (a configuration file handed to
    // the service user in a root-owned directory) can still be rewritten in place; that loses
    // the crash safety, not the write.
    if ((err == EACCES || err == EPERM) && haveExisting) return rewriteInPlace(path, target, bytes, failedStep);
    return failAt(AtomicWriteStep::Create, pathError("open", path, err));
  }

  auto abandon = [&](AtomicWriteStep step, Error err) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return failAt(step, std::move(err));
  };

  if (haveExisting) {
    // Keep who may read the file: the replacement takes over the old file's owner and mode.
    // Changing the owner needs privileges the agent may not have; the mode alone still holds.
    (void)!::fchown(fd, existing.st_uid, existing.st_gid);
    if (::fchmod(fd, existing.st_mode & 07777) != 0)
      return abandon(AtomicWriteStep::Create, pathError("chmod", path, errno));
  }
  if (auto st = writeAll(fd, bytes); !st) return abandon(AtomicWriteStep::Write, Error("write " + path, st.error()));
  if (::fsync(fd) != 0) return abandon(AtomicWriteStep::Sync, pathError("sync", path, errno));
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon(AtomicWriteStep::Write, pathError("close", path, errno));

  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    return abandon(AtomicWriteStep::Rename, Error("rename " + tmp + " " + target, errnoError(err)));
  }

  // The rename is durable only once the directory entry is on storage. A directory that cannot be
  // opened for reading cannot be synced by us at all; some file systems reject fsync on
  // directories with EINVAL. Neither means the new content is lost.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    const int rc = ::fsync(dfd);
    const int err = errno;
    ::close(dfd);
    if (rc != 0 && err != EINVAL) return failAt(AtomicWriteStep::Sync, pathError("sync", dir, err));
  }
  return ok();
}

void removeAbandonedAtomicWrites(const std::string& path) {
  const std::string target = followLinks(path);
  const std::string prefix = "." + baseName(target) + ".tmp-";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(parentDir(target), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() == prefix.size() + 12 && name.compare(0, prefix.size(), prefix) == 0)
      ::unlink(entry.path().c_str());
  }
}

Status appendFileDurable(const std::string& path, std::string_view bytes, mode_t modeForNewFile) {
  bool created = false;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, modeForNewFile);
    created = fd >= 0;
  }
  if (fd < 0) return tl::unexpected(pathError("open", path, errno));

  struct stat before {};
  const bool sized = ::fstat(fd, &before) == 0;
  Status result = ok();
  ssize_t n = -1;
  do {
    n = ::write(fd, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    result = tl::unexpected(pathError("write", path, errno));
  } else if (static_cast<std::size_t>(n) != bytes.size()) {
    result = fail("write " + path + ": short write");
  }
  if (!result && n > 0 && sized) (void)!::ftruncate(fd, before.st_size);
  if (result && ::fdatasync(fd) != 0) result = tl::unexpected(pathError("sync", path, errno));
  if (::close(fd) != 0 && result) result = tl::unexpected(pathError("close", path, errno));
  // Without its directory entry on storage a new file can vanish at a power cut, content and all.
  if (result && created) return syncDirectoryOf(path);
  return result;
}

Status removeFileDurable(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return ok();
    return tl::unexpected(pathError("remove", path, errno));
  }
  // Until the directory is on storage, a power cut can bring the file back.
  return syncDirectoryOf(path);
}

Result<std::string> readFile(const std::string& path, int* errnoOut) {
  auto failWith = [&](std::string_view op, int err) -> Result<std::string> {
    if (errnoOut) *errnoOut = err;
    return tl::unexpected(pathError(op, path, err));
  };
  if (errnoOut) *errnoOut = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failWith("open", errno);
  std::string content;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    content.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return failWith("read", err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Status makeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return tl::unexpected(pathError("mkdir", path, ENOTDIR));
  }

  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // "a/b/" names the same directory as "a/b"
  std::size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (slash != std::string::npos) {
    while (slash > 0 && path[slash - 1] == '/') --slash;
    if (slash > 0) {
      auto parent = makeDirs(path.substr(0, slash), mode);
      if (!parent) return parent;
    }
  }

  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Another task may have created it meanwhile; a directory is all that was asked for.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
    return tl::unexpected(pathError("mkdir", path, err));
  }
  return ok();
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ensureOwnDirectory(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT || ::mkdir(path.c_str(), mode) != 0) return false;
    (void)::chmod(path.c_str(), mode);  // the mode as asked, whatever the umask
    if (::lstat(path.c_str(), &st) != 0) return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((mode & 077) == 0) return (st.st_mode & 077) == 0 || ::chmod(path.c_str(), 0700) == 0;
  const bool othersWrite = (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != ::getegid());
  return !othersWrite;
}

}  // namespace orvella
