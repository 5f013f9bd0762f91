#include "vpn.hpp"

#include "command_fixture.hpp"
#include "commands.hpp"

using namespace orvella;
using namespace orvella::testing;

TEST(VPNProvisionURL, LocalPlainHTTPOrPublicHTTPS) {
  const std::tuple<const char*, bool, const char*> cases[] = {
      {"192.168.1.5", true, "http://192.168.1.5:3000/agent/vpn/provision"},
      {"fd00::1", true, "http://[fd00::1]:3000/agent/vpn/provision"},
      {"gw.example.com", false, "https://gw.example.com/agent/vpn/provision"},
      {"2001:db8::1", false, "https://[2001:db8::1]/agent/vpn/provision"},
  };
  for (auto [host, local, url] : cases) EXPECT_EQ(vpnProvisionURL(host, local), url) << host;
}

TEST(VPNProvisionRequest, PostWithTheDeviceIdentifier) {
  const std::tuple<const char*, bool, const char*, bool> cases[] = {
      {"192.168.1.5", true, "http://192.168.1.5:3000/agent/vpn/provision", true},
      {"gw.example.com", false, "https://gw.example.com/agent/vpn/provision", false},
  };
  for (auto [host, local, url, proxy] : cases) {
    const HttpRequest req = vpnProvisionRequest(host, local, "pi-1");
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.url, url);
    EXPECT_EQ(req.body, R"({"deviceId":"pi-1"})");
    EXPECT_EQ(req.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"},
                                                                             {"x-device-id", "pi-1"}}));
    EXPECT_EQ(req.timeout, std::chrono::seconds(10));
    // A public gateway's own transport takes no proxy from the environment and speaks HTTP/1.1.
    EXPECT_EQ(req.proxyFromEnvironment, proxy) << host;
    EXPECT_EQ(req.http11Only, !local) << host;
  }
}

