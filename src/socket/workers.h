// The workers of a MySocket: its read thread and, for a TCP listener, its accept thread, each
// in a slot of its own.
//
// Threads: a slot's handle is touched by host threads only, under the set-up lock (set-ups,
// the datagram Send that starts receiving, DisconnectAndWait, destruction). Its phase, thread
// id, link and alive flag are written by its worker (and by the start, before the thread
// runs) and read by anyone. Lock order: the set-up lock first; the link holder's and the
// receive queue's locks may be taken while it is held, never the other way round.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/thread.h"
#include "socket/link.h"

namespace Orvanta::OvComm {

// A slot's phase: idle, running, or finishing (its loop has ended and its last hook is still
// to run). A datagram Send starts a read thread only from idle.
enum class Phase { kIdle = 0, kFinishing = 1, kRunning = 2 };

struct WorkerSlot {
  // True on the slot's own worker thread while it runs.
  bool IsCaller() const { return alive.load() && threadId.load() == platform::ThreadCurrentId(); }

  platform::ThreadHandle handle = nullptr;
  std::atomic<Phase> phase{Phase::kIdle};
  std::atomic<bool> alive{false};
  std::atomic<std::uintptr_t> threadId{0};
  std::atomic<Link*> link{nullptr};
};

struct Workers {
  // True on either worker of this object. A set-up that would wait for the caller's own thread
  // (or empty the queue under it) is refused with 10036 instead.
  bool CalledFromOwn() const { return reader.IsCaller() || acceptor.IsCaller(); }

  // Waits until the slot's previous worker has ended and releases its handle. False when
  // called from that worker itself. Under the set-up lock.
  bool Await(WorkerSlot& slot);
  // Waits, bounded as destruction is, for both workers to end; returns whether they did. Under
  // the set-up lock (or in destruction), never on a worker of this object.
  bool AwaitAll();
  // Lets go of workers that did not end in time: a hook that never returns.
  void AbandonAll();

  platform::Lock setupLock;
  WorkerSlot reader;
  WorkerSlot acceptor;
};

}  // namespace Orvanta::OvComm
