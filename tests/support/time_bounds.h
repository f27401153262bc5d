// How long a test waits. A bound is written in native milliseconds, as it holds on this machine
// without an emulator: kEventMs for an event that must come (only a hang exceeds it), kQuickMs
// for an end that must come "quickly". Every wait helper in the support that takes an int bound
// (Eventually, Script::WaitFor, ReadUntil, Plain's Accept, Recv, RecvExact, RecvFrom and Quiet)
// scales it by TimeScale() itself; Ms() scales a bound for the waits that take a duration
// (condition variables, futures, a serial line's Receive and WaitQueued) and for deadlines.
#pragma once

#include <chrono>
#include <thread>

namespace ovtest {

constexpr int kEventMs = 10000;
constexpr int kQuickMs = 2000;

// Timing bounds are multiplied by this: 1 natively, more under an emulator (Wine starts
// threads and wakes waiters several times slower).
inline int TimeScale() {
#ifdef _WIN32
  return 3;
#else
  return 1;
#endif
}

inline std::chrono::milliseconds Ms(int ms) { return std::chrono::milliseconds(ms * TimeScale()); }

// Polls pred every millisecond or so until it holds or ms (scaled) pass.
template <typename Pred>
bool Eventually(Pred pred, int ms = kEventMs) {
  auto deadline = std::chrono::steady_clock::now() + Ms(ms);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace ovtest
