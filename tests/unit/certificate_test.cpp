#include "certificate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "support/log.hpp"
#include "support/process.hpp"
#include "test_util.hpp"

using namespace orvella;
using namespace orvella::testing;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(CertsDirForGateway, MapsAddressesToDirectories) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "default"},
      {"   \t", "default"},
      {"10.0.0.5:3000", "10.0.0.5_3000"},
      {"gw-1:443", "gw-1"},
      {"gw-1", "gw-1"},
      {"  gw-1  ", "gw-1"},
      {"gw-1/devices", "gw-1"},
      {"gw-1:80", "gw-1_80"},
      {"gw-1:", "gw-1"},
      {"a:b:c", "a_b_c"},
      {"[fd00::1]:8443", "fd00__1_8443"},
      {"[fd00::1]", "fd00__1"},
      {"[fd00::1]:443", "fd00__1"},
      {"[fd00::1", "fd00__1"},
      {":8443", "default_8443"},
      {"wss://gw-1:8443/devices", "gw-1_8443"},
      {"wss://gw-1:443/devices", "gw-1"},
      {"wss://gw-1/devices", "gw-1"},
      {"https://user:pw@gw-1:8443/x?y=1", "gw-1_8443"},
      {"wss://[fd00::1]:8443", "fd00__1_8443"},
      {"wss://[fd00::1]", "fd00__1"},
      {"wss://gw%2D1", "gw-1"},
      {"wss://:8443", "_8443_8443"},  // no host name: the whole authority stands in
      {"wss://", "default"},
      {"wss://gw 1:8443", "default"},  // contains "://" but is no URL
      {"://gw-1", "default"},
      {"wss://gw-1:port", "default"},
      {"wss://gw-1:8443x/devices", "default"},
      {"Gw.Über:8443", "Gw._ber_8443"},  // one "_" per character, however many bytes
      {"gw\xff:1", "gw__1"},
      {"gw\xF0\x9F\x98\x80", "gw_"},     // four bytes, one character
      {"gw\xE0\x80\x80", "gw___"},       // overlong form: each byte on its own
      {"gw\xED\xA0\x80", "gw___"},       // surrogate half
      {"gw\xF4\x90\x80\x80", "gw____"},  // above U+10FFFF
      {"..", "default"},                 // would name the parent of the store
      {".", "default"},
      {"../etc", "default"},
      {"..:8443", ".._8443"},
  };
  for (auto [address, name] : cases)
    EXPECT_EQ(certsDirForGateway(address, "/etc/orvella/certs"), "/etc/orvella/certs/" + std::string(name)) << address;
}

TEST(EnsureCertPathsInGatewaySubdir, RepointsOnlyFlatPaths) {
  const Paths paths;  // the real layout; nothing on disk is touched
  const std::string flat = "/etc/orvella/certs", gw = "/etc/orvella/certs/gw-2";
  struct Case {
    std::string gateway, cert, key, ca;
    bool repointed;
  };
  const Case cases[] = {
      {"gw-2", flat + "/device.crt", "/opt/k.key", "/opt/ca.pem", true},
      {"gw-2", "/opt/c.pem", "/opt/k.key", flat + "/ca.crt", true},
      {"gw-2", flat + "//device.crt", "/opt/k", "/opt/c", true},
      {"gw-2", flat + "/sub/../other.crt", "/opt/k", "/opt/c", true},
      {"gw-2", flat + "/gw-1/device.crt", flat + "/gw-1/device.key", flat + "/gw-1/ca.crt", false},
      {"gw-2", "/opt/c", "/opt/k", "/opt/ca", false},
      {"gw-2", "", "", "", false},
      {"", flat + "/device.crt", flat + "/device.key", flat + "/ca.crt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert + " " + c.key + " " + c.ca);
    Config cfg;
    cfg.GatewayURL = c.gateway;
    cfg.CertFile = c.cert;
    cfg.KeyFile = c.key;
    cfg.CAFile = c.ca;
    ensureCertPathsInGatewaySubdir(cfg, paths);
    if (c.repointed) {
      EXPECT_EQ(cfg.CertFile, gw + "/device.crt");
      EXPECT_EQ(cfg.KeyFile, gw + "/device.key");
      EXPECT_EQ(cfg.CAFile, gw + "/ca.crt");
    } else {
      EXPECT_EQ(cfg.CertFile, c.cert);
      EXPECT_EQ(cfg.KeyFile, c.key);
      EXPECT_EQ(cfg.CAFile, c.ca);
    }
  }
}

class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths = Paths::under(root.path());
    cfg.GatewayURL = "wss://gw-1:8443";
    cfg.CertFile = flat("device.crt");
    cfg.KeyFile = flat("device.key");
    cfg.CAFile = flat("ca.crt");
  }
  std::string flat(const char* name) const { return paths.certsBaseDir + "/" + name; }
  std::string gw(const char* name) const { return paths.certsBaseDir + "/gw-1_8443/" + name; }
  void putFlatSet() {
    put(flat("device.crt"), "CERT");
    put(flat("device.key"), "KEY");
    put(flat("ca.crt"), "CA");
  }

  TempRoot root;
  Paths paths;
  Config cfg;
};

