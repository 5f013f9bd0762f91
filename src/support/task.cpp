#include "support/task.hpp"

#include <limits.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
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

}  // namespace

Status startTask(std::string name, std::function<void()> fn, std::size_t stackBytes) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return fail("failed to start task " + name, errnoError(rc));
  (void)pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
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
  // The launcher itself: the one place where the agent creates a thread for a task.
  const int rc = pthread_create(&thread, &attr, taskMain, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail("failed to start task " + name, errnoError(rc));
  (void)start.release();  // owned by the new thread now
  return ok();
}

void lowerCurrentTaskPriority(int increment) {
  // On Linux the nice value belongs to the thread; PRIO_PROCESS with a thread id addresses it.
  const auto tid = static_cast<id_t>(::gettid());
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, tid);
  if (current == -1 && errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, tid, std::min(current + increment, 19));
}

struct TaskStarter::State {
  struct Item {
    std::string name;
    std::function<void()> fn;
    OnFailure onFailure;
  };
  std::mutex m;
  std::condition_variable cv;
  std::deque<Item> pending;  // guarded by m
  bool running = false;      // the starter thread exists; guarded by m
  bool stopping = false;     // guarded by m

  static void launch(Item& item) {
    if (auto st = startTask(std::move(item.name), std::move(item.fn)); !st && item.onFailure)
      item.onFailure(st.error().text());
  }

  void run() {
    std::unique_lock lk(m);
    for (;;) {
      cv.wait(lk, [&] { return stopping || !pending.empty(); });
      if (pending.empty()) {
        running = false;
        cv.notify_all();
        return;
      }
      Item item = std::move(pending.front());
      pending.pop_front();
      lk.unlock();
      launch(item);
      lk.lock();
    }
  }
};

TaskStarter::TaskStarter(std::string name) : name_(std::move(name)), state_(std::make_shared<State>()) {}

TaskStarter::~TaskStarter() {
  std::unique_lock lk(state_->m);
  state_->stopping = true;
  state_->cv.notify_all();
  state_->cv.wait(lk, [&] { return !state_->running; });
}

void TaskStarter::start(std::string name, std::function<void()> fn, OnFailure onFailure) {
  State::Item item{std::move(name), std::move(fn), std::move(onFailure)};
  {
    std::lock_guard lk(state_->m);
    if (!state_->running) {
      // The starter thread is created on first use and again after it could not be.
      if (auto st = startTask(name_, [state = state_] { state->run(); }); st) state_->running = true;
    }
    if (state_->running) {
      state_->pending.push_back(std::move(item));
      state_->cv.notify_all();
      return;
    }
  }
  State::launch(item);
}

}  // namespace orvella
