#include "support/fileutil.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "test_util.hpp"

using namespace orvella;
using namespace orvella::testing;
namespace fs = std::filesystem;

TEST(WriteFileAtomic, CreatesWithModeAndReplacesKeepingExistingMode) {
  TempRoot dir{"fileutil"};
  const mode_t oldMask = ::umask(022);
  ASSERT_TRUE(writeFileAtomic(dir / "key", "secret", 0600));
  ASSERT_TRUE(writeFileAtomic(dir / "data", "one", 0644));
  EXPECT_EQ(modeOf(dir / "key"), 0600u);
  EXPECT_EQ(modeOf(dir / "data"), 0644u);

  // A file an operator made private stays private when its content is replaced.
  ASSERT_EQ(::chmod((dir / "data").c_str(), 0640), 0);
  ASSERT_TRUE(writeFileAtomic(dir / "data", "two, longer than before", 0644));
  EXPECT_EQ(slurp(dir / "data"), "two, longer than before");
  EXPECT_EQ(modeOf(dir / "data"), 0640u);

  ASSERT_TRUE(writeFileAtomic(dir / "data", "", 0644));
  EXPECT_EQ(slurp(dir / "data"), "");
  ::umask(oldMask);
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"data", "key"}));
}

TEST(WriteFileAtomic, FollowsSymbolicLinksSoTheLinkStays) {
  TempRoot dir{"fileutil"};
  fs::create_directory(dir / "real");
  ASSERT_TRUE(writeFileAtomic(dir / "real/config.json", "old", 0644));
  fs::create_symlink("real/config.json", dir / "link.json");
  ASSERT_TRUE(writeFileAtomic(dir / "link.json", "new", 0644));
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
  EXPECT_EQ(slurp(dir / "real/config.json"), "new");

  // A dangling link gets its target created, as a plain write through it would.
  fs::create_symlink("real/absent.json", dir / "dangling.json");
  ASSERT_TRUE(writeFileAtomic(dir / "dangling.json", "made", 0644));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.json"));
  EXPECT_EQ(slurp(dir / "real/absent.json"), "made");
}

TEST(WriteFileAtomic, NamesTheFailedStepAndLeavesNoTemporaryFile) {
  TempRoot dir{"fileutil"};
  AtomicWriteStep step{};

  auto missingDir = writeFileAtomic(dir / "none/config.json", "x", 0644, &step);
  ASSERT_FALSE(missingDir);
  EXPECT_EQ(step, AtomicWriteStep::Create);
  EXPECT_EQ(missingDir.error().text(), "open " + (dir / "none/config.json") + ": no such file or directory");

  // A non-empty directory under the target name cannot be replaced by a file.
  fs::create_directories(dir / "target/inside");
  auto overDir = writeFileAtomic(dir / "target", "x", 0644, &step);
  ASSERT_FALSE(overDir);
  EXPECT_EQ(step, AtomicWriteStep::Rename);
  EXPECT_TRUE(overDir.error().text().starts_with("rename " + dir.path() + "/.target.tmp-")) << overDir.error().text();
  EXPECT_TRUE(overDir.error().text().ends_with(" " + (dir / "target") + ": is a directory")) << overDir.error().text();
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"target"}));
}

TEST(WriteFileAtomic, WriteFailureKeepsOldContent) {
  // A file-size limit makes write(2) fail with EFBIG; in a child, so the limit stays there.
  TempRoot dir{"fileutil"};
  ASSERT_TRUE(writeFileAtomic(dir / "data", "old content", 0644));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      16, 16
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    AtomicWriteStep step{};
    auto r = writeFileAtomic(dir / "data", std::string(100, 'x'), 0644, &step);
    const bool asExpected =
        !r && step == AtomicWriteStep::Write && r.error().text() == "write " + (dir / "data") + ": file too large";
    ::_exit(asExpected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(slurp(dir / "data"), "old content");
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"data"}));
}

TEST(ReadFile, ContentAndGoWordedErrors) {
  TempRoot dir{"fileutil"};
  std::string big(100000, 'a');
  big[54321] = '\0';
  ASSERT_TRUE(writeFileAtomic(dir / "f", big, 0644));
  int err = -1;
  auto content = readFile(dir / "f", &err);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, big);
  EXPECT_EQ(err, 0);

  auto missing = readFile(dir / "missing", &err);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + (dir / "missing") + ": no such file or directory");
  EXPECT_EQ(err, ENOENT);

  auto directory = readFile(dir.path(), &err);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text(), "read " + dir.path() + ": is a directory");
  EXPECT_EQ(err, EISDIR);

  EXPECT_TRUE(fileExists(dir / "f"));
  EXPECT_TRUE(fileExists(dir.path()));
  EXPECT_FALSE(fileExists(dir / "missing"));
}

