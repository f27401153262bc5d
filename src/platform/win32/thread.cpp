/*
 * Builds the threads and the lock on Win32 handles and critical sections. ThreadStart hands
 * routine and argument to Run in a heap block, which belongs to the new thread once CreateThread
 * succeeds. Lock constructs its critical section inside its own byte storage, and Acquire, Release
 * and the destructor reach it there through Section.
 */
#include "platform/thread.h"

#include <windows.h>

#include <new>

namespace Orvanta::OvComm::platform {
namespace {

struct Start {
  void (*routine)(void*);
  void* argument;
};

DWORD WINAPI Run(LPVOID start) {
  // Copied and freed before the routine runs, so the block is not leaked if the routine ends the
  // thread itself.
  Start copy = *static_cast<Start*>(start);
  delete static_cast<Start*>(start);
  copy.routine(copy.argument);
  return 0;
}

CRITICAL_SECTION* Section(unsigned char* storage) {
  return std::launder(reinterpret_cast<CRITICAL_SECTION*>(storage));
}

}  // namespace

ThreadHandle ThreadStart(void (*routine)(void*), void* argument) {
  auto* start = new (std::nothrow) Start{routine, argument};
  if (!start) return nullptr;
  HANDLE thread = CreateThread(nullptr, 0, Run, start, 0, nullptr);
  if (!thread) {
    // Run never started, so the block still belongs to this call.
    delete start;
    return nullptr;
  }
  return thread;
}

bool ThreadWait(ThreadHandle thread, unsigned milliseconds) {
  // WAIT_FAILED means the handle cannot be waited on; it is released like that of an ended
  // thread, so that the caller does not wait on it forever.
  if (WaitForSingleObject(thread, milliseconds) == WAIT_TIMEOUT) return false;
  CloseHandle(thread);
  return true;
}

void ThreadAbandon(ThreadHandle thread) { CloseHandle(thread); }

void ThreadRaisePriority(ThreadHandle thread) {
  SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST);
}

void ThreadSleep(unsigned milliseconds) { Sleep(milliseconds); }

std::uintptr_t ThreadCurrentId() { return GetCurrentThreadId(); }

Lock::Lock() {
  static_assert(sizeof(CRITICAL_SECTION) <= sizeof storage_);
  static_assert(alignof(CRITICAL_SECTION) <= 8);
  // Placement new starts the object's lifetime in the raw bytes, which the launder in Section
  // relies on.
  InitializeCriticalSection(new (storage_) CRITICAL_SECTION);
}

Lock::~Lock() { DeleteCriticalSection(Section(storage_)); }

void Lock::Acquire() { EnterCriticalSection(Section(storage_)); }

void Lock::Release() { LeaveCriticalSection(Section(storage_)); }

}  // namespace Orvanta::OvComm::platform
