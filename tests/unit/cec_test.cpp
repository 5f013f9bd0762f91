#include "cec.hpp"

#include <chrono>

#include "command_fixture.hpp"

using namespace orvella;
using namespace orvella::testing;
using namespace std::chrono_literals;

TEST(ParseCECPower, StatusLines) {
  const std::pair<const char*, bool> cases[] = {
      {"power status: on", true},
      {"power status: standby", false},
      {"power status: in transition from standby to on", true},
      {"power status: in transition from on to standby", false},
      {"power status: unknown", false},
      {"opening a connection to the cec adapter...\nautodetect failed", false},
      {"", false},
      {"x\npower status:   on  \nmore", true},
      {"power status: on\r\nnext", true},
      {"power status: on\tsince boot", true},
      {"power status: one", false},
      {"power status: standby\npower status: on", false},  // only the first line counts
      {"power status:\non", false},
      {"power status: to on", false},  // " to on" needs the blank before "to"
  };
  for (auto [text, on] : cases) EXPECT_EQ(parseCECPowerFromOutput(text), on) << text;
}

using CECPoll = AgentTest;

TEST_F(CECPoll, CachesEveryAnswerAndLogsFailures) {
  auto agent = makeAgent();
  LogCapture log;
  EXPECT_FALSE(agent->cec().getCECPowerStatus());  // nothing polled yet

  struct Case {
    json state;
    bool on;
    const char* logged;  // expected failure line, or nullptr for none
  };
  const Case cases[] = {
      {{{"power", "on"}}, true, nullptr},
      {{{"output", "POWER STATUS: ON\n"}}, true, nullptr},  // capitals are lower-cased first
      {{{"power", "standby"}}, false, nullptr},
      {{{"noAdapter", true}}, false, "CEC power status: cec-client failed: exit status 1 (out: autodetect FAILED)"},
      {{{"power", "on"}, {"exit", 2}}, true, nullptr},  // an "on" answer counts despite the failure
  };
  for (const auto& c : cases) {
    Standins::setState("cec-client", c.state);
    const std::size_t before = log.text().size();
    EXPECT_EQ(agent->cec().refreshCECPowerStatus(), c.on) << c.state.dump();
    EXPECT_EQ(agent->cec().getCECPowerStatus(), c.on) << c.state.dump();
    const std::string added = log.text().substr(before);
    if (c.logged) {
      EXPECT_NE(added.find(c.logged), std::string::npos) << added;
    } else {
      EXPECT_EQ(added, "") << c.state.dump();
    }
  }
  auto calls = Standins::calls("cec-client");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0]["args"], json::array({"-s", "-d", "1"}));
  EXPECT_EQ(calls[0]["stdin"], "pow 0\n");
}

TEST_F(CECPoll, FailedPollOverwritesTheCache) {
  auto agent = makeAgent();
  Standins::setState("cec-client", {{"power", "on"}});
  EXPECT_TRUE(agent->cec().refreshCECPowerStatus());
  Standins::setState("cec-client", {{"output", ""}, {"exit", 127}});
  LogCapture log;
  EXPECT_FALSE(agent->cec().refreshCECPowerStatus());
  EXPECT_FALSE(agent->cec().getCECPowerStatus());  // a failed poll overwrites the cache with false
  EXPECT_NE(log.text().find("CEC power status: cec-client failed: exit status 127 (out: opening a connection"),
            std::string::npos)
      << log.text();
}

TEST_F(CECPoll, HangingClientIsKilledAtTheLimit) {
  auto agent = makeAgent();
  LogCapture log;
  Standins::setState("cec-client", {{"power", "on"}, {"hang", 60}});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(agent->cec().refreshCECPowerStatus());  // the status line came before the kill
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(took, 9.5);
  EXPECT_LT(took, 14.0);
  EXPECT_EQ(log.text().find("cec-client failed"), std::string::npos) << log.text();
}

TEST_F(CECPoll, PollerAsksAtOnceAndStopsWithItsContext) {
  auto agent = makeAgent();
  LoopThread loop(agent->loop());
  LogCapture log;
  Standins::setState("cec-client", {{"power", "on"}});
  Context ctx = Context::withCancel(Context::background());
  agent->cec().startCECPoller(ctx);
  EXPECT_NE(log.text().find("CEC-Poller gestartet (Hintergrund, blockiert Heartbeat nicht)"), std::string::npos);
  for (int i = 0; i < 200 && !agent->cec().getCECPowerStatus(); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(agent->cec().getCECPowerStatus()) << "no poll right after the start";
  ctx.cancel();
  std::this_thread::sleep_for(200ms);
  const std::size_t polls = Standins::calls("cec-client").size();
  EXPECT_EQ(polls, 1u);
  // A cancelled poller starts no further poll (the next would be due in 30 s anyway).
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Standins::calls("cec-client").size(), polls);
}
