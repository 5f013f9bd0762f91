#include "config.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "support/fileutil.hpp"
#include "support/log.hpp"
#include "test_util.hpp"

using namespace orvella;
using namespace orvella::testing;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A device laid out below a temporary root: every fixed path moved there, a board serial in
// cpuinfo, and the agent's log captured in a file.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(paths.etcDir);
    fs::create_directories(fs::path(paths.localConfigFile).parent_path());
    put(paths.cpuinfoFile, "processor\t: 0\nSerial\t\t: 10000000ABCDEF12\n");
  }
  std::string log() const { return logCapture.text(); }
  std::string gwDir(const std::string& name) const { return paths.certsBaseDir + "/" + name; }

  // parseFlags with standard error captured.
  ParseFlagsResult parse(const std::vector<std::string>& args, std::string* err = nullptr) {
    ::testing::internal::CaptureStderr();
    ParseFlagsResult r = parseFlags(args, paths);
    std::string text = ::testing::internal::GetCapturedStderr();
    if (err) *err = text;
    return r;
  }

  TempRoot tempRoot{"config"};
  std::string root = tempRoot.path();
  Paths paths = Paths::under(root);
  LogCapture logCapture{root + "/agent.log"};
};

}  // namespace

TEST(FindExplicitConfigFile, OnlySingleDashFormsNameAFile) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, ""},
      {{"-config", "/a.json"}, "/a.json"},
      {{"-config=/b.json"}, "/b.json"},
      {{"-config="}, ""},
      {{"-config"}, ""},
      {{"--config", "/c.json"}, ""},
      {{"--config=/c.json"}, ""},
      {{"-gateway-url", "gw", "-config", "/d.json", "-config=/e.json"}, "/d.json"},
      {{"-config=/e.json", "-config", "/d.json"}, "/e.json"},
      {{"stop", "-config", "/f.json"}, "/f.json"},  // the scan looks at every argument
      {{"-config", "-x"}, "-x"},
  };
  for (const auto& [args, want] : cases)
    EXPECT_EQ(findExplicitConfigFile(args), want) << ::testing::PrintToString(args);
}

TEST_F(ConfigTest, DefaultsWithoutFileOrOptions) {
  auto r = parse({});
  ASSERT_FALSE(r.exitStatus);
  const std::string dir = gwDir("gateway.orvella.io");
  EXPECT_EQ(r.config.GatewayURL, "gateway.orvella.io");
  EXPECT_EQ(r.config.CertFile, dir + "/device.crt");
  EXPECT_EQ(r.config.KeyFile, dir + "/device.key");
  EXPECT_EQ(r.config.CAFile, dir + "/ca.crt");
  EXPECT_EQ(r.config.SoftwareVersion, "1.0.46");
  EXPECT_EQ(r.config.TPM, std::optional<bool>(true));
  EXPECT_EQ(r.config.DisplayName, "");
  EXPECT_EQ(r.config.TPMOwnerAuth, "plisk");
  EXPECT_FALSE(r.config.InsecureLocalGateway);
  EXPECT_EQ(r.config.DeviceID, "pi-10000000abcdef12");
  EXPECT_EQ(r.explicitFile, "");
  EXPECT_THAT(log(), HasSubstr("Using Raspberry Pi serial number as deviceId: pi-10000000abcdef12\n"));
  EXPECT_THAT(log(), Not(HasSubstr("config")));
}

