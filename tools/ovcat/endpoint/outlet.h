// The queue in front of one destination (a peer, a client, a serial device) and the thread that
// sends it: the main thread never waits for a destination. With a bound, what does not fit
// pushes the oldest data out (or is refused, for a destination that is then dropped).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "hub.h"
#include "recording.h"

namespace ovcat {

// What one destination queues before its source is held back (or, for a source that cannot
// wait, before its oldest data is dropped).
constexpr std::size_t kOutletQueue = 1 << 20;

class Outlet {
 public:
  // write sends all of its bytes, on the outlet's thread; false when the destination failed,
  // which ends the thread. The hub is told of a failure, of the end of the thread, and of the
  // room or the end of the queue that queued, Room and Drain found wanting.
  using Write = std::function<bool(const unsigned char*, std::size_t)>;
  Outlet(Hub& hub, Write write);
  ~Outlet() { Stop(); }
  Outlet(const Outlet&) = delete;
  Outlet& operator=(const Outlet&) = delete;

  // Queues bytes. Past limit (when something is queued already) the oldest queued data is
  // dropped to make room, or with refuse nothing is queued and false is returned.
  bool Push(std::string bytes, std::size_t limit, bool refuse);
  void Push(std::string bytes) { Push(std::move(bytes), static_cast<std::size_t>(-1), false); }
  // Bytes queued or in the send under way. When some are, the hub is told once they have all
  // gone out (or a send failed).
  std::size_t queued();
  // Whether less than limit is queued: more may be pushed without a loss. When not, the hub is
  // told once the queue is down to half of limit (or a send failed), so that whoever waits for
  // room is woken once per half a queue, not once per write.
  bool Room(std::size_t limit = kOutletQueue);
  std::uint64_t lost();
  bool failed();
  bool finished();
  // Waits until everything queued went out or the send failed, unless stopped() (called under
  // the hub's lock) becomes true first or the deadline passes. True when nothing is left.
  bool Drain(Hub& hub, const std::function<bool()>& stopped, Clock::time_point deadline);
  // Tells the thread to end once its send returns. The destination must have been closed
  // first, so that a send that waits for it fails; not every platform's sockets make it return
  // at once, so this does not wait.
  void Abandon();
  // Abandon, then waits up to limit for the thread to end. False when it still hangs in a
  // send: the outlet and what its write uses must then stay until the process ends.
  bool Settle(Clock::duration limit);
  // Abandon, then waits for the thread to end.
  void Stop();
  // After a Settle that failed: lets go of an outlet whose thread still hangs in a send. True
  // when the thread still runs: from now on it never touches the hub, and when it ends it
  // destroys its write (and with it what the write holds, a port it closes, a link), so the
  // owner must release the outlet rather than destroy it. False when the thread has ended: the
  // outlet is destroyed as usual.
  bool Leave();
  // Whether a thread left by Leave still runs: the hub (and what the left writes still refer
  // to) must then stay until the process ends.
  static bool AnyLeft();

  std::uint64_t reported = 0;  // the owner's: the loss last said
  Clock::time_point report_due;

 private:
  void Run();
  // Tells the hub of a change, unless the owner left the outlet (the hub may be gone).
  void NotifyHub();
  // Under mutex_: the hub is to be told after a write that leaves at most level queued.
  void TellAt(std::size_t level) {
    if (tell_at_ == kNobody || level > tell_at_) tell_at_ = level;
  }
  static constexpr std::size_t kNobody = static_cast<std::size_t>(-1);

  Hub& hub_;
  Write write_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  std::size_t queued_ = 0, sending_ = 0;
  std::size_t tell_at_ = kNobody;  // the level TellAt asked for, if any
  std::uint64_t lost_ = 0;
  bool failed_ = false, stop_ = false, finished_ = false;
  std::mutex leave_mutex_;             // taken before the hub's lock, never under it
  bool left_ = false, ended_ = false;  // under leave_mutex_
  std::thread thread_;                 // last: starts once the rest is set up
};

// "N bytes still queued for NAME, not sent" when outlet holds anything, else empty: what a
// stopped run says of each destination.
std::string Unsent(Outlet* outlet, const std::string& name);

}  // namespace ovcat