TEST(MakeDirs, CreatesParentsAcceptsExistingRejectsFiles) {
  TempRoot dir{"fileutil"};
  const mode_t oldMask = ::umask(022);
  ASSERT_TRUE(makeDirs(dir / "a/b//c/", 0755));
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  EXPECT_EQ(modeOf(dir / "a/b"), 0755u);
  EXPECT_TRUE(makeDirs(dir / "a/b/c"));
  ::umask(oldMask);

  ASSERT_TRUE(writeFileAtomic(dir / "file", "x", 0644));
  auto onFile = makeDirs(dir / "file");
  ASSERT_FALSE(onFile);
  EXPECT_EQ(onFile.error().text(), "mkdir " + (dir / "file") + ": not a directory");
  auto below = makeDirs(dir / "file/sub");
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().text(), "mkdir " + (dir / "file") + ": not a directory");
}

TEST(WriteFileAtomic, RewritesInPlaceWhenOnlyTheFileIsWritable) {
  // The service user may own its configuration file inside a directory that only root may write.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the file to another user";
  TempRoot dir{"fileutil"};
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_TRUE(writeFileAtomic(dir / "owned", "old", 0644));
  ASSERT_EQ(::chown((dir / "owned").c_str(), 65534, 65534), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    AtomicWriteStep step{};
    const bool replaced = static_cast<bool>(writeFileAtomic(dir / "owned", "new content", 0644));
    auto refused = writeFileAtomic(dir / "absent", "x", 0644, &step);
    const bool refusedAsExpected = !refused && step == AtomicWriteStep::Create &&
                                   refused.error().text() == "open " + (dir / "absent") + ": permission denied";
    ::_exit(replaced && refusedAsExpected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(slurp(dir / "owned"), "new content");
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"owned"}));
}

TEST(EnsureOwnDirectory, TakesOnlyThisUsersDirectoriesThatOthersCannotWrite) {
  TempRoot dir{"fileutil"};
  const std::string target = dir / "d";
  struct Case {
    const char* what;
    std::function<void()> prepare;  // builds what is found at target
    mode_t mode;                    // asked for
    bool accepted;
    mode_t after;  // mode of target afterwards (0: not checked)
  };
  const Case cases[] = {
      {"missing: created with exactly the mode", [] {}, 0755, true, 0755},
      {"missing, private", [] {}, 0700, true, 0700},
      {"existing, group-readable", [&] { fs::create_directory(target), ::chmod(target.c_str(), 0750); }, 0755, true,
       0750},
      {"writable by everybody", [&] { fs::create_directory(target), ::chmod(target.c_str(), 0777); }, 0755, false, 0},
      {"private asked: other bits removed", [&] { fs::create_directory(target), ::chmod(target.c_str(), 0777); }, 0700,
       true, 0700},
      {"a link to a directory",
       [&] { fs::create_directory(dir / "real"), fs::create_directory_symlink(dir / "real", target); }, 0755, false, 0},
      {"a file", [&] { std::ofstream(target) << "x"; }, 0755, false, 0},
  };
  for (const auto& c : cases) {
    fs::remove_all(target);
    fs::remove_all(dir / "real");
    c.prepare();
    EXPECT_EQ(ensureOwnDirectory(target, c.mode), c.accepted) << c.what;
    if (c.after) {
      EXPECT_EQ(modeOf(target), c.after) << c.what;
    }
  }
  // A directory of another user is never taken (only root can hand one over here).
  if (::geteuid() == 0) {
    fs::remove_all(target);
    fs::create_directory(target);
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(ensureOwnDirectory(target, 0755));
  }
}

TEST(PathParts, ParentDirAndBaseName) {
  const struct {
    const char* path;
    const char* parent;
    const char* base;
  } cases[] = {
      {"/etc/orvella/config.json", "/etc/orvella", "config.json"},
      {"/config.json", "/", "config.json"},
      {"config.json", ".", "config.json"},
      {"./playlist.hash", ".", "playlist.hash"},
      {"/a/b/", "/a/b", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parentDir(c.path), c.parent) << c.path;
    EXPECT_EQ(baseName(c.path), c.base) << c.path;
  }
}

TEST(WriteAll, WritesEverythingAndNamesTheFailure) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string big(200000, 'w');  // more than a pipe holds: the writes continue as it drains
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(writeAll(fds[1], big));
  ::close(fds[1]);
  reader.join();
  EXPECT_EQ(got, big);
  ::close(fds[0]);

  auto st = writeAll(-1, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "bad file descriptor");
}
