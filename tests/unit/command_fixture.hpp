#pragma once
// Shared set-up of the command, CEC and VPN tests: the stand-ins of tests/standins first on PATH
// (sudo runs its arguments; cec-client, tailscale and sceneclip read their state from files), a
// scratch root for the agent's paths and a tiny scriptable HTTP server.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent.hpp"
#include "loopback_server.hpp"
#include "support/context.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"
#include "test_util.hpp"

namespace orvella::testing {

// Set once for the whole test binary, before any test starts a thread: the environment is not
// changed while other threads may read it.
class StandinEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    stateDir_ = std::make_unique<TempRoot>("orvella-standins");
    const char* path = std::getenv("PATH");
    const std::string standins = std::string(ORVELLA_SOURCE_DIR) + "/tests/standins";
    ::setenv("PATH", (standins + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    ::setenv("ORVELLA_E2E_DIR", stateDir_->path().c_str(), 1);
  }
  void TearDown() override { stateDir_.reset(); }
  static const std::string& stateDir() { return stateDir_->path(); }

 private:
  static inline std::unique_ptr<TempRoot> stateDir_;
};

inline const bool kStandinEnvironmentRegistered = [] {
  ::testing::AddGlobalTestEnvironment(new StandinEnvironment);
  return true;
}();

// State and call record of the stand-ins.
struct Standins {
  static std::string file(const std::string& name) { return StandinEnvironment::stateDir() + "/" + name; }
  static void reset() {
    for (const auto& entry : std::filesystem::directory_iterator(StandinEnvironment::stateDir()))
      std::filesystem::remove_all(entry.path());
  }
  static void setState(const std::string& program, const json& state) { put(file(program + ".json"), state.dump()); }
  static json state(const std::string& program) { return json::parse(slurp(file(program + ".json"))); }
  // Calls recorded by the stand-ins, oldest first; program empty: all of them.
  static std::vector<json> calls(const std::string& program = "") {
    std::vector<json> out;
    std::istringstream lines(slurp(file("calls.jsonl")));
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      json j = json::parse(line);
      if (program.empty() || j["program"] == program) out.push_back(std::move(j));
    }
    return out;
  }
};

// An Agent whose paths lie below a scratch directory; stand-ins reset for every test.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override { Standins::reset(); }

  std::unique_ptr<Agent> makeAgent(const std::string& gatewayURL = "127.0.0.1", int backendPort = 3000) {
    Config cfg;
    cfg.DeviceID = "pi-unit";
    cfg.GatewayURL = gatewayURL;
    cfg.TPM = false;
    Paths paths = Paths::under(root);
    paths.backendHTTPPort = backendPort;
    return std::make_unique<Agent>(cfg, paths, Context::background(), "");
  }

  TempRoot tempRoot{"orvella-cmd"};
  std::string root = tempRoot.path();
};

// Runs the agent's loop on this thread until done() holds or limit passes; true when it holds.
// Jobs of the pool post back to the loop meanwhile.
inline bool driveLoop(Agent& agent, const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto& loop = agent.loop();
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    loop.restart();
    if (loop.run_for(std::chrono::milliseconds(20)) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The result of an asynchronous command handler, started on the loop's thread (this one).
inline json awaitResult(Agent& agent, const std::function<void(Commands::Done)>& start) {
  std::optional<json> result;
  start([&result](CommandResult r) { result = std::move(r); });
  if (!driveLoop(agent, [&result] { return result.has_value(); })) return json{{"error", "no result within 60 s"}};
  return *result;
}

inline json runShell(Agent& agent, const Command& cmd) {
  return awaitResult(agent, [&](Commands::Done done) { agent.commands().executeShellCommand(cmd, std::move(done)); });
}

inline json runSwitchTV(Agent& agent, const Command& cmd) {
  return awaitResult(agent, [&](Commands::Done done) { agent.commands().executeSwitchTVCommand(cmd, std::move(done)); });
}

// A loopback HTTP/1.1 server (on LoopbackServer) that answers every request with the scripted
// status and body and records what it received. One connection at a time; closes after each answer.
class TinyHttpServer {
 public:
  struct Request {
    std::string head;  // request line and headers
    std::string body;
  };

  TinyHttpServer() : server_([this](int fd) { serve(fd); }) {
    if (!server_.ok()) std::abort();
  }
  TinyHttpServer(const TinyHttpServer&) = delete;
  TinyHttpServer& operator=(const TinyHttpServer&) = delete;

  int port() const { return server_.port(); }
  void answer(int status, std::string body) {
    std::lock_guard lk(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::vector<Request> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void serve(int c) {
    std::string data;
    char buf[4096];
    std::size_t headEnd = std::string::npos, want = 0;
    while (true) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
        auto cl = data.find("Content-Length: ");
        if (cl == std::string::npos) cl = data.find("content-length: ");
        want = cl != std::string::npos && cl < headEnd ? std::stoul(data.substr(cl + 16)) : 0;
      }
      if (headEnd != std::string::npos && data.size() >= headEnd + 4 + want) break;
    }
    std::string reply;
    {
      std::lock_guard lk(mu_);
      if (headEnd != std::string::npos) requests_.push_back({data.substr(0, headEnd), data.substr(headEnd + 4)});
      reply = "HTTP/1.1 " + std::to_string(status_) +
              " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body_.size()) +
              "\r\nConnection: close\r\n\r\n" + body_;
    }
    (void)!::write(c, reply.data(), reply.size());
  }

  mutable std::mutex mu_;
  int status_ = 200;
  std::string body_ = "{}";
  std::vector<Request> requests_;
  LoopbackServer server_;  // last: its thread ends before the members it uses
};

}  // namespace orvella::testing
