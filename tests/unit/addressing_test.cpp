#include "addressing.hpp"

#include <gtest/gtest.h>

using namespace orvella;

TEST(Addressing, EndpointsPerAddressForm) {
  struct Case {
    const char* address;
    const char* host;
    bool local;
    const char* ws;
    const char* fallback;
    const char* bootstrap;
  };
  const Case cases[] = {
      {"gw.example.net", "gw.example.net", false, "wss://gw.example.net/devices?deviceId=pi-1", "",
       "https://gw.example.net/registration-requests/device"},
      {"gw.example.net:8443", "gw.example.net", false, "wss://gw.example.net:8443/devices?deviceId=pi-1", "",
       "https://gw.example.net/registration-requests/device"},
      {"gw.example.net:443", "gw.example.net", false, "wss://gw.example.net/devices?deviceId=pi-1", "",
       "https://gw.example.net/registration-requests/device"},
      {"192.168.1.20", "192.168.1.20", true, "wss://192.168.1.20:443/devices?deviceId=pi-1",
       "ws://192.168.1.20:3000/devices?deviceId=pi-1", "http://192.168.1.20:3000/registration-requests/device"},
      {"[fd00::5]:8443", "fd00::5", true, "wss://[fd00::5]:8443/devices?deviceId=pi-1",
       "ws://[fd00::5]:3000/devices?deviceId=pi-1", "http://[fd00::5]:3000/registration-requests/device"},
      {"gateway", "gateway", true, "wss://gateway:443/devices?deviceId=pi-1", "",
       "http://gateway:3000/registration-requests/device"},
      {"127.0.0.1", "127.0.0.1", true, "wss://127.0.0.1:443/devices?deviceId=pi-1", "",
       "http://127.0.0.1:3000/registration-requests/device"},
      {" 10.0.0.5:3000 ", "10.0.0.5", true, "wss://10.0.0.5:3000/devices?deviceId=pi-1",
       "ws://10.0.0.5:3000/devices?deviceId=pi-1", "http://10.0.0.5:3000/registration-requests/device"},
      {"8.8.8.8", "8.8.8.8", false, "wss://8.8.8.8:443/devices?deviceId=pi-1", "",
       "https://8.8.8.8/registration-requests/device"},
      {"169.254.1.1", "169.254.1.1", false, "wss://169.254.1.1:443/devices?deviceId=pi-1", "",
       "https://169.254.1.1/registration-requests/device"},
      {"172.32.0.1", "172.32.0.1", false, "wss://172.32.0.1:443/devices?deviceId=pi-1", "",
       "https://172.32.0.1/registration-requests/device"},
      {"[::1]", "::1", true, "wss://[::1]:443/devices?deviceId=pi-1", "",
       "http://[::1]:3000/registration-requests/device"},
  };
  for (const auto& c : cases) {
    auto e = gatewayEndpoints(c.address, "pi-1");
    EXPECT_EQ(e.host, c.host) << c.address;
    EXPECT_EQ(e.local, c.local) << c.address;
    EXPECT_EQ(e.webSocketURL, c.ws) << c.address;
    EXPECT_EQ(e.fallbackURL, c.fallback) << c.address;
    EXPECT_EQ(e.bootstrapURL, c.bootstrap) << c.address;
    auto g = gatewayHostAndLocal(c.address);
    EXPECT_EQ(g.host, c.host) << c.address;
    EXPECT_EQ(g.local, c.local) << c.address;
  }
}

TEST(Addressing, HostAndLocalOddInputs) {
  EXPECT_EQ(gatewayHostAndLocal("   ").host, "");
  EXPECT_FALSE(gatewayHostAndLocal("").local);
  EXPECT_TRUE(gatewayHostAndLocal("localhost:8443").local);
  // Not readable as an authority: the trimmed address itself is the host.
  auto g = gatewayHostAndLocal("gw:abc");
  EXPECT_EQ(g.host, "gw:abc");
  EXPECT_TRUE(g.local);
}

TEST(Addressing, IsDomain) {
  const std::pair<const char*, bool> cases[] = {
      {"172.40.1.1:3000", false},
      {"10.example.com", false},
      {"gw.example.net:3000", true},
      {"gw.example.net", true},
      {"8.8.8.8", false},
      {"192.168.example.org", false},
      {"gateway", false},
      {"::1", false},
      {"172.example.com", false},
  };
  for (auto [text, want] : cases) EXPECT_EQ(isDomain(text), want) << text;
}

TEST(Addressing, QueryEscapeAndJoin) {
  EXPECT_EQ(queryEscape("pi-10000000abcdef12"), "pi-10000000abcdef12");
  EXPECT_EQ(queryEscape("a b&c/d"), "a+b%26c%2Fd");
  EXPECT_EQ(joinHostPort("fd00::1", "3000"), "[fd00::1]:3000");
  EXPECT_EQ(joinHostPort("gw", "443"), "gw:443");
}
