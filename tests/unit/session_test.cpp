#include "session.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace orvella;
using namespace std::chrono_literals;

TEST(RunLoop, BackOffSequence) {
  std::chrono::nanoseconds d = 5s;
  std::vector<long> waits;
  for (int i = 0; i < 7; ++i) {
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    d = nextReconnectDelay(d);
  }
  EXPECT_EQ(waits, (std::vector<long>{5, 10, 20, 40, 60, 60, 60}));
  EXPECT_EQ(nextReconnectDelay(std::chrono::nanoseconds(29999999999)), std::chrono::nanoseconds(59999999998));
  EXPECT_EQ(nextReconnectDelay(30s), 60s);
}

TEST(Bootstrap, ResponseRules) {
  struct Case {
    const char* body;
    bool ok;
    bool registered;
    bool pending;
    const char* id;
    const char* error;
  };
  const Case cases[] = {
      {R"({"success":true,"data":{"registered":true}})", true, true, false, "", ""},
      {R"({"Success":true,"DATA":{"registered":false,"requestPending":true,"requestId":"r1"}})", true, false, true,
       "r1", ""},
      {R"({"success":false,"error":"device blocked"})", false, false, false, "", "bootstrap error: device blocked"},
      {R"({"success":true,"data":null})", false, false, false, "", "bootstrap failed"},
      {R"({"success":true})", false, false, false, "", "bootstrap failed"},
      {R"({"success":"yes"})", false, false, false, "", nullptr},
      {" <html>oops</html> ", false, false, false, "", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parseBootstrapResponse(c.body);
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(r->registered, c.registered) << c.body;
      EXPECT_EQ(r->pending, c.pending) << c.body;
      EXPECT_EQ(r->requestID, c.id) << c.body;
    } else if (c.error) {
      EXPECT_EQ(r.error().text(), c.error) << c.body;
    } else {
      // Decoding failures name the cause and show the trimmed body.
      const std::string text = r.error().text();
      EXPECT_EQ(text.rfind("bootstrap parse: ", 0), 0u) << text;
      EXPECT_EQ(text.back(), ')') << text;
      EXPECT_NE(r.error().cause(), nullptr);
    }
  }
  auto html = parseBootstrapResponse(" <html>oops</html> ");
  EXPECT_NE(html.error().text().find("(<html>oops</html>)"), std::string::npos) << html.error().text();
}

TEST(Register, DataObjectAndHardwareFacts) {
  auto dir = std::filesystem::temp_directory_path() / "orvella-register-test";
  std::filesystem::create_directories(dir);
  Paths paths = Paths::under(dir.string());
  std::filesystem::create_directories(std::filesystem::path(paths.cpuinfoFile).parent_path());
  std::filesystem::create_directories(std::filesystem::path(paths.osReleaseFile).parent_path());
  std::ofstream(paths.cpuinfoFile) << "processor\t: 0\nmodel name\t: ARMv7 Processor rev 4 (v7l)\n\n"
                                      "processor\t: 1\nmodel name\t: ARMv7 Processor rev 4 (v7l)\n\n"
                                      "Hardware\t: BCM2835\nSerial\t\t: 10000000abcdef12\nModel\t\t: Raspberry Pi 3\n";
  std::ofstream(paths.meminfoFile) << "MemTotal:         948280 kB\nMemFree:          100000 kB\n";
  std::ofstream(paths.osReleaseFile) << "PRETTY_NAME=\"Raspbian GNU/Linux 12\"\nID=raspbian\nID_LIKE=debian\n";

  HardwareFacts hw = readHardwareFacts(paths);
  ASSERT_TRUE(hw.cores);
  EXPECT_EQ(*hw.cores, 2);
  EXPECT_EQ(hw.cpu, "ARMv7 Processor rev 4 (v7l)");
  EXPECT_EQ(hw.ramMiB, 926);
  EXPECT_EQ(hw.platform, "raspbian");

  Config cfg;
  cfg.Display = 2;
  cfg.DisplayName = "Lobby";
  cfg.SoftwareVersion = "1.0.46";
  json data = buildRegisterData("pi-abc", cfg, "10.0.0.7", hw, VPNStatus{}, true);
  EXPECT_EQ(encodeJSON(data),
            R"j({"deviceId":"pi-abc","display":2,"displayName":"Lobby","hardware":{"cores":2,"cpu":"ARMv7 )j"
            R"j(Processor rev 4 (v7l)","model":"raspbian","ram":926,"serialNumber":"abc"},"ipAddress":"10.0.0.7",)j"
            R"j("metadata":{"tpm":{"exists":true},"vpn":{"connected":false}},"softwareVersion":"1.0.46"})j");

  // No processors, no memory, no platform: only the serial number stays.
  json bare = buildRegisterData("pi-abc", cfg, "", HardwareFacts{}, VPNStatus{true, "100.64.0.3"}, false);
  EXPECT_EQ(encodeJSON(bare["hardware"]), R"({"serialNumber":"abc"})");
  EXPECT_EQ(encodeJSON(bare["metadata"]["vpn"]), R"({"connected":true,"ip":"100.64.0.3"})");
  std::filesystem::remove_all(dir);
}
