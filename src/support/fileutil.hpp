#pragma once
// File-system helpers with Go-worded errors ("open /x: no such file or directory").
//
// writeFileAtomic is how every file that must survive power loss is written: a crash at any
// instant leaves either the complete old content or the complete new content under the name.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace orvella {

// The step of writeFileAtomic that failed, so callers can word their errors per step.
enum class AtomicWriteStep {
  Create,  // creating the temporary file beside the target
  Write,   // writing the bytes
  Sync,    // flushing the file (or, after the rename, its directory) to storage
  Rename,  // replacing the target with the temporary file
};

// Writes bytes to path through a uniquely named temporary file in the same directory: create
// (O_EXCL, modeForNewFile, subject to the umask), write, fsync, rename over path, fsync the
// directory. An existing target keeps its mode, and its owner where the process may set it; a
// symbolic link at path is followed so the link itself stays. On failure the temporary file is
// removed, the target is untouched (unless only the final directory sync failed), and *failedStep
// (when given) names the step. Only when the directory refuses the temporary file (EACCES or
// EPERM) while the target exists is the target rewritten in place, as a plain write would, without
// the crash safety. Error texts name the target path ("open /etc/orvella/config.json:
// permission denied"); the rename error names both paths like Go's ("rename /a/.x.tmp /a/x: ...").
Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t modeForNewFile,
                       AtomicWriteStep* failedStep = nullptr);

// Appends bytes to path with one write and flushes them to storage (fdatasync) before returning;
// a file it creates (modeForNewFile, subject to the umask) also has its directory entry flushed.
// A write that stops short is cut back off, so the next append starts on a boundary of its own. For
// append-only logs whose every record must survive power loss once this returns.
Status appendFileDurable(const std::string& path, std::string_view bytes, mode_t modeForNewFile);

// Flushes the directory entry of path (a rename or creation in its directory) to storage. Some
// file systems reject fsync on directories with EINVAL; that loses nothing.
Status syncDirectoryOf(const std::string& path);

// Removes path (a missing file is no error) and flushes its directory entry, so the removal
// survives a power cut.
Status removeFileDurable(const std::string& path);

// Removes the temporary files of writeFileAtomic for path that a process killed between their
// creation and their rename left behind. Only while no write of path can be under way.
void removeAbandonedAtomicWrites(const std::string& path);

// The whole content of path. errnoOut (when given) receives the errno of a failure, so callers
// can tell a missing file (ENOENT) from an unreadable one.
Result<std::string> readFile(const std::string& path, int* errnoOut = nullptr);

// True when stat(2) succeeds for path (any file type; symbolic links are followed).
bool fileExists(const std::string& path);

// True when path names a directory (symbolic links are followed).
bool isDirectory(const std::string& path);

// For directories below the world-writable /tmp, where another local user could have put a
// directory or a link of their own first: creates path with exactly mode unless it exists, and
// accepts it only as a real directory (not a link) of this user that no other user can write.
// A mode without group and other bits asks for a private directory: such bits on an existing one
// are removed.
bool ensureOwnDirectory(const std::string& path, mode_t mode);

// Creates path and any missing parents with mode (subject to the umask), like Go's MkdirAll:
// success when path already is a directory, "mkdir /x: not a directory" when it is something else.
Status makeDirs(const std::string& path, mode_t mode = 0755);

// The directory part of path: everything before the last "/" ("/" for a file in the root, "."
// without any "/"). The path is taken as it stands, not cleaned.
std::string parentDir(const std::string& path);
// The part of path after the last "/" (all of it without any "/").
std::string baseName(const std::string& path);

// Writes all of bytes to fd, continuing after short writes and interrupted calls; the error is
// the operating system's text of the failed write ("broken pipe").
Status writeAll(int fd, std::string_view bytes);

}  // namespace orvella
