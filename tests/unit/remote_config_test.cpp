#include "remote_config.hpp"

#include <gtest/gtest.h>

using namespace orvella;

TEST(ConfigPayload, AcceptedKeysTypesAndTruncation) {
  struct Case {
    const char* payload;
    std::function<bool(const Config&)> check;
    const char* what;
  };
  Config base;
  base.GatewayURL = "gw-old";
  base.DisplayName = "Old";
  base.TPM = true;
  base.DisplayOutput = 3;
  base.Display = 2;
  base.WdBlackScreen = 30;
  const Case cases[] = {
      {R"({"displayName":"Lobby","displayOutput":1.9})",
       [](const Config& c) { return c.DisplayName == "Lobby" && c.DisplayOutput == 1; }, "string and truncation"},
      {R"({"displayOutput":-2.7})", [](const Config& c) { return c.DisplayOutput == -2; }, "toward zero"},
      {R"({"displayOutput":0})", [](const Config& c) { return c.DisplayOutput == 0; }, "zero"},
      {R"({"displayOutput":"2"})", [](const Config& c) { return c.DisplayOutput == 3; }, "string number ignored"},
      {R"({"tpm":"false"})", [](const Config& c) { return c.TPM == true; }, "string bool ignored"},
      {R"({"tpm":false,"testMode":true,"debug":true})",
       [](const Config& c) { return c.TPM == false && c.TestMode && c.Debug; }, "booleans"},
      {R"({"gatewayUrl":"10.0.0.5","certFile":"/c","keyFile":"/k","caFile":"/a","softwareVersion":"2"})",
       [](const Config& c) {
         return c.GatewayURL == "10.0.0.5" && c.CertFile == "/c" && c.KeyFile == "/k" && c.CAFile == "/a" &&
                c.SoftwareVersion == "2";
       },
       "paths and version"},
      {R"({"display":0,"wdBlackScreen":5,"deviceId":"pi-x","GatewayUrl":"other","displayName":null})",
       [](const Config& c) {
         return c.Display == 2 && c.WdBlackScreen == 30 && c.DeviceID.empty() && c.GatewayURL == "gw-old" &&
                c.DisplayName == "Old";
       },
       "keys that cannot be changed, other letter case and null"},
      {R"({"displayName":5,"gatewayUrl":["x"]})",
       [](const Config& c) { return c.DisplayName == "Old" && c.GatewayURL == "gw-old"; }, "wrong types"},
  };
  for (const auto& c : cases) {
    Config cfg = base;
    applyConfigPayload(cfg, json::parse(c.payload));
    EXPECT_TRUE(c.check(cfg)) << c.what << ": " << c.payload;
  }
}

TEST(DisplayUpdate, Decoding) {
  EXPECT_EQ(decodeDisplayUpdate(R"({"deviceId":"pi-1","display":3})").value(), 3);
  EXPECT_FALSE(decodeDisplayUpdate(R"({"deviceId":"pi-1"})").value().has_value());
  EXPECT_FALSE(decodeDisplayUpdate(R"({"display":null})").value().has_value());
  EXPECT_FALSE(decodeDisplayUpdate("null").value().has_value());
  EXPECT_FALSE(decodeDisplayUpdate(R"({"display":1.5})"));
  EXPECT_FALSE(decodeDisplayUpdate(R"({"display":"3"})"));
  EXPECT_FALSE(decodeDisplayUpdate(""));
}
