#include "support/task.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/log.hpp"
#include "test_util.hpp"

using namespace orvella;
using namespace orvella::testing;
using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kSanitizerStackFactor = 8;
#else
constexpr std::size_t kSanitizerStackFactor = 1;
#endif

// Log lines go into a pipe for the duration of a test. Reading them back from the pipe also
// orders the tasks' writes before the end of the test.
class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(fds_[0], F_SETFL, O_NONBLOCK), 0);
    setLogDescriptor(fds_[1]);
  }
  void TearDown() override {
    setLogDescriptor(2);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  // Lines (without the time stamp) that contain needle, once at least one does or after 10 s.
  std::vector<std::string> waitForLines(const std::string& needle) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      char buf[4096];
      for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) text_.append(buf, static_cast<std::size_t>(n));
      std::vector<std::string> found;
      for (std::size_t start = 0, end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text_.substr(start, end - start);
        if (line.find(needle) != std::string::npos) found.push_back(line.substr(20));
      }
      if (!found.empty() || std::chrono::steady_clock::now() > deadline) return found;
      pollfd pfd{fds_[0], POLLIN, 0};
      (void)::poll(&pfd, 1, 100);
    }
  }

 private:
  int fds_[2] = {-1, -1};
  std::string text_;
};

struct NotAnException {
  int code;
};

TEST_F(TaskTest, EscapingExceptionIsLoggedOnceAndEndsOnlyThatTask) {
  struct Case {
    const char* name;
    std::function<void()> fn;
    const char* line;
  };
  const Case cases[] = {
      {"thrower-std", [] { throw std::runtime_error("disk on fire"); },
       "❌ Task thrower-std durch Ausnahme beendet: disk on fire"},
      {"thrower-other", [] { throw NotAnException{7}; },
       "❌ Task thrower-other durch Ausnahme beendet: unbekannte Ausnahme"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(startTask(c.name, c.fn)) << c.name;
    EXPECT_EQ(waitForLines(c.name), std::vector<std::string>{c.line});

    // The process goes on and new tasks still run.
    std::promise<void> ran;
    ASSERT_TRUE(startTask("after", [&ran] { ran.set_value(); }));
    ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready) << c.name;
    EXPECT_EQ(waitForLines(c.name).size(), 1u) << c.name;
  }
}

TEST_F(TaskTest, ThreadThatCannotBeCreatedIsAnErrorAndFnNeverRuns) {
  // More than the whole address space of the process, so no stack can be mapped for it.
  const std::size_t absurd = sizeof(void*) >= 8 ? std::size_t{1} << 50 : std::size_t{3} << 30;
  auto ran = std::make_shared<std::atomic<bool>>(false);
  Status st = startTask(
      "huge", [ran] { *ran = true; }, absurd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("failed to start task huge: ", 0), 0u) << st.error().text();
  // fn was destroyed before startTask returned: no thread holds it, now or later.
  EXPECT_EQ(ran.use_count(), 1);
  EXPECT_FALSE(*ran);
}

TEST_F(TaskTest, RunsNamedWithTheRequestedStack) {
  // Roughly what was asked for: page rounding at most, never the 8 MiB default.
  constexpr std::size_t slack = 64 * 1024;
  const std::size_t task = kTaskStackBytes * kSanitizerStackFactor;
  const auto minimum = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  struct Case {
    const char* name;
    std::size_t requested;
    std::size_t least, most;
  };
  const Case cases[] = {
      {"default", kTaskStackBytes, task, task + slack},
      {"one-mebibyte", 1024 * 1024, 1024 * 1024 * kSanitizerStackFactor, 1024 * 1024 * kSanitizerStackFactor + slack},
      // Below the system's minimum the minimum is used (a sanitizer's runtime raises it further).
      {"tiny", 1024, minimum, kSanitizerStackFactor > 1 ? SIZE_MAX : minimum + slack},
      // Thread names are cut to 15 bytes.
      {"a-very-long-task-name", kTaskStackBytes, task, task + slack},
  };
  for (const auto& c : cases) {
    std::promise<std::pair<std::size_t, std::string>> seen;
    auto run = [&seen] {
      pthread_attr_t attr;
      void* addr = nullptr;
      std::size_t size = 0;
      if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstack(&attr, &addr, &size);
        pthread_attr_destroy(&attr);
      }
      char name[16] = {0};
      pthread_getname_np(pthread_self(), name, sizeof name);
      seen.set_value({size, name});
    };
    Status st = c.requested == kTaskStackBytes ? startTask(c.name, run) : startTask(c.name, run, c.requested);
    ASSERT_TRUE(st) << c.name << ": " << st.error().text();
    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << c.name;
    auto [size, name] = future.get();
    EXPECT_GE(size, c.least) << c.name;
    // glibc hands a new thread a cached stack of an ended thread when that one is at most four
    // times the size asked for: under a sanitizer's larger stacks an ended 8 MiB thread's stack
    // qualifies. Without one, the bound still tells a set size from the 8 MiB default.
    EXPECT_LE(size, std::max(c.most, 4 * c.least)) << c.name;
    EXPECT_EQ(name, std::string(c.name).substr(0, 15));
  }
}

