// The one lock and wake-up of ovcat: a Hub per run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "clock.h"

namespace ovcat {

// A stream's chunks that have more behind them are seen this late at the latest (Hub::Wait),
// and a link lets this many bytes pile up before it wakes the main thread at once (SocketLink).
constexpr auto kSoon = std::chrono::milliseconds(1);
constexpr int kSoonBytes = 1 << 20;

// The one lock and wake-up of ovcat: every hook and the standard input thread change state
// under it and wake the main thread, which waits here instead of polling.
//
// A stream's chunks come without the lock. One that filled its buffer has more behind it
// (NotifySoon): the main thread, once it has seen such news, naps for kSoon rather than being
// woken by every chunk, and takes what came in the meantime at once. One that did not ends what
// its socket held (NotifyData): it is seen at once, unless the main thread naps, which ends
// within kSoon anyway. So a bulk stream wakes the main thread about once per kSoon instead of
// once per chunk, while a chunk that comes alone (a reply, a keystroke) is seen at once.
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
  void NotifySoon() { Tell(soon_); }
  void NotifyData() { Tell(data_); }

  // Returns at once when something happened since seen, else waits until something does or
  // the deadline passes; seen then covers everything up to now. After NotifySoon's news the
  // wait is a nap of kSoon at most, after NotifyData's none. The main thread's only; every wait
  // of its loop is followed by a look at every endpoint.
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
  // A hook stores its flag, then looks whether the main thread sleeps until woken; the main
  // thread says it does so, then takes the flags (all sequentially consistent): one of the
  // two sees the other, so the main thread either takes the news or is woken. A wake covers
  // every link's news, as the main thread then looks at them all: the flag is taken back.
  void Tell(std::atomic<bool>& flag) {
    flag.store(true);
    if (!sleeping_.load()) return;
    flag.store(false);
    Notify();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t events_ = 0;
  std::atomic<bool> soon_{false};      // NotifySoon's news not taken yet
  std::atomic<bool> data_{false};      // NotifyData's
  std::atomic<bool> sleeping_{false};  // the main thread waits until woken
};

}  // namespace ovcat