TEST_F(ConfigTest, OptionRules) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> exit;
    std::string stderrStart;  // the first line written to standard error, "" for none
    std::string gateway = "gateway.orvella.io";
    std::string displayName = "";
    std::string version = "1.0.46";
  };
  const Case cases[] = {
      {{"-gateway-url", "gw-2:8443", "-display-name=Lobby"}, {}, "", "gw-2:8443", "Lobby"},
      {{"--gateway-url=gw-3", "--version", "2.0"}, {}, "", "gw-3", "", "2.0"},
      {{"-display-name", "A", "rest", "-display-name", "B"}, {}, "", "gateway.orvella.io", "A"},
      {{"--", "-display-name", "B"}, {}, ""},
      {{"-", "-display-name", "B"}, {}, ""},
      {{"-display-name", "-x"}, {}, "", "gateway.orvella.io", "-x"},
      {{"-display-name="}, {}, ""},
      {{"--config", "/nowhere.json"}, {}, ""},
      {{"-config"}, 2, "flag needs an argument: -config"},
      {{"-display-name", "A", "-gateway-url"}, 2, "flag needs an argument: -gateway-url"},
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"--nope=1"}, 2, "flag provided but not defined: -nope"},
      {{"-v"}, 2, "flag provided but not defined: -v"},  // the version query is main's, before parsing
      {{"---x"}, 2, "bad flag syntax: ---x"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
      {{"-h"}, 0, "Usage of orvella-agent:"},
      {{"-help"}, 0, "Usage of orvella-agent:"},
      {{"--help=yes"}, 0, "Usage of orvella-agent:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::string err;
    auto r = parse(c.args, &err);
    EXPECT_EQ(r.exitStatus, c.exit);
    EXPECT_EQ(err.substr(0, err.find('\n')), c.stderrStart);
    if (c.exit && *c.exit == 2) {
      EXPECT_THAT(err, HasSubstr("\nUsage of orvella-agent:\n  -ca string\n"));
    }
    if (c.exit) continue;
    EXPECT_EQ(r.config.GatewayURL, c.gateway);
    EXPECT_EQ(r.config.DisplayName, c.displayName);
    EXPECT_EQ(r.config.SoftwareVersion, c.version);
  }
  // The two-dash "config" form is accepted but reads nothing from its path.
  EXPECT_THAT(log(), Not(HasSubstr("nowhere")));
}

TEST_F(ConfigTest, HelpSummaryShowsOptionsSortedWithCurrentDefaults) {
  put(paths.agentConfigFile, R"({"gatewayUrl": "gw \"q\":8443", "displayName": ""})");
  std::string err;
  auto r = parse({"-gateway-url", "ignored", "-h"}, &err);
  EXPECT_EQ(r.exitStatus, std::optional<int>(0));
  const std::string dir = gwDir("gw__q__8443");
  EXPECT_EQ(err,
            "Usage of orvella-agent:\n"
            "  -ca string\n    \tCA certificate file (default \"" +
                dir +
                "/ca.crt\")\n"
                "  -cert string\n    \tClient certificate file (default \"" +
                dir +
                "/device.crt\")\n"
                "  -config string\n    \tPath to config file (JSON)\n"
                "  -display-name string\n    \tDisplay name for device\n"
                "  -gateway-url string\n    \tGateway WebSocket URL (default \"gw \\\"q\\\":8443\")\n"
                "  -key string\n    \tClient key file (default \"" +
                dir +
                "/device.key\")\n"
                "  -version string\n    \tSoftware version (default \"1.0.46\")\n");
}

TEST_F(ConfigTest, SummaryNamesTheProgramAsStarted) {
  for (const char* arg : {"-h", "-nope"}) {
    ::testing::internal::CaptureStderr();
    parseFlags({arg}, paths, "/usr/local/bin/orvella-agent");
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Usage of /usr/local/bin/orvella-agent:\n  -ca"))
        << arg;
  }
}

TEST_F(ConfigTest, PrecedenceOptionsOverFileOverDefaults) {
  put(paths.agentConfigFile, R"({"gatewayUrl": "file-gw", "displayName": "F", "softwareVersion": "9", "tpm": false,
                                 "display": 3, "wdBlackScreen": 20})");
  auto r = parse({"-display-name", "O", "-gateway-url", "option-gw:9000"});
  ASSERT_FALSE(r.exitStatus);
  EXPECT_EQ(r.config.DisplayName, "O");
  EXPECT_EQ(r.config.GatewayURL, "option-gw:9000");
  EXPECT_EQ(r.config.SoftwareVersion, "9");
  EXPECT_EQ(r.config.TPM, std::optional<bool>(false));
  EXPECT_EQ(r.config.WdBlackScreen, 20);
  // Default certificate paths were formed from the address known before the options.
  EXPECT_EQ(r.config.CertFile, gwDir("file-gw") + "/device.crt");
  // The file's "display" never wins over the orientation file (absent here: 0).
  EXPECT_EQ(r.config.Display, 0);
  put(paths.orientationFile, "2\n");
  EXPECT_EQ(parse({}).config.Display, 2);
}