TEST(TaskPriority, LoweredForTheCallingTaskAndWhatItStartsOnly) {
  errno = 0;
  const int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  ASSERT_FALSE(base == -1 && errno != 0);
  std::promise<std::pair<int, std::string>> seen;
  ASSERT_TRUE(startTask("lowered", [&seen] {
    lowerCurrentTaskPriority(5);
    const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    // A process started from here inherits it.
    std::string child;
    if (FILE* p = ::popen("cut -d' ' -f19 /proc/self/stat", "r")) {
      char buf[32] = {0};
      if (std::fgets(buf, sizeof buf, p)) child = buf;
      ::pclose(p);
    }
    seen.set_value({own, child});
  }));
  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto [own, child] = future.get();
  EXPECT_EQ(own, std::min(base + 5, 19));
  EXPECT_EQ(child, std::to_string(std::min(base + 5, 19)) + "\n");
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), base);
}

// A gate that jobs wait at until the test opens it, counting how many wait at once.
class Gate {
 public:
  void pass() {
    std::unique_lock lk(m_);
    ++waiting_;
    most_ = std::max(most_, waiting_);
    changed_.notify_all();
    changed_.wait(lk, [this] { return open_; });
    --waiting_;
  }
  bool awaitWaiting(int n) {
    std::unique_lock lk(m_);
    return changed_.wait_for(lk, 10s, [&] { return waiting_ == n; });
  }
  void open() {
    std::lock_guard lk(m_);
    open_ = true;
    changed_.notify_all();
  }
  int most() {
    std::lock_guard lk(m_);
    return most_;
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  int waiting_ = 0, most_ = 0;
  bool open_ = false;
};

TEST(BlockingPool, RunsEveryJobInOrderOnAtMostItsBoundWithoutMakingTheCallerWait) {
  const std::uint64_t createdBefore = threadsCreated();
  Gate gate;
  std::mutex m;
  std::vector<int> order;
  std::promise<void> last;
  {
    BlockingPool pool(2);
    // Two jobs hang at the gate and hold both threads; twenty more queue behind them, and posting
    // them returns while nothing can run.
    for (int i = 0; i < 2; ++i) pool.post("held", [&gate] { gate.pass(); });
    ASSERT_TRUE(gate.awaitWaiting(2));
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i)
      pool.post("queued", [&, i] {
        std::lock_guard lk(m);
        order.push_back(i);
      });
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    {
      std::lock_guard lk(m);
      EXPECT_TRUE(order.empty());
    }
    EXPECT_EQ(pool.threads(), 2u);
    gate.open();
    pool.post("last", [&last] { last.set_value(); });
    ASSERT_EQ(last.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(pool.threads(), 2u);
  }
  EXPECT_EQ(gate.most(), 2);
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, expected);
  // One thread runs them exactly in the order posted.
  order.clear();
  Gate second;
  {
    BlockingPool one(1);
    one.post("held", [&second] { second.pass(); });
    ASSERT_TRUE(second.awaitWaiting(1));
    for (int i = 0; i < 20; ++i)
      one.post("queued", [&, i] {
        std::lock_guard lk(m);
        order.push_back(i);
      });
    second.open();
  }
  EXPECT_EQ(order, expected);
  // The counter of created threads saw exactly the pools' three.
  EXPECT_EQ(threadsCreated() - createdBefore, 3u);
}

TEST(BlockingPool, SequentialJobsReuseItsThreadsAndTheCounterAgrees) {
  const std::uint64_t createdBefore = threadsCreated();
  BlockingPool pool(3);
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    std::promise<std::string> ran;
    pool.post("job-" + std::to_string(i % 2), [&ran] {
      char name[16] = {0};
      pthread_getname_np(pthread_self(), name, sizeof name);
      ran.set_value(name);
    });
    auto f = ran.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    names.insert(f.get());
  }
  // Each job runs on a thread named after it.
  EXPECT_EQ(names, (std::set<std::string>{"job-0", "job-1"}));
  EXPECT_GE(pool.threads(), 1u);
  EXPECT_LE(pool.threads(), 3u);
  EXPECT_EQ(threadsCreated() - createdBefore, pool.threads());
}

TEST_F(TaskTest, JobThatThrowsIsLoggedAndThePoolGoesOn) {
  BlockingPool pool(1);
  pool.post("pool-thrower", [] { throw std::runtime_error("fsync refused"); });
  EXPECT_EQ(waitForLines("pool-thrower"),
            std::vector<std::string>{"❌ Task pool-thrower durch Ausnahme beendet: fsync refused"});
  std::promise<void> ran;
  pool.post("after", [&ran] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pool.threads(), 1u);
}

}  // namespace
