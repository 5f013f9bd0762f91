#include <gtest/gtest.h>

#include <thread>

#include "support/context.hpp"
#include "support/error.hpp"
#include "support/log.hpp"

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