TEST_F(ConfigTest, StartupReadsTheFileThatWritesGoTo) {
  struct Case {
    bool agent, etc, local, explicitArg;
    std::string want;  // which file start-up reads and saves write: agent, etc, local, explicit, none
  };
  const Case cases[] = {
      {false, false, false, false, "none"},    {false, false, true, false, "local"},
      {false, true, false, false, "etc"},      {false, true, true, false, "etc"},
      {true, false, false, false, "agent"},    {true, true, false, false, "agent"},
      {true, true, true, false, "agent"},      {true, true, true, true, "explicit"},
      {false, false, false, true, "explicit"},
  };
  const std::string explicitPath = root + "/elsewhere/mine.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    for (const std::string& p : {paths.agentConfigFile, paths.etcConfigFile, paths.localConfigFile, explicitPath})
      fs::remove(p);
    fs::create_directories(root + "/elsewhere");
    if (c.agent) put(paths.agentConfigFile, R"({"displayName": "agent"})");
    if (c.etc) put(paths.etcConfigFile, R"({"displayName": "etc"})");
    if (c.local) put(paths.localConfigFile, R"({"displayName": "local"})");
    const std::vector<std::string> args =
        c.explicitArg ? std::vector<std::string>{"-config=" + explicitPath} : std::vector<std::string>{};
    const std::string explicitFile = findExplicitConfigFile(args);

    const std::string wantPath = c.want == "agent"      ? paths.agentConfigFile
                                 : c.want == "etc"      ? paths.etcConfigFile
                                 : c.want == "local"    ? paths.localConfigFile
                                 : c.want == "explicit" ? explicitPath
                                                        : paths.etcConfigFile;
    EXPECT_EQ(getConfigPath(explicitFile, paths), wantPath);
    auto first = parse(args);
    EXPECT_EQ(first.config.DisplayName, c.want == "none" || c.want == "explicit" ? "" : c.want);

    // A save goes where start-up looked, so the next start sees the change.
    Config changed = first.config;
    changed.DisplayName = "saved";
    ASSERT_TRUE(saveConfigFile(getConfigPath(explicitFile, paths), changed));
    EXPECT_EQ(parse(args).config.DisplayName, "saved");
  }
}

TEST_F(ConfigTest, WrittenFormatIsExact) {
  Config full;
  full.DeviceID = "pi-1";
  full.GatewayURL = "gw-1:8443";
  full.CertFile = "/c/device.crt";
  full.KeyFile = "/c/device.key";
  full.CAFile = "/c/ca.crt";
  full.DisplayName = "Lobby <1> & \"2\"";
  full.SoftwareVersion = "1.0.46";
  full.TPM = false;
  full.Display = 3;
  full.DisplayOutput = 2;
  full.TestMode = true;
  full.Debug = true;
  full.WdBlackScreen = 30;
  full.TPMOwnerAuth = "s3cret";
  full.InsecureLocalGateway = true;
  EXPECT_EQ(configFileJSON(full),
            "{\n"
            "  \"caFile\": \"/c/ca.crt\",\n"
            "  \"certFile\": \"/c/device.crt\",\n"
            "  \"debug\": true,\n"
            "  \"displayName\": \"Lobby \\u003c1\\u003e \\u0026 \\\"2\\\"\",\n"
            "  \"displayOutput\": 2,\n"
            "  \"gatewayUrl\": \"gw-1:8443\",\n"
            "  \"insecureLocalGateway\": true,\n"
            "  \"keyFile\": \"/c/device.key\",\n"
            "  \"softwareVersion\": \"1.0.46\",\n"
            "  \"testMode\": true,\n"
            "  \"tpm\": false,\n"
            "  \"tpmOwnerAuth\": \"s3cret\",\n"
            "  \"wdBlackScreen\": 30\n"
            "}");

  Config sparse;  // TPM absent, everything conditional at its default, a negative watchdog setting
  sparse.WdBlackScreen = -5;
  sparse.Display = 1;
  EXPECT_EQ(configFileJSON(sparse),
            "{\n  \"caFile\": \"\",\n  \"certFile\": \"\",\n  \"displayName\": \"\",\n  \"gatewayUrl\": \"\",\n"
            "  \"keyFile\": \"\",\n  \"softwareVersion\": \"\",\n  \"tpm\": true\n}");
}