TEST_F(MigrationTest, MovesACompleteFlatSet) {
  LogCapture log(root / "log");
  putFlatSet();
  put(gw("device.crt"), "an older certificate of this gateway");
  const mode_t oldMask = ::umask(022);
  auto moved = migrateFlatCertsToGatewaySubdir(cfg, paths);
  ::umask(oldMask);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);
  EXPECT_EQ(cfg.CertFile, gw("device.crt"));
  EXPECT_EQ(cfg.KeyFile, gw("device.key"));
  EXPECT_EQ(cfg.CAFile, gw("ca.crt"));
  EXPECT_EQ(slurp(gw("device.crt")), "CERT");
  EXPECT_EQ(slurp(gw("device.key")), "KEY");
  EXPECT_EQ(slurp(gw("ca.crt")), "CA");
  EXPECT_EQ(modeOf(gw("device.key")), 0600u);
  EXPECT_EQ(modeOf(gw("ca.crt")), 0644u);
  EXPECT_EQ(modeOf(paths.certsBaseDir + "/gw-1_8443"), 0755u);
  for (const char* name : {"device.crt", "device.key", "ca.crt"}) EXPECT_FALSE(fs::exists(flat(name))) << name;
  EXPECT_TRUE(fs::is_directory(paths.certsBaseDir));
  EXPECT_EQ(log.text().substr(20),
            "Zertifikate von " + paths.certsBaseDir + " nach " + paths.certsBaseDir + "/gw-1_8443 migriert\n");

  // Nothing flat is left: a second run does nothing.
  auto again = migrateFlatCertsToGatewaySubdir(cfg, paths);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(MigrationTest, IncompleteSetOrNoGatewayMovesNothing) {
  put(flat("device.crt"), "CERT");
  put(flat("device.key"), "KEY");
  const Config before = cfg;
  auto moved = migrateFlatCertsToGatewaySubdir(cfg, paths);
  ASSERT_TRUE(moved);
  EXPECT_FALSE(*moved);
  EXPECT_EQ(cfg.CertFile, before.CertFile);
  EXPECT_TRUE(fs::exists(flat("device.crt")));
  EXPECT_TRUE(fs::exists(flat("device.key")));
  EXPECT_FALSE(fs::exists(paths.certsBaseDir + "/gw-1_8443"));

  put(flat("ca.crt"), "CA");
  cfg.GatewayURL = "";
  moved = migrateFlatCertsToGatewaySubdir(cfg, paths);
  ASSERT_TRUE(moved);
  EXPECT_FALSE(*moved);
  EXPECT_TRUE(fs::exists(flat("ca.crt")));
}

