#include "support/liveness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/service.hpp"

using namespace orvella;
using namespace std::chrono_literals;

namespace {

// Waits until `l` has not beaten for `age`; it never beats again on its own in these tests.
void letGoStale(const Liveness& l, Clock::duration age) {
  while (l.sinceLastBeat() <= age) std::this_thread::sleep_for(age / 4);
}

TEST(Liveness, IdleWaitBeatsEveryTickUntilThePredicateHolds) {
  Liveness l;
  l.setTick(10ms);
  std::mutex m;
  std::condition_variable_any cv;
  bool ready = false;
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    std::unique_lock lk(m);
    EXPECT_TRUE(l.wait(Context::background(), cv, lk, [&] { return ready; }));
    returned = true;
  });
  // While it waits, the beats keep coming: long after the wait began, the last beat is recent.
  // (Ticks are 10 ms; the margins only allow for a slow machine.)
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(l.sinceLastBeat(), 400ms);
  EXPECT_FALSE(returned);
  {
    std::lock_guard lk(m);
    ready = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_TRUE(returned);
}

TEST(Liveness, WaitEndsWithItsContext) {
  Liveness l;
  l.setTick(10ms);
  std::mutex m;
  std::condition_variable_any cv;
  const Context ctx = Context::withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    ctx.cancel();
  });
  std::unique_lock lk(m);
  EXPECT_FALSE(l.wait(ctx, cv, lk, [] { return false; }));
  canceller.join();
}

TEST(Liveness, SleepBeatsThroughALongBackOffAndEndsEarlyOnCancel) {
  Liveness l;
  l.setTick(10ms);
  std::atomic<bool> slept{false};
  std::thread sleeper([&] { slept = l.sleepFor(Context::background(), 600ms); });
  std::this_thread::sleep_for(400ms);
  EXPECT_LT(l.sinceLastBeat(), 300ms);  // beats came during the sleep, not only at its start
  sleeper.join();
  EXPECT_TRUE(slept);

  const Context ctx = Context::withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    ctx.cancel();
  });
  const auto start = Clock::now();
  EXPECT_FALSE(l.sleepFor(ctx, 60s));
  EXPECT_LT(Clock::now() - start, 30s);
  canceller.join();
}

TEST(Liveness, NoteProgressBeatsOnlyTheLivenessBoundToThisThread) {
  Liveness outer, inner;
  noteProgress();  // nothing bound: nothing happens
  letGoStale(outer, 20ms);
  letGoStale(inner, 20ms);
  {
    const Liveness::Binding b1(outer);
    EXPECT_EQ(Liveness::current(), &outer);
    {
      const Liveness::Binding b2(inner);
      noteProgress();
      EXPECT_LT(inner.sinceLastBeat(), 20ms);
      EXPECT_GT(outer.sinceLastBeat(), 20ms);
      // Another thread has no binding of its own.
      std::thread([&] {
        EXPECT_EQ(Liveness::current(), nullptr);
        noteProgress();
      }).join();
      EXPECT_GT(outer.sinceLastBeat(), 20ms);
    }
    EXPECT_EQ(Liveness::current(), &outer);
    noteProgress();
    EXPECT_LT(outer.sinceLastBeat(), 20ms);
  }
  EXPECT_EQ(Liveness::current(), nullptr);
}

TEST(ServiceWatchdog, AllLoopsMustHaveBeatenWithinHalfTheInterval) {
  Liveness fresh, stale;
  letGoStale(stale, 60ms);
  fresh.beat();
  const Liveness* none[] = {&fresh};
  const Liveness* both[] = {&fresh, &stale};
  const Liveness* justStale[] = {&stale};
  EXPECT_TRUE(loopsAlive(none, 10s));
  EXPECT_TRUE(loopsAlive(both, 10s));
  EXPECT_FALSE(loopsAlive(both, 100ms));  // 60 ms and more is beyond half of 100 ms
  EXPECT_FALSE(loopsAlive(justStale, 100ms));
  EXPECT_TRUE(loopsAlive(std::span<const Liveness* const>{}, 100ms));
  EXPECT_EQ(serviceWatchdogPeriod(8s), 2s);
}

}  // namespace