TEST_F(ConfigTest, SaveAndLoadRoundTripKeepsEveryFileSetting) {
  put(paths.etcConfigFile,
      R"({"gatewayUrl": "gw", "tpm": false, "displayOutput": 2, "testMode": false, "debug": true,
          "wdBlackScreen": 15, "tpmOwnerAuth": "", "insecureLocalGateway": true, "certFile": "/x/c"})");
  // As a configuration update does: start from an empty record, read the file, write it back.
  Config cfg;
  loadConfigFile(paths.etcConfigFile, cfg);
  EXPECT_EQ(cfg.TPM, std::optional<bool>(false));
  EXPECT_EQ(cfg.DisplayOutput, 2);
  EXPECT_EQ(cfg.TPMOwnerAuth, "");  // an empty owner authorization is a value of its own
  ASSERT_TRUE(saveConfigFile(paths.etcConfigFile, cfg));
  const std::string saved = slurp(paths.etcConfigFile);
  EXPECT_THAT(saved, HasSubstr("\"tpm\": false"));
  EXPECT_THAT(saved, HasSubstr("\"displayOutput\": 2"));
  EXPECT_THAT(saved, Not(HasSubstr("testMode")));
  EXPECT_THAT(saved, HasSubstr("\"tpmOwnerAuth\": \"\""));
  EXPECT_THAT(saved, HasSubstr("\"insecureLocalGateway\": true"));
  Config again;
  loadConfigFile(paths.etcConfigFile, again);
  EXPECT_EQ(configFileJSON(again), saved);
  EXPECT_THAT(log(), HasSubstr("Saved config to " + paths.etcConfigFile + "\n"));
}

TEST_F(ConfigTest, LoadMatchesKeysWithoutCaseAndIgnoresUnknownOnes) {
  put(paths.etcConfigFile, R"({"GATEWAYURL": "gw", "CertFile": "/c", "keyfile": "/k", "CAFILE": "/ca",
      "DisplayName": "D", "SOFTWAREVERSION": "2", "TPM": false, "Display": 3, "DisplayOutput": 1,
      "TESTMODE": true, "Debug": true, "WDBLACKSCREEN": 7, "TpmOwnerAuth": "o",
      "insecurelocalgateway": true, "deviceId": "pi-other", "DeviceID": "pi-other", "extra": {"a": [1]}})");
  Config cfg;
  cfg.DeviceID = "pi-mine";
  loadConfigFile(paths.etcConfigFile, cfg);
  EXPECT_EQ(cfg.GatewayURL, "gw");
  EXPECT_EQ(cfg.CertFile, "/c");
  EXPECT_EQ(cfg.KeyFile, "/k");
  EXPECT_EQ(cfg.CAFile, "/ca");
  EXPECT_EQ(cfg.DisplayName, "D");
  EXPECT_EQ(cfg.SoftwareVersion, "2");
  EXPECT_EQ(cfg.TPM, std::optional<bool>(false));
  EXPECT_EQ(cfg.Display, 3);
  EXPECT_EQ(cfg.DisplayOutput, 1);
  EXPECT_TRUE(cfg.TestMode);
  EXPECT_TRUE(cfg.Debug);
  EXPECT_EQ(cfg.WdBlackScreen, 7);
  EXPECT_EQ(cfg.TPMOwnerAuth, "o");
  EXPECT_TRUE(cfg.InsecureLocalGateway);
  EXPECT_EQ(cfg.DeviceID, "pi-mine");
  EXPECT_EQ(log().substr(20), "Loaded config from " + paths.etcConfigFile + "\n");
}