TEST_F(MigrationTest, FailureLeavesFlatFilesAndPaths) {
  putFlatSet();
  const Config before = cfg;

  put(paths.certsBaseDir + "/gw-1_8443", "a file where the directory belongs");
  auto blocked = migrateFlatCertsToGatewaySubdir(cfg, paths);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), "mkdir " + paths.certsBaseDir + "/gw-1_8443: not a directory");
  fs::remove(paths.certsBaseDir + "/gw-1_8443");

  // The key can be examined but not read: the certificate copy stays, nothing else changes.
  fs::remove(flat("device.key"));
  fs::create_directory(flat("device.key"));
  auto unreadable = migrateFlatCertsToGatewaySubdir(cfg, paths);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(), "read " + flat("device.key") + ": is a directory");
  EXPECT_EQ(slurp(gw("device.crt")), "CERT");
  EXPECT_FALSE(fs::exists(gw("device.key")));
  EXPECT_EQ(cfg.CertFile, before.CertFile);
  EXPECT_EQ(cfg.KeyFile, before.KeyFile);
  EXPECT_EQ(cfg.CAFile, before.CAFile);
  EXPECT_TRUE(fs::exists(flat("device.crt")));
  EXPECT_TRUE(fs::exists(flat("ca.crt")));
}

// Identities made by the real openssl, once for all tests below.
class KeyMatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempRoot();
    const std::string d = dir->path();
    auto make = [&](const std::string& name, const std::string& keyArgs) {
      const std::string cmd = "openssl req -x509 " + keyArgs + " -nodes -keyout " + d + "/" + name + ".key -out " + d +
                              "/" + name + ".crt -days 1 -subj /CN=" + name + " >/dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    };
    make("a", "-newkey rsa:2048");
    make("b", "-newkey rsa:2048");
    make("ec", "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1");
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static std::string file(const std::string& name) { return dir->path() + "/" + name; }
  static Config identity(const std::string& cert, const std::string& key, const std::string& ca) {
    Config cfg;
    cfg.CertFile = file(cert);
    cfg.KeyFile = file(key);
    cfg.CAFile = file(ca);
    return cfg;
  }
  static TempRoot* dir;
};
TempRoot* KeyMatchTest::dir = nullptr;

