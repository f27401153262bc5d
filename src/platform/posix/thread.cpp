#include "platform/thread.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>
#include <new>

namespace Orvanta::OvComm::platform {
namespace {

struct Start {
  void (*routine)(void*);
  void* argument;
};

void* Run(void* start) {
  Start copy = *static_cast<Start*>(start);
  delete static_cast<Start*>(start);
  copy.routine(copy.argument);
  return nullptr;
}

pthread_mutex_t* Mutex(unsigned char* storage) {
  return std::launder(reinterpret_cast<pthread_mutex_t*>(storage));
}

}  // namespace

// The handle is a heap record holding the pthread_t, which is not a pointer everywhere.
ThreadHandle ThreadStart(void (*routine)(void*), void* argument) {
  auto* start = new (std::nothrow) Start{routine, argument};
  auto* thread = new (std::nothrow) pthread_t;
  if (!start || !thread || pthread_create(thread, nullptr, Run, start) != 0) {
    delete start;
    delete thread;
    return nullptr;
  }
  return thread;
}

bool ThreadWait(ThreadHandle handle, unsigned milliseconds) {
  auto* thread = static_cast<pthread_t*>(handle);
  // A thread that waits for itself times out on Windows; keep the handle alike.
  if (pthread_equal(*thread, pthread_self())) return false;
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);  // the clock pthread_timedjoin_np measures by
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  int result;
  do {
    result = pthread_timedjoin_np(*thread, nullptr, &deadline);
  } while (result == EINTR);
  if (result == ETIMEDOUT) return false;
  delete thread;
  return true;
}

void ThreadAbandon(ThreadHandle handle) {
  auto* thread = static_cast<pthread_t*>(handle);
  pthread_detach(*thread);
  delete thread;
}

// Raising a thread above the others needs privileges a host rarely has here; the threads run
// at the normal priority.
void ThreadRaisePriority(ThreadHandle) {}

void ThreadSleep(unsigned milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

std::uintptr_t ThreadCurrentId() {
  // The address of a thread's own variable is unique among running threads and never 0.
  static thread_local char marker;
  return reinterpret_cast<std::uintptr_t>(&marker);
}

Lock::Lock() {
  static_assert(sizeof(pthread_mutex_t) <= sizeof storage_);
  static_assert(alignof(pthread_mutex_t) <= 8);
  pthread_mutex_init(new (storage_) pthread_mutex_t, nullptr);
}

Lock::~Lock() { pthread_mutex_destroy(Mutex(storage_)); }

void Lock::Acquire() { pthread_mutex_lock(Mutex(storage_)); }

void Lock::Release() { pthread_mutex_unlock(Mutex(storage_)); }

}  // namespace Orvanta::OvComm::platform