TEST(VPNProvisionResponse, Decoding) {
  struct Case {
    const char* body;
    const char* key;  // expected key, or nullptr for an error
    const char* serverOrError;
  };
  const Case cases[] = {
      {R"({"success":true,"data":{"preAuthKey":" k1 ","loginServer":" https://hs "}})", "k1", "https://hs"},
      {R"({"Success":true,"DATA":{"PreAuthKey":"k2"}})", "k2", ""},
      {R"({"success":true,"data":null})", "", ""},
      {R"({"success":true,"data":{"preAuthKey":"  ","loginServer":"https://hs"}})", "", ""},
      {R"({"success":true})", "", ""},
      {R"({"success":false,"error":"no headscale"})", nullptr, "vpn/provision Fehler: no headscale"},
      {R"({"success":false})", nullptr, "vpn/provision fehlgeschlagen"},
      {"null", nullptr, "vpn/provision fehlgeschlagen"},
      {"<html>", nullptr, "Antwort von vpn/provision konnte nicht geparst werden: "},
      {R"({"success":true,"data":{"preAuthKey":5}})", nullptr,
       "Antwort von vpn/provision konnte nicht geparst werden: "},
      {R"({"success":"yes"})", nullptr, "Antwort von vpn/provision konnte nicht geparst werden: "},
  };
  for (const auto& c : cases) {
    auto got = parseVPNProvisionResponse(c.body);
    if (c.key) {
      ASSERT_TRUE(got) << c.body << ": " << got.error().text();
      EXPECT_EQ(got->preAuthKey, c.key) << c.body;
      EXPECT_EQ(got->loginServer, c.serverOrError) << c.body;
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_TRUE(got.error().text().starts_with(c.serverOrError)) << c.body << ": " << got.error().text();
    }
  }
}

TEST(TailscaleUp, CommandLine) {
  EXPECT_EQ(tailscaleUpArgs(" k ", "pi-1", " https://hs "),
            (std::vector<std::string>{"sudo", "tailscale", "up", "--authkey", "k", "--hostname", "pi-1",
                                      "--accept-routes=true", "--accept-dns=false", "--ssh", "--login-server",
                                      "https://hs"}));
  EXPECT_EQ(tailscaleUpArgs("k", "", "  "),
            (std::vector<std::string>{"sudo", "tailscale", "up", "--authkey", "k", "--hostname", "orvella-device",
                                      "--accept-routes=true", "--accept-dns=false", "--ssh"}));
}

using VPN = AgentTest;

TEST_F(VPN, StatusReadsTheDaemon) {
  const std::tuple<json, bool, const char*> cases[] = {
      {{{"backendState", "Running"}, {"ip", "100.64.0.7"}}, true, "100.64.0.7"},
      {{{"backendState", "Starting"}, {"ip", "100.64.0.7"}}, false, ""},
      {{{"backendState", "Running"}}, false, ""},  // no address
      {json::object(), false, ""},
  };
  for (const auto& [state, connected, ip] : cases) {
    Standins::setState("tailscale", state);
    VPNStatus st = getTailscaleStatus();
    EXPECT_EQ(st.connected, connected) << state.dump();
    EXPECT_EQ(st.ip, ip) << state.dump();
  }
}

TEST_F(VPN, RunUpAndDown) {
  EXPECT_EQ(runTailscaleUp(" ", "pi", "").error().text(), "leerer Pre-Auth-Key");
  EXPECT_TRUE(Standins::calls().empty());

  Standins::setState("tailscale", {{"upFail", "backend error: invalid key"}});
  auto up = runTailscaleUp("k", "pi", "");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().text(), "exit status 1: Starting tailscale...\nbackend error: invalid key\n");

  Standins::setState("tailscale", {{"backendState", "Running"}, {"ip", "100.64.0.2"}, {"downFail", "not allowed"}});
  EXPECT_EQ(runTailscaleDown().error().text(), "exit status 1: not allowed\n");
}

TEST_F(VPN, ProvisioningFromALocalGateway) {
  TinyHttpServer server;
  server.answer(200, R"({"success":true,"data":{"preAuthKey":"tskey-secret-1","loginServer":"https://hs.test"}})");
  auto agent = makeAgent("127.0.0.1:8443", server.port());
  LogCapture log;

  ASSERT_TRUE(agent->vpn().ensureVPNProvisioned());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].head.starts_with("POST /agent/vpn/provision HTTP/1.1\r\n")) << reqs[0].head;
  EXPECT_NE(reqs[0].head.find("\r\nx-device-id: pi-unit\r\n"), std::string::npos) << reqs[0].head;
  EXPECT_NE(reqs[0].head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << reqs[0].head;
  EXPECT_EQ(reqs[0].body, R"({"deviceId":"pi-unit"})");
  auto up = Standins::calls("tailscale");
  ASSERT_EQ(up.size(), 2u);  // the status (no address asked for: not running), then the join
  EXPECT_EQ(up[0]["args"], json::array({"status", "--json"}));
  EXPECT_EQ(up.back()["args"],
            json::array({"up", "--authkey", "tskey-secret-1", "--hostname", "pi-unit", "--accept-routes=true",
                         "--accept-dns=false", "--ssh", "--login-server", "https://hs.test"}));
  EXPECT_NE(log.text().find("VPN-Provisionierung: tailscale up erfolgreich ausgeführt."), std::string::npos);

  // Joined now: the next provisioning asks nobody.
  ASSERT_TRUE(agent->vpn().ensureVPNProvisioned());
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_NE(log.text().find("VPN bereits aktiv (Tailscale IP: 100.64.0.1)"), std::string::npos);
  EXPECT_EQ(log.text().find("tskey-secret-1"), std::string::npos) << "the pre-auth key was logged";
}

TEST_F(VPN, ProvisioningErrors) {
  TinyHttpServer server;
  auto agent = makeAgent("127.0.0.1", server.port());
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/agent/vpn/provision";
  LogCapture log;
  struct Case {
    int status;
    const char* body;
    std::string error;
  };
  const Case cases[] = {
      {403, R"({"success":false})", "vpn/provision Endpoint " + url + " lieferte 403"},
      {200, R"({"success":true,"data":null})", std::string(kNoPreAuthKeyText)},
      {200, R"({"success":false,"error":"quota"})", "vpn/provision Fehler: quota"},
  };
  for (const auto& c : cases) {
    server.answer(c.status, c.body);
    auto st = agent->vpn().ensureVPNProvisioned();
    ASSERT_FALSE(st) << c.body;
    EXPECT_EQ(st.error().text(), c.error);
  }
  EXPECT_NE(log.text().find("VPN-Provisionierung: Fehler beim Abrufen des Pre-Auth-Keys: vpn/provision Endpoint " +
                            url + " lieferte 403"),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find(std::string("VPN-Provisionierung: ") + std::string(kNoPreAuthKeyText)), std::string::npos);

  // A join that fails is logged with tailscale's own words.
  server.answer(200, R"({"success":true,"data":{"preAuthKey":"k"}})");
  Standins::setState("tailscale", {{"upFail", "login refused"}});
  auto st = agent->vpn().ensureVPNProvisioned();
  ASSERT_FALSE(st);
  EXPECT_NE(log.text().find("VPN-Provisionierung: tailscale up fehlgeschlagen: exit status 1: Starting tailscale...\n"
                            "login refused"),
            std::string::npos)
      << log.text();

  auto noHost = makeAgent("  ");
  EXPECT_EQ(noHost->vpn().fetchVPNPreAuthKey().error().text(), "leerer Gateway-Host");
  // A public gateway needs the device's TLS identity; without certificate files nothing is sent.
  auto pub = makeAgent("gw.example.com:8443");
  auto tls = pub->vpn().fetchVPNPreAuthKey();
  ASSERT_FALSE(tls);
  EXPECT_TRUE(tls.error().text().starts_with("TLS-Konfiguration für VPN-Provisionierung fehlgeschlagen: "))
      << tls.error().text();
}

TEST_F(VPN, SwitchCommandTable) {
  TinyHttpServer server;
  server.answer(200, R"({"success":true,"data":{"preAuthKey":"k","loginServer":""}})");
  auto agent = makeAgent("127.0.0.1", server.port());
  LogCapture log;
  const json connected = {{"backendState", "Running"}, {"ip", "100.64.0.7"}};
  const json stopped = {{"backendState", "Stopped"}};
  struct Case {
    json state;
    std::optional<json> payload;
    bool success;
    const char* message;
    const char* error;  // nullptr: no "error" key
    const char* after;  // backend state afterwards
  };
  const Case cases[] = {
      {connected, std::nullopt, true, "VPN getrennt (war 100.64.0.7)", nullptr, "Stopped"},  // toggle
      {stopped, json{{"connect", "yes"}}, true, "VPN verbunden", nullptr, "Running"},        // not a bool: toggle
      {connected, json{{"connect", true}}, true, "VPN war bereits verbunden (100.64.0.7)", nullptr, "Running"},
      {stopped, json{{"connect", false}}, true, "VPN war bereits getrennt", nullptr, "Stopped"},
      {{{"backendState", "Running"}, {"ip", "100.64.0.7"}, {"downFail", "denied"}},
       json{{"connect", false}},
       false,
       "VPN trennen fehlgeschlagen",
       "exit status 1: denied\n",
       "Running"},
      {{{"backendState", "Stopped"}, {"upFail", "bad key"}},
       json{{"connect", true}},
       false,
       "VPN starten fehlgeschlagen",
       "exit status 1: Starting tailscale...\nbad key\n",
       "Stopped"},
  };
  for (const auto& c : cases) {
    Standins::setState("tailscale", c.state);
    Command cmd;
    cmd.CommandID = "v1";
    cmd.DeviceID = "pi-unit";
    cmd.Type = "switch_vpn";
    cmd.Payload = c.payload;
    json r = agent->commands().executeSwitchVPNCommand(cmd);
    EXPECT_EQ(r["success"], c.success) << c.state.dump();
    EXPECT_EQ(r["message"], c.message) << c.state.dump();
    if (c.error) {
      EXPECT_EQ(r["error"], c.error) << r.dump();
    } else {
      EXPECT_FALSE(r.contains("error")) << r.dump();
    }
    EXPECT_EQ(Standins::state("tailscale").value("backendState", "Stopped"), c.after) << c.state.dump();
  }
  // The join without a login server has no "--login-server".
  int joins = 0;
  for (const auto& call : Standins::calls("tailscale")) {
    if (call["args"][0] != "up") continue;
    ++joins;
    EXPECT_EQ(std::count(call["args"].begin(), call["args"].end(), "--login-server"), 0) << call.dump();
  }
  EXPECT_GT(joins, 0);
  EXPECT_NE(log.text().find("VPN trennen fehlgeschlagen: exit status 1: denied"), std::string::npos);

  // 403 from the gateway.
  server.answer(403, "{}");
  Standins::setState("tailscale", stopped);
  Command cmd;
  cmd.Type = "switch_vpn";
  cmd.Payload = json{{"connect", true}};
  json r = agent->commands().executeSwitchVPNCommand(cmd);
  EXPECT_EQ(r["message"], "VPN starten fehlgeschlagen");
  EXPECT_EQ(r["error"], "vpn/provision Endpoint http://127.0.0.1:" + std::to_string(server.port()) +
                            "/agent/vpn/provision lieferte 403");
}