TEST_F(KeyMatchTest, PresenceAndMatch) {
  put(file("tpm.ref"), "TPM_KEY_HANDLE=0x81000000\n");
  put(file("tpm-empty.ref"), "TPM_KEY_HANDLE=");
  put(file("garbage.key"), "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
  put(file("garbage.crt"), "not a certificate");
  fs::create_directories(file("dir.key"));

  struct Case {
    const char *cert, *key, *ca;
    bool has, match, mismatchLogged;
  };
  const Case cases[] = {
      {"a.crt", "a.key", "b.crt", true, true, false},
      {"b.crt", "b.key", "a.crt", true, true, false},
      {"a.crt", "a.key", "missing-ca.crt", false, true, false},
      {"missing.crt", "a.key", "a.crt", false, false, false},
      {"a.crt", "missing.key", "a.crt", false, false, false},
      {"a.crt", "b.key", "a.crt", false, false, true},    // the key of another certificate
      {"ec.crt", "ec.key", "a.crt", false, false, true},  // not an RSA key
      {"a.crt", "garbage.key", "a.crt", false, false, true},
      {"garbage.crt", "a.key", "a.crt", false, false, true},
      {"a.crt", "dir.key", "a.crt", false, false, true},  // present but unreadable
      {"garbage.crt", "tpm.ref", "a.crt", true, true, false},
      {"a.crt", "tpm-empty.ref", "a.crt", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " " + c.key + " " + c.ca);
    const Config cfg = identity(c.cert, c.key, c.ca);
    EXPECT_EQ(validateKeyCertificatePair(cfg), c.match);
    LogCapture log(*dir / "log");
    EXPECT_EQ(hasCertificates(cfg), c.has);
    const std::string mismatch =
        "⚠️  Key und Zertifikat passen nicht zusammen - Zertifikate werden als ungültig betrachtet\n";
    if (c.mismatchLogged) {
      EXPECT_EQ(log.text().substr(20), mismatch);
    } else {
      EXPECT_EQ(log.text(), "");
    }
  }

  Config none;
  EXPECT_FALSE(hasCertificates(none));
}

// ---------------------------------------------------------------------------------------------
// Validity and the renewal schedule.

namespace {
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
const WallTime kT0 = std::chrono::system_clock::from_time_t(1800000000);
}  // namespace

TEST(RenewalSchedule, RenewsInTheFirstHalfOfTheLastThird) {
  struct Case {
    const char* name;
    std::chrono::system_clock::duration life;
  } cases[] = {{"a year", hours(24 * 365)}, {"90 days", hours(24 * 90)}, {"three minutes", minutes(3)}};
  for (const auto& c : cases) {
    const CertificateValidity v{kT0, kT0 + c.life};
    EXPECT_EQ(renewalPoint(v, 0.0), kT0 + c.life * 2 / 3) << c.name;
    EXPECT_EQ(renewalPoint(v, 1.0), kT0 + c.life * 5 / 6) << c.name;
    const WallTime mid = renewalPoint(v, 0.5);
    EXPECT_GT(mid, renewalPoint(v, 0.0)) << c.name;
    EXPECT_LT(mid, renewalPoint(v, 1.0)) << c.name;
  }
  // Certificates of three minutes are scheduled to the millisecond, not the second.
  const CertificateValidity shortLived{kT0, kT0 + minutes(3)};
  EXPECT_EQ(renewalPoint(shortLived, 0.001) - renewalPoint(shortLived, 0.0), milliseconds(30));
}

TEST(RenewalSchedule, RetryDelayScalesWithWhatRemainsWithinBounds) {
  const CertificateValidity year{kT0, kT0 + hours(24 * 365)};
  struct Case {
    const char* name;
    WallTime now;
    milliseconds low, high;  // over the whole jitter range
  } cases[] = {
      {"months left: at most 6 h", kT0 + hours(24 * 200), hours(6), hours(6)},
      {"an hour left: a twentieth, jittered", year.notAfter - hours(1), seconds(135), seconds(225)},
      {"ten minutes left: at least 30 s", year.notAfter - minutes(10), seconds(30), seconds(37) + milliseconds(500)},
      {"ended: 30 s", year.notAfter + hours(1), seconds(30), seconds(30)},
  };
  for (const auto& c : cases) {
    for (double jitter : {0.0, 0.5, 0.999}) {
      const auto d = renewalRetryDelay(year, c.now, jitter);
      EXPECT_GE(d, c.low) << c.name << " jitter " << jitter;
      EXPECT_LE(d, c.high) << c.name << " jitter " << jitter;
    }
  }
  EXPECT_LT(renewalRetryDelay(year, year.notAfter - hours(1), 0.0),
            renewalRetryDelay(year, year.notAfter - hours(1), 0.999));
}

TEST(RenewalSchedule, ClockBehindTheStartOrTheBuildIsNotTrusted) {
  const CertificateValidity v{kT0, kT0 + hours(24)};
  const WallTime build = kT0 - hours(24 * 30);
  EXPECT_TRUE(clockPlausible(v, kT0 + hours(1), build));
  EXPECT_TRUE(clockPlausible(v, kT0 + hours(48), build));  // ended, but the clock is fine
  EXPECT_FALSE(clockPlausible(v, kT0 - seconds(1), build));
  EXPECT_FALSE(clockPlausible(v, kT0 + hours(1), kT0 + hours(2)));  // behind the build
  EXPECT_FALSE(clockPlausible(v, std::chrono::system_clock::from_time_t(0), build));
  EXPECT_LE(agentBuildTime(), std::chrono::system_clock::now());
  EXPECT_GT(agentBuildTime(), std::chrono::system_clock::from_time_t(1767225600));  // 2026-01-01
}

// ---------------------------------------------------------------------------------------------
// The certificate pair store.

class PairStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.CertFile = root_ + "/device.crt";
    cfg_.KeyFile = root_ + "/device.key";
    cfg_.CAFile = root_ + "/ca.crt";
    put(cfg_.CertFile, "cert A\n");
    put(cfg_.CAFile, "ca A\n");
    put(cfg_.KeyFile, "key\n");
  }
  std::pair<std::string, std::string> pair() const { return {slurp(cfg_.CertFile), slurp(cfg_.CAFile)}; }
  static std::string record(std::string_view cert, std::string_view ca);

  TempRoot tempRoot_{"orvella-pair-test"};
  std::string root_ = tempRoot_.path();
  Config cfg_;
};

