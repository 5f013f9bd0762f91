#include "reconnect_backoff.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace orvella;
using namespace std::chrono_literals;

namespace {

struct Range {
  std::chrono::nanoseconds low, high;
};

}  // namespace

// Every failure wait lies in [nominal/2, nominal] of the doubling sequence, capped at 60 s
// before the draw; over many seeds the draws reach close to both ends, so the spread is real.
TEST(ReconnectBackoff, FailureWaitsStayInTheirBand) {
  const std::vector<Range> bands = {{2500ms, 5s},  {5s, 10s},  {10s, 20s}, {20s, 40s},
                                    {30s, 60s},    {30s, 60s}, {30s, 60s}};
  std::vector<std::chrono::nanoseconds> lowest(bands.size(), 1h), highest(bands.size(), 0s);
  for (uint64_t seed = 1; seed <= 2000; ++seed) {
    ReconnectBackoff b(seed);
    for (size_t i = 0; i < bands.size(); ++i) {
      const auto w = b.afterFailure();
      ASSERT_GE(w, bands[i].low) << "seed " << seed << " attempt " << i;
      ASSERT_LE(w, bands[i].high) << "seed " << seed << " attempt " << i;
      lowest[i] = std::min(lowest[i], w);
      highest[i] = std::max(highest[i], w);
    }
    EXPECT_EQ(b.nominal(), 60s);
  }
  for (size_t i = 0; i < bands.size(); ++i) {
    const auto width = bands[i].high - bands[i].low;
    EXPECT_LT(lowest[i] - bands[i].low, width / 50) << "attempt " << i;
    EXPECT_LT(bands[i].high - highest[i], width / 50) << "attempt " << i;
  }
}

// The wait after a lost connection is drawn from [1 s, 10 s] whatever the nominal delay, leaves
// the doubling alone, and reset() starts the sequence at 5 s again.
TEST(ReconnectBackoff, LostWaitAndReset) {
  ReconnectBackoff b(42);
  (void)b.afterFailure();
  (void)b.afterFailure();
  EXPECT_EQ(b.nominal(), 20s);
  for (int i = 0; i < 1000; ++i) {
    const auto w = b.afterLost();
    ASSERT_GE(w, 1s);
    ASSERT_LE(w, 10s);
  }
  EXPECT_EQ(b.nominal(), 20s);
  b.reset();
  const auto w = b.afterFailure();
  EXPECT_GE(w, 2500ms);
  EXPECT_LE(w, 5s);
}

// The same seed gives the same waits; different seeds, as two processes get, differ.
TEST(ReconnectBackoff, SeedDecidesTheDraws) {
  ReconnectBackoff a(7), b(7), c(8);
  std::vector<std::chrono::nanoseconds> wa, wb, wc;
  for (int i = 0; i < 5; ++i) {
    wa.push_back(a.afterFailure());
    wb.push_back(b.afterFailure());
    wc.push_back(c.afterFailure());
  }
  EXPECT_EQ(wa, wb);
  EXPECT_NE(wa, wc);
  EXPECT_NE(processRandomSeed(), processRandomSeed());
}

// The comparison switch gives today's fixed waits: 5 s after a lost connection, 5, 10, 20, 40,
// 60, 60 s after failures.
TEST(ReconnectBackoff, FixedWaits) {
  ReconnectBackoff b(1);
  b.setFixed(true);
  EXPECT_EQ(b.afterLost(), 5s);
  std::vector<long> waits;
  for (int i = 0; i < 6; ++i) waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(b.afterFailure()).count());
  EXPECT_EQ(waits, (std::vector<long>{5, 10, 20, 40, 60, 60}));
}