TEST_F(ConfigTest, LoadKeepsFieldsOfWrongTypeAndBadFiles) {
  Config base;
  base.GatewayURL = "keep";
  base.DisplayName = "old";
  base.TPM = true;
  base.DisplayOutput = 4;
  base.WdBlackScreen = 9;

  // Wrong types spoil only their own fields; the first error is reported.
  put(paths.etcConfigFile, R"({"gatewayUrl": 5, "displayName": "new", "tpm": "false", "displayOutput": 1.5,
      "debug": true, "wdBlackScreen": 99999999999, "keyFile": null})");
  Config cfg = base;
  loadConfigFile(paths.etcConfigFile, cfg);
  EXPECT_EQ(cfg.GatewayURL, "keep");
  EXPECT_EQ(cfg.DisplayName, "new");
  EXPECT_EQ(cfg.TPM, std::optional<bool>(true));
  EXPECT_EQ(cfg.DisplayOutput, 4);
  EXPECT_TRUE(cfg.Debug);
  EXPECT_EQ(cfg.WdBlackScreen, 9);
  EXPECT_EQ(log().substr(20), "Warning: Could not parse config file " + paths.etcConfigFile +
                                  ": json: cannot unmarshal number into Config field gatewayUrl of type string\n");

  struct Case {
    std::string content;  // nullopt-like: "<missing>" leaves no file
    std::string warning;  // start of the logged line after the time stamp
  };
  const Case bad[] = {
      {"<missing>", "Warning: Could not read config file " + paths.etcConfigFile + ": open " + paths.etcConfigFile +
                        ": no such file or directory"},
      {R"({"displayName": "x",})", "Warning: Could not parse config file " + paths.etcConfigFile + ": "},
      {R"({"displayName": "x"} trailing)", "Warning: Could not parse config file " + paths.etcConfigFile + ": "},
      {R"(["displayName"])",
       "Warning: Could not parse config file " + paths.etcConfigFile + ": json: cannot unmarshal array into Config"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.content);
    fs::remove(paths.etcConfigFile);
    if (c.content != "<missing>") put(paths.etcConfigFile, c.content);
    logCapture.clear();
    Config untouched = base;
    loadConfigFile(paths.etcConfigFile, untouched);
    EXPECT_EQ(configFileJSON(untouched), configFileJSON(base));
    EXPECT_EQ(untouched.DisplayName, "old");
    EXPECT_TRUE(log().substr(20).starts_with(c.warning)) << log();
    EXPECT_THAT(log(), Not(HasSubstr("Loaded config")));
  }

  // "tpm": null makes TPM absent again; a bare null document changes nothing.
  put(paths.etcConfigFile, R"({"tpm": null})");
  cfg = base;
  loadConfigFile(paths.etcConfigFile, cfg);
  EXPECT_FALSE(cfg.TPM.has_value());
  put(paths.etcConfigFile, "null");
  cfg = base;
  loadConfigFile(paths.etcConfigFile, cfg);
  EXPECT_EQ(configFileJSON(cfg), configFileJSON(base));
}

