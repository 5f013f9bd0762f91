#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/context.hpp"
#include "support/error.hpp"
#include "support/httpclient.hpp"
#include "support/log.hpp"
#include "support/service.hpp"

using namespace orvella;
using namespace std::chrono_literals;

TEST(Error, WrapsCauseLikePercentW) {
  Error inner = pathError("open", "/etc/orvella/config.json", EACCES);
  Error outer("failed to open config file", inner);
  EXPECT_EQ(outer.text(), "failed to open config file: open /etc/orvella/config.json: permission denied");
  EXPECT_EQ(outer.root().text(), "permission denied");
  Status s = fail("payload is nil");
  EXPECT_EQ(s.error().text(), "payload is nil");
}

TEST(Log, LineFormat) {
  std::string line = formatLogLine("Shutdown complete");
  ASSERT_EQ(line.size(), 20u + 17u + 1u);
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line[7], '/');
  EXPECT_EQ(line[10], ' ');
  EXPECT_EQ(line[13], ':');
  EXPECT_EQ(line.substr(20), "Shutdown complete\n");
  EXPECT_EQ(formatLogLine("stderr of a tool\n").substr(20), "stderr of a tool\n");
}

TEST(Log, LongMessagesAreCutWithTheCountDropped) {
  struct Case {
    std::string message;
    std::string kept;  // the message part of the line
    std::size_t dropped;
  };
  const std::string fits(kMaxLogMessageBytes, 'a');
  // "ä" is two bytes; the first one still fits, the second would not: the whole character goes.
  const std::string straddles = std::string(kMaxLogMessageBytes - 1, 'b') + "ä" + "tail";
  const Case cases[] = {
      {fits, fits, 0},
      {std::string(10 << 20, 'x'), std::string(kMaxLogMessageBytes, 'x'), (10u << 20) - kMaxLogMessageBytes},
      {straddles, std::string(kMaxLogMessageBytes - 1, 'b'), 2 + 4},
  };
  for (const auto& c : cases) {
    const std::string line = formatLogLine(c.message);
    EXPECT_LE(line.size(), 64u * 1024) << c.dropped;
    const std::string marker = c.dropped ? " … [" + std::to_string(c.dropped) + " Bytes abgeschnitten]" : "";
    EXPECT_EQ(line.substr(20), c.kept + marker + "\n") << c.dropped;
  }
}

TEST(Context, CancelEndsWaitsOfChildren) {
  Context root = Context::background();
  Context child = Context::withTimeout(root, 10s);
  std::jthread t([&] {
    std::this_thread::sleep_for(50ms);
    root.cancel();
  });
  auto start = Clock::now();
  EXPECT_FALSE(child.sleepFor(5s));
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(child.cancelled());
  EXPECT_EQ(child.err()->text(), "context canceled");
}

TEST(Context, DeadlineEndsWaitAndIsInherited) {
  Context root = Context::background();
  Context parent = Context::withTimeout(root, 100ms);
  Context child = Context::withTimeout(parent, 10s);
  EXPECT_FALSE(child.sleepFor(5s));
  EXPECT_TRUE(child.expired());
  EXPECT_EQ(child.err()->text(), "context deadline exceeded");
  EXPECT_FALSE(root.done());
  EXPECT_TRUE(Context::background().sleepFor(10ms));
}

// Which proxy the environment names for a URL: per scheme, with no_proxy exceptions, never for
// loopback hosts.
TEST(Error, CodesTravelWithTheChainAndLeaveTheTextAlone) {
  const Error inner(TlsErrc::UnexpectedEOF, "unexpected EOF");
  const Error outer("dial error", inner);
  EXPECT_EQ(outer.text(), "dial error: unexpected EOF");
  EXPECT_TRUE(outer.is(TlsErrc::UnexpectedEOF));
  EXPECT_FALSE(outer.is(TlsErrc::Failed));
  EXPECT_FALSE(outer.code());
  EXPECT_FALSE(Error("unexpected EOF").is(TlsErrc::UnexpectedEOF)) << "the text alone carries no code";
  const Error coded = outer.withCode(ProcessErrc::NotStarted);
  EXPECT_EQ(coded.text(), outer.text());
  EXPECT_TRUE(coded.is(ProcessErrc::NotStarted));
  EXPECT_TRUE(coded.is(TlsErrc::UnexpectedEOF));
}

// A URL that cannot be parsed is its own failure, told by its code: it names no request around it,
// where a transport failure names the request.
TEST(HttpClient, AnInvalidURLStandsAloneWithItsCode) {
  HttpRequest bad;
  bad.url = "http://[::1/x";
  auto parsed = httpDo(bad, Context::withTimeout(Context::background(), 5s));
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text(), "parse \"http://[::1/x\": invalid URL");
  EXPECT_TRUE(parsed.error().is(HttpErrc::InvalidURL));

  // A port nobody listens on: taken and given back.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  HttpRequest refused;
  refused.url = fmt::format("http://127.0.0.1:{}/", ntohs(addr.sin_port));
  auto transport = httpDo(refused, Context::withTimeout(Context::background(), 5s));
  ASSERT_FALSE(transport);
  EXPECT_TRUE(transport.error().text().starts_with("Get \"" + refused.url + "\": dial tcp "))
      << transport.error().text();
  EXPECT_FALSE(transport.error().is(HttpErrc::InvalidURL));
}

TEST(ServiceWatchdog, KeepAliveGoesOutAtAQuarterOfTheInterval) { EXPECT_EQ(serviceWatchdogPeriod(8s), 2s); }

TEST(ProxyFromEnvironment, SchemesExceptionsAndLoopback) {
  const char* names[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    ::unsetenv(n);
  }
  ::setenv("http_proxy", "http://proxy:3128", 1);
  ::setenv("HTTPS_PROXY", "proxy:8080", 1);
  ::setenv("no_proxy", "intranet.example, .corp.example,10.1.0.0/16, cdn.example:8443", 1);
  const std::pair<const char*, const char*> cases[] = {
      {"http://cdn.example/a.mp4", "http://proxy:3128"},
      {"https://cdn.example/a.mp4", "proxy:8080"},
      {"https://cdn.example:8443/a.mp4", ""},          // host and port listed
      {"http://intranet.example/x", ""},              // listed host
      {"http://media.intranet.example/x", ""},        // its subdomain
      {"http://notintranet.example/x", "http://proxy:3128"},
      {"http://a.corp.example/x", ""},                // listed domain with its dot
      {"http://10.1.2.3/x", ""},                      // in the listed range
      {"http://10.2.0.1/x", "http://proxy:3128"},
      {"http://127.0.0.1:3000/x", ""},                // loopback never
      {"https://localhost/x", ""},
      {"http://[::1]:8080/x", ""},
  };
  for (auto [url, want] : cases) EXPECT_EQ(proxyForURL(url), want) << url;
  ::setenv("NO_PROXY", "*", 1);
  ::unsetenv("no_proxy");
  EXPECT_EQ(proxyForURL("http://cdn.example/a.mp4"), "");
  for (const auto& [n, v] : saved) {
    if (v) {
      ::setenv(n, v->c_str(), 1);
    } else {
      ::unsetenv(n);
    }
  }
}
