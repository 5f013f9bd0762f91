#include "support/task.hpp"

#include <limits.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

#include "support/log.hpp"

namespace orvella {

namespace {

struct TaskStart {
  std::string name;
  std::function<void()> fn;
};

void runGuarded(const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    logf("❌ Task {} durch Ausnahme beendet: {}", name, e.what());
  } catch (...) {
    logf("❌ Task {} durch Ausnahme beendet: unbekannte Ausnahme", name);
  }
}

void* taskMain(void* arg) {
  std::unique_ptr<TaskStart> start(static_cast<TaskStart*>(arg));
  // Thread names are at most 15 bytes; they show in ps, top and core dumps.
  (void)pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  runGuarded(start->name, start->fn);
  return nullptr;
}

std::atomic<std::uint64_t> createdThreads{0};

// Creates a thread that runs fn under name with a stack of stackBytes; detached, or joinable with
// its handle in *joinable.
Status createThread(const std::string& name, std::function<void()> fn, std::size_t stackBytes,
                    pthread_t* joinable) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return fail("failed to start task " + name, errnoError(rc));
  (void)pthread_attr_setdetachstate(&attr, joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitizer builds need far more: AddressSanitizer's redzones make frames up to twenty times
  // larger (decoding JSON at the nesting limit touches about 1.25 MiB), and ThreadSanitizer keeps
  // about 780 KiB of thread state in static TLS at the top of the stack. A request beyond an
  // eighth of the address space must stay impossible rather than wrap around to a small stack.
  stackBytes = stackBytes <= SIZE_MAX / 8 ? stackBytes * 8 : SIZE_MAX;
#endif
  if (const auto least = static_cast<std::size_t>(PTHREAD_STACK_MIN); stackBytes < least) stackBytes = least;
  (void)pthread_attr_setstacksize(&attr, stackBytes);

  auto start = std::make_unique<TaskStart>(TaskStart{name, std::move(fn)});
  pthread_t thread;
  // The launcher itself: the one place where the agent creates a thread.
  const int rc = pthread_create(&thread, &attr, taskMain, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail("failed to start task " + name, errnoError(rc));
  (void)start.release();  // owned by the new thread now
  createdThreads.fetch_add(1, std::memory_order_relaxed);
  if (joinable) *joinable = thread;
  return ok();
}

}  // namespace

Status startTask(std::string name, std::function<void()> fn, std::size_t stackBytes) {
  return createThread(name, std::move(fn), stackBytes, nullptr);
}

std::uint64_t threadsCreated() { return createdThreads.load(std::memory_order_relaxed); }

BlockingPool::BlockingPool(std::size_t maxThreads) : maxThreads_(std::max<std::size_t>(maxThreads, 1)) {}

BlockingPool::~BlockingPool() {
  std::vector<pthread_t> threads;
  {
    std::lock_guard lk(m_);
    stopping_ = true;
    threads = threads_;
  }
  ready_.notify_all();
  for (pthread_t t : threads) (void)pthread_join(t, nullptr);
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lk(m_);
  return threads_.size();
}

void BlockingPool::post(std::string name, std::function<void()> fn) {
  std::unique_lock lk(m_);
  jobs_.push_back(Job{std::move(name), std::move(fn)});
  if (idle_ >= jobs_.size() || threads_.size() >= maxThreads_) {
    lk.unlock();
    ready_.notify_one();
    return;
  }
  // No idle thread for this job and room for one more: created under the lock, so two posts
  // cannot both pass the bound. Creating a thread does not wait for any other thread.
  pthread_t thread;
  auto created = createThread("pool", [this] { work(); }, kTaskStackBytes, &thread);
  if (created) {
    threads_.push_back(thread);
    return;
  }
  const bool none = threads_.empty();
  lk.unlock();
  // The job waits for a thread that exists; without any, the next post tries again.
  logf("❌ {}{}", created.error().text(), none ? " (queued until a pool thread exists)" : "");
  ready_.notify_one();
}

void BlockingPool::work() {
  std::unique_lock lk(m_);
  for (;;) {
    ++idle_;
    ready_.wait(lk, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping, and nothing left to run
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    (void)pthread_setname_np(pthread_self(), job.name.substr(0, 15).c_str());
    runGuarded(job.name, job.fn);
    job = Job{};  // what the job captured goes now, not when the next one arrives
    (void)pthread_setname_np(pthread_self(), "pool");
    lk.lock();
  }
}

BlockingPool& blockingPool() {
  // Never destroyed: the exit must not wait for a job that hangs.
  static BlockingPool* pool = new BlockingPool(kBlockingPoolThreads);
  return *pool;
}

void runBlocking(std::string name, std::function<void()> fn) { blockingPool().post(std::move(name), std::move(fn)); }

void lowerCurrentTaskPriority(int increment) {
  // On Linux the nice value belongs to the thread; PRIO_PROCESS with a thread id addresses it.
  const auto tid = static_cast<id_t>(::gettid());
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, tid);
  if (current == -1 && errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, tid, std::min(current + increment, 19));
}

}  // namespace orvella
