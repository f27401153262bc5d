// ovcat's one clock: every deadline, delay and stamp is a point or a span of it.
#pragma once

#include <chrono>

namespace ovcat {

using Clock = std::chrono::steady_clock;

// A count of seconds as the clock's duration.
inline Clock::duration Seconds(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace ovcat
