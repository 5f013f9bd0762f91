#include "support/task.hpp"

#include <limits.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

}  // namespace orvella
