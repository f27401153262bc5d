#include "hub.h"

#include <algorithm>

namespace ovcat {

void Hub::Wait(std::uint64_t& seen, Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  bool data = data_.exchange(false);
  bool soon = soon_.exchange(false);
  if (!data && !soon) {
    sleeping_.store(true);
    // News between the first look and the store is taken here (or wakes the wait).
    data = data_.exchange(false);
    soon = soon_.exchange(false);
    if (data || soon) sleeping_.store(false);
  }
  // Chunks with more behind them make the main thread nap, and what follows them is taken
  // with them; a chunk that came alone while it was busy is taken at once.
  if (soon)
    deadline = std::min(deadline, Clock::now() + kSoon);
  else if (data)
    deadline = Clock::time_point::min();
  // A deadline that has passed is no wait: waiting on the condition would still give the
  // processor away, once per round of a loop that has more to do at once.
  if (Clock::now() < deadline) wake_.wait_until(lock, deadline, [&] { return events_ != seen; });
  sleeping_.store(false);
  seen = events_;
}

bool Hub::WaitFor(const std::function<bool()>& done, Clock::duration limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return wake_.wait_for(lock, limit, done);
}

}  // namespace ovcat
