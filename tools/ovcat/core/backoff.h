// The waits between attempts to get a device, a peer or a broker back: a tenth of a second
// first, doubled after each failed attempt up to a longest wait.
#pragma once

#include <algorithm>

#include "clock.h"

namespace ovcat {

class Backoff {
 public:
  static constexpr double kFirst = 0.1;  // seconds

  explicit Backoff(double longest) : longest_(longest) {}

  // The wait before the next attempt; the one after it is twice as long, up to the longest.
  Clock::duration Next() {
    const double delay = delay_;
    delay_ = std::min(delay_ * 2, longest_);
    return Seconds(delay);
  }
  // The next attempt after a success waits the first wait again.
  void Reset() { delay_ = kFirst; }

 private:
  double longest_;
  double delay_ = kFirst;
};

}  // namespace ovcat
