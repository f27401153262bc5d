// Threads and the lock, as the library's logic sees them on every platform.
#pragma once

#include <cstdint>

namespace Orvanta::OvComm::platform {

// An opaque thread handle; null is none.
using ThreadHandle = void*;

// Starts routine(argument) on a new thread at once. Returns null when no thread can be made.
ThreadHandle ThreadStart(void (*routine)(void*), void* argument);
// Waits up to milliseconds for the thread to end. Returns true when it has ended (or its handle
// cannot be waited on); its handle is then released and must not be used again. A thread that
// waits for itself gets false, and its handle stays valid.
bool ThreadWait(ThreadHandle thread, unsigned milliseconds);
// Releases the handle of a thread that may still run; the thread goes on by itself.
void ThreadAbandon(ThreadHandle thread);
// THREAD_PRIORITY_HIGHEST on Windows; nothing on POSIX, where raising needs privileges.
void ThreadRaisePriority(ThreadHandle thread);
// Suspends the calling thread for about milliseconds.
void ThreadSleep(unsigned milliseconds);

// An identifier for the calling thread, never 0.
std::uintptr_t ThreadCurrentId();

// A mutual-exclusion lock (a critical section on Windows). Not recursive.
class Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  void Acquire();
  void Release();

 private:
  alignas(8) unsigned char storage_[64];
};

class LockGuard {
 public:
  explicit LockGuard(Lock& lock) : lock_(lock) { lock_.Acquire(); }
  ~LockGuard() { lock_.Release(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Lock& lock_;
};

}  // namespace Orvanta::OvComm::platform