std::string PairStoreTest::record(std::string_view cert, std::string_view ca) {
  // The record names both contents by SHA-256, as the store writes it.
  auto sha = [](std::string_view text) {
    const std::string path = "/tmp/orvella-pair-sha";
    put(path, text);
    ProcessOptions opts;
    opts.argv = {"sha256sum", path};
    opts.output = ProcessOptions::Output::Separate;
    auto out = runProcess(opts, Context::background()).out;
    ::unlink(path.c_str());
    return out.substr(0, 64);
  };
  return "cert " + sha(cert) + "\nca " + sha(ca) + "\n";
}

TEST_F(PairStoreTest, StoresBothAndLeavesNothingBehind) {
  ASSERT_TRUE(storeCertificatePair(cfg_, "cert B\n", "ca B\n"));
  EXPECT_EQ(pair(), std::make_pair(std::string("cert B\n"), std::string("ca B\n")));
  EXPECT_EQ(slurp(cfg_.KeyFile), "key\n");
  EXPECT_THAT(namesIn(root_), ::testing::UnorderedElementsAre("device.crt", "ca.crt", "device.key"));
  auto r = recoverCertificatePair(cfg_);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

// The states a kill can leave between the steps, and what recovery makes of them.
TEST_F(PairStoreTest, RecoveryCompletesACommittedPairAndDropsAnUncommittedOne) {
  const std::string rec = record("cert B\n", "ca B\n");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name below root, content
    std::pair<std::string, std::string> want;
  } cases[] = {
      {"staged, no record", {{"device.crt.next", "cert B\n"}, {"ca.crt.next", "ca B\n"}}, {"cert A\n", "ca A\n"}},
      {"one staged, no record", {{"device.crt.next", "cert B\n"}}, {"cert A\n", "ca A\n"}},
      {"record, both staged",
       {{"device.crt.next", "cert B\n"}, {"ca.crt.next", "ca B\n"}, {"device.crt.commit", rec}},
       {"cert B\n", "ca B\n"}},
      {"record, CA already in place", {{"device.crt.next", "cert B\n"}, {"ca.crt", "ca B\n"}, {"device.crt.commit", rec}},
       {"cert B\n", "ca B\n"}},
      {"record, both in place", {{"device.crt", "cert B\n"}, {"ca.crt", "ca B\n"}, {"device.crt.commit", rec}},
       {"cert B\n", "ca B\n"}},
      {"damaged record", {{"device.crt.next", "cert B\n"}, {"ca.crt.next", "ca B\n"}, {"device.crt.commit", "cert 12"}},
       {"cert A\n", "ca A\n"}},
  };
  for (const auto& c : cases) {
    SetUp();
    for (const auto& [name, content] : c.files) put(root_ + "/" + name, content);
    auto r = recoverCertificatePair(cfg_);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_TRUE(*r) << c.name;
    EXPECT_EQ(pair(), c.want) << c.name;
    EXPECT_THAT(namesIn(root_), ::testing::UnorderedElementsAre("device.crt", "ca.crt", "device.key")) << c.name;
  }
}

// kill -9 at random instants of replacements between two pairs: after recovery the files are
// always one whole pair, never a mix and never missing.
TEST_F(PairStoreTest, KillAtAnyInstantLeavesTheOldOrTheNewPair) {
  const std::pair<std::string, std::string> pairs[] = {{"cert A\n", "ca A\n"}, {"cert B\n", "ca B\n"}};
  std::mt19937 rng(27);
  int interrupted = 0;
  for (int i = 0; i < 150; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int n = 0;; ++n) {
        const auto& next = pairs[(n + 1) % 2];
        if (!storeCertificatePair(cfg_, next.first, next.second)) ::_exit(1);
        if (pair() != next) ::_exit(2);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(50, 3000)(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;
    auto r = recoverCertificatePair(cfg_);
    ASSERT_TRUE(r) << r.error().text();
    if (*r) ++interrupted;
    const auto got = pair();
    EXPECT_TRUE(got == pairs[0] || got == pairs[1]) << "kill " << i << ": " << got.first << " / " << got.second;
    EXPECT_EQ(slurp(cfg_.KeyFile), "key\n");
  }
  // Most kills land inside a replacement (its fsyncs take most of the time).
  EXPECT_GT(interrupted, 0);
}
