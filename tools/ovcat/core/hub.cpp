#include "hub.h"

namespace ovcat {

void Hub::Wait(std::uint64_t& seen, Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A deadline that has passed is no wait: waiting on the condition would still give the
  // processor away, once per round of a loop that has more to do at once.
  if (Clock::now() < deadline) wake_.wait_until(lock, deadline, [&] { return events_ != seen; });
  seen = events_;
}

bool Hub::WaitFor(const std::function<bool()>& done, Clock::duration limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return wake_.wait_for(lock, limit, done);
}

}  // namespace ovcat