TEST_F(ConfigTest, SaveReportsTheFailedStepAndKeepsMode) {
  Config cfg;
  auto noDir = saveConfigFile(root + "/absent/config.json", cfg);
  ASSERT_FALSE(noDir);
  EXPECT_EQ(noDir.error().text(),
            "failed to open config file: open " + root + "/absent/config.json: no such file or directory");

  fs::create_directories(paths.etcConfigFile + "/occupied");
  auto overDir = saveConfigFile(paths.etcConfigFile, cfg);
  ASSERT_FALSE(overDir);
  EXPECT_TRUE(overDir.error().text().starts_with("failed to rename config file: rename ")) << overDir.error().text();
  EXPECT_TRUE(overDir.error().text().ends_with(": is a directory")) << overDir.error().text();
  fs::remove_all(paths.etcConfigFile);

  put(paths.etcConfigFile, "{}");
  ASSERT_EQ(::chmod(paths.etcConfigFile.c_str(), 0600), 0);
  ASSERT_TRUE(saveConfigFile(paths.etcConfigFile, cfg));
  struct stat st {};
  ASSERT_EQ(::stat(paths.etcConfigFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  fs::remove(paths.etcConfigFile);
  const mode_t oldMask = ::umask(022);
  ASSERT_TRUE(saveConfigFile(paths.etcConfigFile, cfg));
  ::umask(oldMask);
  ASSERT_EQ(::stat(paths.etcConfigFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A save killed at any instant leaves the old or the new file, complete.
TEST_F(ConfigTest, KilledSaveLeavesOldOrNewFile) {
  Config oldCfg, newCfg;
  oldCfg.DisplayName = std::string(20000, 'o');
  newCfg.DisplayName = std::string(30000, 'n');
  newCfg.Debug = true;
  const std::string oldText = configFileJSON(oldCfg), newText = configFileJSON(newCfg);
  ASSERT_TRUE(saveConfigFile(paths.etcConfigFile, oldCfg));

  std::mt19937 rng(12345);
  int sawOld = 0, sawNew = 0;
  for (int round = 0; round < 25; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int devnull = ::open("/dev/null", O_WRONLY);
      setLogDescriptor(devnull);
      for (int i = 0;; ++i) (void)saveConfigFile(paths.etcConfigFile, i % 2 ? oldCfg : newCfg);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(200, 20000)(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    const std::string text = slurp(paths.etcConfigFile);
    ASSERT_TRUE(text == oldText || text == newText) << "round " << round << ", " << text.size() << " bytes";
    (text == oldText ? sawOld : sawNew)++;
    Config read;
    loadConfigFile(paths.etcConfigFile, read);
    EXPECT_EQ(configFileJSON(read), text);
  }
  EXPECT_EQ(sawOld + sawNew, 25);
}

TEST_F(ConfigTest, DeviceIdentifierIsRequired) {
  fs::remove(paths.cpuinfoFile);
  auto r = parse({});
  EXPECT_EQ(r.exitStatus, std::optional<int>(1));
  EXPECT_THAT(log(), HasSubstr("Could not read Raspberry Pi serial number. Device ID cannot be determined.\n"));
}

TEST_F(ConfigTest, SerialNumberRules) {
  struct Case {
    std::optional<std::string> cpuinfo, deviceTree;
    std::string want;
  };
  const Case cases[] = {
      {"processor\t: 0\nSerial\t\t: 00000000abcdef12\nModel\t: Pi\n", {}, "pi-00000000abcdef12"},
      {"Serial : 0x1A2B\n", {}, "pi-1a2b"},
      {"Serial : 0X1A2B", {}, "pi-1a2b"},
      {"Serial\t: 0000000000000000\n", std::string("10000000abcdef12\0", 17), "pi-10000000abcdef12"},
      {"Serial : a:b\nSerial : 42\n", {}, "pi-42"},
      {"serial : 42\n", {}, ""},
      {"Serial : 0000\n", {}, "pi-0000"},
      {"Serial : 1 2\t3\r\n", {}, "pi-123"},
      {"Serial :\nSerial : 0x\n", std::string(" 0X10AB \n"), "pi-0x10ab"},
      {"Hardware : BCM\n", std::string("0000000000000000\0\0", 18), ""},
      {{}, std::string("A B\tC\n"), "pi-abc"},
      {{}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpuinfo.value_or("<none>"));
    fs::remove(paths.cpuinfoFile);
    fs::remove(paths.deviceTreeSerialFile);
    if (c.cpuinfo) put(paths.cpuinfoFile, *c.cpuinfo);
    if (c.deviceTree) put(paths.deviceTreeSerialFile, *c.deviceTree);
    EXPECT_EQ(getRaspberryPiSerialNumber(paths), c.want);
  }
}

TEST_F(ConfigTest, TPMDeviceNodes) {
  EXPECT_FALSE(tpmExists(paths));
  put(paths.tpmDevice, "");
  EXPECT_TRUE(tpmExists(paths));
  fs::remove(paths.tpmDevice);
  fs::create_directories(paths.tpmrmDevice);  // any file type counts
  EXPECT_TRUE(tpmExists(paths));
}

TEST_F(ConfigTest, OrientationFileRules) {
  const std::string& p = paths.orientationFile;
  struct Case {
    std::optional<std::string> content;
    int32_t want;
    std::string logged;  // the log line after its time stamp, "" for none
  };
  const Case cases[] = {
      {{}, 0, ""},
      {"2\n", 2, "Display-Orientierung aus " + p + " gelesen: 2"},
      {" \t3 \n", 3, "Display-Orientierung aus " + p + " gelesen: 3"},
      {"0", 0, "Display-Orientierung aus " + p + " gelesen: 0"},
      {"+1", 1, "Display-Orientierung aus " + p + " gelesen: 1"},
      {"4", 0, "Warning: Invalid orientation value in " + p + ": \"4\" (expected 0-3)"},
      {"x\n", 0, "Warning: Invalid orientation value in " + p + ": \"x\" (expected 0-3)"},
      {"-1", 0, "Warning: Invalid orientation value in " + p + ": \"-1\" (expected 0-3)"},
      {"1 2", 0, "Warning: Invalid orientation value in " + p + ": \"1 2\" (expected 0-3)"},
      {"", 0, "Warning: Invalid orientation value in " + p + ": \"\" (expected 0-3)"},
      {"\"1\x01\"", 0, "Warning: Invalid orientation value in " + p + ": \"\\\"1\\x01\\\"\" (expected 0-3)"},
      {"99999999999999999999", 0,
       "Warning: Invalid orientation value in " + p + ": \"99999999999999999999\" (expected 0-3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.value_or("<none>"));
    fs::remove(p);
    if (c.content) put(p, *c.content);
    logCapture.clear();
    Config cfg;
    loadDisplayFromOrientationFile(cfg, paths);
    EXPECT_EQ(cfg.Display, c.want);
    EXPECT_EQ(log().empty() ? "" : log().substr(20), c.logged.empty() ? "" : c.logged + "\n");
  }

  fs::remove(p);
  fs::create_directories(p);
  logCapture.clear();
  Config cfg;
  loadDisplayFromOrientationFile(cfg, paths);
  EXPECT_EQ(cfg.Display, 0);
  EXPECT_EQ(log().substr(20), "Warning: Could not read orientation file " + p + ": read " + p + ": is a directory\n");
}

TEST_F(ConfigTest, StartupRepointsAndMigratesFlatCertificates) {
  put(paths.agentConfigFile, R"({"gatewayUrl": "gw-1:8443", "certFile": ")" + paths.certsBaseDir +
                                 R"(/device.crt", "keyFile": "/opt/k.key", "caFile": "/opt/ca.crt"})");
  for (const char* name : {"device.crt", "device.key", "ca.crt"}) put(paths.certsBaseDir + "/" + name, name);
  auto r = parse({});
  ASSERT_FALSE(r.exitStatus);
  const std::string dir = gwDir("gw-1_8443");
  EXPECT_EQ(r.config.CertFile, dir + "/device.crt");
  EXPECT_EQ(r.config.KeyFile, dir + "/device.key");
  EXPECT_EQ(r.config.CAFile, dir + "/ca.crt");
  EXPECT_EQ(slurp(dir + "/device.key"), "device.key");
  EXPECT_FALSE(fs::exists(paths.certsBaseDir + "/device.key"));

  // A migration that fails is logged and start-up goes on.
  for (const char* name : {"device.crt", "device.key", "ca.crt"}) put(paths.certsBaseDir + "/" + name, name);
  put(gwDir("gateway.orvella.io"), "a file where the directory belongs");
  fs::remove(paths.agentConfigFile);
  r = parse({});
  ASSERT_FALSE(r.exitStatus);
  EXPECT_THAT(log(),
              HasSubstr("Migration flacher Zertifikate: mkdir " + gwDir("gateway.orvella.io") + ": not a directory\n"));
}
