// The two sides of a ReadySet: the set's list of ready members, and each member socket's
// membership in its Core.
//
// Threads: a member's read thread tells its set once per burst of queued chunks, and once when
// receiving ends (ReadyMember::Signal); one host thread waits on the set (Wait); Add, Remove,
// Wake and the destructors may run on any thread. Locks: a member's own lock, then its set's;
// the read thread takes its member lock once per burst, and its set's lock only when the member
// is not listed as ready already. The set's destruction takes member locks only by trying, as
// it holds the set's lock, the wrong way round.
//
// The member's listed flag and its queue: the read thread queues (sequentially consistent
// counts) before it sets listed; Wait clears listed before it looks at the queue. So either
// Wait sees the new chunks, or the read thread sees listed clear and lists the member again.
#pragma once

#include <ovcomm/MySocket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "socket/receive_queue.h"
#include "socket/workers.h"

namespace Orvanta::OvComm {

class ReadyList;

struct ReadyMember {
  ReadyMember(MySocket* o, const ReceiveQueue& q, const WorkerSlot& r)
      : owner(o), queue(q), reader(r) {}

  // Has unread data, or no read thread is receiving.
  bool Ready() const { return queue.HasUnread() || reader.phase.load() != Phase::kRunning; }

  // Read thread: tells the set, if any, that the member may have become ready.
  void Signal() {
    // Core::SignalHosts calls it after ReceiveQueue::WakeWaiters, whose sequentially
    // consistent addition to the queue's count orders the chunks' counts before this look at
    // the set and the listed flag, as Add and Wait store those before they look at the counts.
    if (!set.load()) return;
    std::lock_guard<std::mutex> guard(lock);
    if (ReadyList* s = set.load(std::memory_order_relaxed)) Notify(*s);
  }
  // The socket is being destroyed: it leaves its set.
  void Leave();

  MySocket* const owner;
  const ReceiveQueue& queue;
  const WorkerSlot& reader;

  // Held while set changes and while the read thread tells the set.
  std::mutex lock;
  // Written under lock; the read thread's look without it only saves taking the lock.
  std::atomic<ReadyList*> set{nullptr};
  // In the set's ready list (or about to be put there by the thread that set it).
  std::atomic<bool> listed{false};

 private:
  void Notify(ReadyList& s);
};

class ReadyList {
 public:
  ReadyList() = default;
  ReadyList(const ReadyList&) = delete;
  ReadyList& operator=(const ReadyList&) = delete;
  // Lets go of every member.
  ~ReadyList();

  // 0, or the error number (10056 in another set, 10055 out of memory).
  int Add(ReadyMember& m);
  bool Remove(ReadyMember& m);
  int Wait(MySocket** ready, int max, int milliseconds);
  void Wake();

 private:
  friend struct ReadyMember;
  // Under the member's lock: lists it as ready, unless it is listed already.
  void Notify(ReadyMember& m);
  // Under both locks: takes m out of the lists.
  void Drop(ReadyMember& m);
  // Under mutex_: moves the ready members to the output, keeping them listed.
  int Collect(MySocket** ready, int max);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ReadyMember*> members_;
  // The members listed as ready, and room for Collect: both hold as many as there are members,
  // so that listing a member never allocates on its read thread.
  std::vector<ReadyMember*> listed_;
  std::vector<ReadyMember*> scratch_;
  int waiters_ = 0;
  bool woken_ = false;
};

}  // namespace Orvanta::OvComm
