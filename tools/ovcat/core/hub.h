// The one lock and wake-up of ovcat: a Hub per run.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "clock.h"

namespace ovcat {

// The one lock and wake-up of ovcat: every hook and the standard input thread change state
// under it and wake the main thread, which waits here instead of polling.
class Hub {
 public:
  template <typename F>
  void Update(F&& change) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      change();
      ++events_;
    }
    wake_.notify_all();
  }
  void Notify() {
    Update([] {});
  }

  // Returns at once when something happened since seen, else waits until something does or
  // the deadline passes; seen then covers everything up to now.
  void Wait(std::uint64_t& seen, Clock::time_point deadline);
  // Waits, bounded, until done() (called under the lock) is true.
  bool WaitFor(const std::function<bool()>& done, Clock::duration limit);

  template <typename F>
  auto Locked(F&& read) {
    std::lock_guard<std::mutex> lock(mutex_);
    return read();
  }

  // Changed under the lock only.
  bool stop = false;
  std::string input;
  bool input_end = false;
  bool input_failed = false;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t events_ = 0;
};

}  // namespace ovcat
