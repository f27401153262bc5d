#include "socket/workers.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "socket/socket_core.h"

namespace Orvanta::OvComm {
namespace {

// Destruction and DisconnectAndWait give a worker this many waits of this long, raising its
// priority before each: a worker ends within milliseconds of a close unless a hook holds it.
constexpr unsigned kEndWaitMs = 1000;
constexpr int kEndWaits = 6;

// The process (or the system) is out of descriptors or memory for the next connection. The
// connection stays queued, so a listener that pauses and tries again serves it once some are
// free, instead of ending for good.
bool AcceptLacksResources(int error) { return error == kErrTooManyFiles || error == kErrNoBuffers; }

// What a stream's read thread takes from the socket at most before the hosts hear of it.
constexpr int kBurstBytes = 64 * 1024;
// A burst with buffers of at most kStageBytes / kStageShare bytes is received kStageBytes at a
// time and cut into chunks. Larger buffers are received into directly: a receive call per
// chunk costs them little beside the copy that cutting would add.
constexpr int kStageBytes = 64 * 1024;
constexpr int kStageShare = 16;

constexpr unsigned kAcceptPauseMs = 50;
constexpr unsigned kAcceptPauseStepMs = 5;

}  // namespace

// --- Slots ----------------------------------------------------------------------------------

bool Workers::Await(WorkerSlot& slot) {
  if (!slot.handle) return true;
  if (slot.IsCaller()) return false;
  while (!platform::ThreadWait(slot.handle, kEndWaitMs)) {
  }
  slot.handle = nullptr;
  return true;
}

bool Workers::AwaitAll() {
  bool ended = true;
  for (WorkerSlot* slot : {&reader, &acceptor}) {
    for (int wait = 0; slot->handle && wait < kEndWaits; ++wait) {
      platform::ThreadRaisePriority(slot->handle);
      if (platform::ThreadWait(slot->handle, kEndWaitMs)) slot->handle = nullptr;
    }
    if (slot->handle) ended = false;
  }
  return ended;
}

void Workers::AbandonAll() {
  for (WorkerSlot* slot : {&reader, &acceptor}) {
    if (slot->handle) {
      // The worker keeps the shared state alive and, once its hook comes back, touches
      // nothing of the object.
      platform::ThreadAbandon(slot->handle);
      slot->handle = nullptr;
    }
  }
}

bool MySocket::Core::StartWorker(WorkerSlot& slot, Link* workerLink, bool accept) {
  auto* start = new (std::nothrow) WorkerStart{this, &slot, workerLink, accept};
  if (!start) return false;
  workerLink->Retain();
  Retain();
  slot.link.store(workerLink);
  slot.threadId.store(0);
  slot.alive.store(true);
  // Running from the start, so that a datagram Send never takes a worker that is only
  // starting for one that has ended.
  slot.phase.store(Phase::kRunning);
  slot.handle = platform::ThreadStart(&WorkerMain, start);
  if (!slot.handle) {
    slot.phase.store(Phase::kIdle);
    if (&slot == &workers.reader) ready.Signal();
    slot.alive.store(false);
    slot.link.store(nullptr);
    workerLink->Release();
    Release();
    delete start;
    return false;
  }
  return true;
}

void MySocket::Core::WorkerMain(void* parameter) {
  WorkerStart start = *static_cast<WorkerStart*>(parameter);
  delete static_cast<WorkerStart*>(parameter);
  start.slot->threadId.store(platform::ThreadCurrentId());
  if (start.accept)
    start.core->RunAcceptor(start.link);
  else
    start.core->RunReader(start.link);
  start.slot->link.store(nullptr);
  start.link->Release();
  start.slot->alive.store(false);
  start.core->Release();
}

// --- The read loop --------------------------------------------------------------------------

namespace {

// Makes sure the record holds an array of size bytes. False when memory ran out.
bool Arm(QueuedPacket*& record, int size) {
  if (!record) record = NewRecord();
  if (!record) return false;
  if (!record->packet.buffer || record->capacity != size) {
    delete[] record->packet.buffer;
    record->packet.buffer = new (std::nothrow) unsigned char[size];
    record->capacity = record->packet.buffer ? size : 0;
  }
  return record->packet.buffer != nullptr;
}

}  // namespace

void MySocket::Core::RunReader(Link* own) {
  WorkerSlot& slot = workers.reader;
  const bool stream = type.load() == kStream;

  if (stream && state.load() == kCreated) {
    const platform::SocketAddress target = remote;
    const int error = platform::SocketConnect(own->handle, target, own->cancelled);
    if (error != 0) {
      lastError.store(error);
      slot.phase.store(Phase::kIdle);
      ready.Signal();
      HookConnect(error);
      return;
    }
    state.store(kConnected);
    HookConnect(0);
  }

  if (stream)
    ReceiveStream(own);
  else
    ReceiveDatagrams(own);

  slot.phase.store(Phase::kFinishing);
  EndReceiving();
  // Only a socket that is still this worker's own is touched: after a Disconnect the object
  // may already hold another one.
  int reason = 0;
  if (stream) {
    CloseSocket(own);
  } else {
    links.IfCurrent(own, [&] {
      if (state.load() > kClosing) {
        state.store(kCreated);
        reason = 1;
      }
    });
  }
  HookClose(reason);
  slot.phase.store(Phase::kIdle);
}

void MySocket::Core::ReceiveStream(Link* own) {
  int threadError = 0;  // the latest failed platform call of this thread
  // The record and array the next chunk is received into; queueing one hands back another.
  int size = bufferSize.load();
  QueuedPacket* record = nullptr;
  // Set while the read thread takes what the socket already holds: a receive that filled its
  // array was probably not the last one waiting. Those receives do not wait, and the hosts hear
  // of the whole burst at once when it ends (one wake instead of one per chunk). A burst ends
  // when the socket is empty, a receive comes back short, kBurstBytes have come, or the queue
  // is full. The hooks see every chunk as before.
  bool draining = false;
  int burst = 0;
  // With small buffers a burst is received into this larger array (allocated at the first
  // burst) and cut into chunks of the buffer size: one receive call for many chunks. Every
  // chunk is still an array of its own within the buffer size, as GetPacket hands it out.
  std::unique_ptr<unsigned char[]> stage;
  bool failed = false;  // out of memory for a chunk's array
  // Queues one chunk of n bytes in record's array, with its hooks; last is the last chunk of
  // what one receive brought, filled tells whether that receive filled what it asked for.
  auto deliver = [&](int n, bool last, bool filled) {
    unsigned char* const array = record->packet.buffer;
    const bool taken = HookReceive(array, n);
    if (taken)
      record->packet.buffer = nullptr;  // the host's now
    else
      record = queue.Enqueue(record, n);
    if (last) {
      draining = filled && burst < kBurstBytes && !queue.Full();
      if (!draining) {
        // The hosts are told before the last chunk's OnReceive, as they were of every chunk.
        burst = 0;
        SignalHosts();
      }
    }
    if (!taken) HookReceived();
  };
  // Ends on a failed receive: a close by the peer, a platform error, or the cancel that
  // Disconnect sets before it wakes the receive.
  while (!failed) {
    if (!Arm(record, size)) {
      failed = true;
      break;
    }
    // A full queue holds a stream back: the data waits in the kernel, and TCP's flow control
    // slows the peer down. Disconnect wakes the wait. (The limit may have been lowered during
    // a burst: the hosts hear of it before the wait.)
    if (queue.Full()) {
      if (draining) {
        draining = false;
        burst = 0;
        SignalHosts();
      }
      queue.WaitForRoom(own->cancelled);
    }
    if (draining && size <= kStageBytes / kStageShare && !stage)
      stage.reset(new (std::nothrow) unsigned char[kStageBytes]);
    const bool staged = draining && size <= kStageBytes / kStageShare && stage;
    // Staged: what the queue has room for, in whole chunks, and one more (a receive may pass
    // the limit by one buffer, no more).
    unsigned char* const into = staged ? stage.get() : record->packet.buffer;
    const int asked = staged ? queue.RoomFor(size, kStageBytes) : size;
    // The array was last touched on the host's thread: claim its first line while the receive
    // call is on its way.
    if (!staged) __builtin_prefetch(into, 1);
    int error = 0;
    const int n = draining
                      ? platform::SocketReceiveNow(own->handle, into, asked, own->cancelled, &error)
                      : platform::SocketReceive(own->handle, into, asked, own->cancelled, &error);
    if (n < 0 && draining && error == kErrWouldBlock) {
      // Nothing more waiting: the burst is queued, and the next receive waits.
      draining = false;
      burst = 0;
      SignalHosts();
      continue;
    }
    if (n < 1) {
      if (n < 0) threadError = error;
      lastError.store(threadError);
      peerKnown.store(false);
      break;
    }
    // Stored only when it changes: an unconditional store is a locked instruction per chunk.
    if (!peerKnown.load(std::memory_order_relaxed)) peerKnown.store(true);
    const int chunk = size;
    size = bufferSize.load();
    burst += n;
    if (!staged) {
      deliver(n, true, n == asked);
      continue;
    }
    for (int at = 0; at < n;) {
      const int length = std::min(chunk, n - at);
      if (!Arm(record, chunk)) {
        failed = true;
        break;
      }
      std::memcpy(record->packet.buffer, stage.get() + at, static_cast<size_t>(length));
      at += length;
      deliver(length, at == n, n == asked);
    }
  }
  if (failed) {
    threadError = kErrNoBuffers;
    lastError.store(threadError);
    peerKnown.store(false);
  }
  ReleaseRecord(record);
}

bool MySocket::Core::DatagramFailed(int error) {
  lastError.store(error);
  if (error == kErrMessageSize) {
    // One datagram from anyone must not stop the socket from receiving, nor take away where
    // replies go: the Connect target, or the latest sender that got through.
    HookClose(1);
    return true;
  }
  peerKnown.store(false);
  if (error == kErrConnReset && state.load() == kListening) {
    // The reset answers a reply to the latest sender, which is gone: nobody to send to until
    // the next datagram arrives.
    HookClose(1);
    return true;
  }
  return false;
}

void MySocket::Core::ReceiveDatagrams(Link* own) {
  // Datagrams that are already waiting come in with the one the receive waited for, one
  // system call for the lot; each is still a packet of its own with its own sender.
  constexpr int kBatch = 16;
  constexpr int kBatchBytes = 64 * 1024;
  int threadError = 0;  // the latest failed platform call of this thread
  int size = bufferSize.load();
  QueuedPacket* records[kBatch] = {};
  platform::Datagram batch[kBatch];
  bool receiving = true;
  while (receiving) {
    // Arrays for a batch take at most about 64 KiB: large buffers receive one at a time.
    const int wanted = std::clamp(kBatchBytes / size, 1, kBatch);
    int armed = 0;
    while (armed < wanted && Arm(records[armed], size)) {
      batch[armed] = {records[armed]->packet.buffer, size, 0, 0, {}};
      ++armed;
    }
    if (armed == 0) {
      threadError = kErrNoBuffers;
      lastError.store(threadError);
      peerKnown.store(false);
      break;
    }
    int error = 0;
    const int n = platform::SocketReceiveBatch(own->handle, batch, armed, own->cancelled, &error);
    if (n < 0) {
      threadError = error;
      if (own->cancelled.load()) {
        lastError.store(threadError);
        peerKnown.store(false);
        break;
      }
      receiving = DatagramFailed(error);
      continue;
    }
    // With hooks, every datagram is queued on its own between its two hooks, and its sender is
    // the latest one while they run. Without (the host's class overrides neither), the batch
    // is queued at once: one update of the counts and one release store for all of it, with
    // the last sender stored once before. Whatever else a host may see (OnClose, the state,
    // the latest sender) is told only after the datagrams before it are queued.
    const bool hooks = ReceiveHooksApply();
    std::uint64_t sender = 0;
    const auto publish = [&] {
      if (sender != 0) {
        if (latestSender.load(std::memory_order_relaxed) != sender)
          latestSender.store(sender, std::memory_order_release);
        if (!peerKnown.load(std::memory_order_relaxed)) peerKnown.store(true);
        sender = 0;
      }
      queue.Publish();
    };
    for (int i = 0; i < n && receiving; ++i) {
      const platform::Datagram& d = batch[i];
      if (d.length < 0) {
        publish();
        threadError = d.error;
        receiving = DatagramFailed(d.error);
        continue;
      }
      if (d.length == 0) {
        // An empty datagram carries nothing to queue; after a close the receive reports one.
        if (own->cancelled.load()) {
          publish();
          lastError.store(threadError);
          peerKnown.store(false);
          receiving = false;
        }
        continue;
      }
      if (!hooks) {
        sender = PackSender(d.from);
        if (!queue.Fits(d.length, records[i]->capacity)) {
          queue.CountDropped();
          continue;
        }
        records[i] = queue.Stage(records[i], d.length);
        continue;
      }
      // Stored only when it changes, and without a locked instruction: the readers only need
      // to see it whole.
      const std::uint64_t from = PackSender(d.from);
      if (latestSender.load(std::memory_order_relaxed) != from)
        latestSender.store(from, std::memory_order_release);
      if (!peerKnown.load(std::memory_order_relaxed)) peerKnown.store(true);
      unsigned char* const array = records[i]->packet.buffer;
      if (HookReceive(array, d.length)) {
        records[i]->packet.buffer = nullptr;  // the host's now
        continue;
      }
      if (!queue.Fits(d.length, records[i]->capacity)) {
        // A datagram cannot wait: the one that does not fit is dropped, and counted.
        queue.CountDropped();
        continue;
      }
      records[i] = queue.Enqueue(records[i], d.length);
      HookReceived();
    }
    publish();
    // One wake for the batch.
    SignalHosts();
    size = bufferSize.load();
  }
  for (QueuedPacket* record : records) ReleaseRecord(record);
}

// --- The accept loop ------------------------------------------------------------------------

void MySocket::Core::RunAcceptor(Link* own) {
  WorkerSlot& slot = workers.acceptor;
  int error = 0;
  // Ends on a failed accept that pausing does not cure, the cancel of Disconnect among them.
  for (;;) {
    platform::SocketAddress from{};
    const platform::NativeSocket accepted =
        platform::SocketAccept(own->handle, &from, own->cancelled, &error);
    if (accepted == platform::kNoSocket) {
      lastError.store(error);
      if (AcceptLacksResources(error) && !own->cancelled.load()) {
        // Accepting at once would fail at once: a busy loop until something is released.
        for (unsigned slept = 0; slept < kAcceptPauseMs && !own->cancelled.load();
             slept += kAcceptPauseStepMs)
          platform::ThreadSleep(kAcceptPauseStepMs);
        continue;
      }
      break;
    }
    if (!HookAccept(accepted)) {
      platform::SocketShutdown(accepted);
      platform::SocketClose(accepted);
    }
  }
  slot.phase.store(Phase::kFinishing);
  if (state.load() > kClosing && CloseSocket(own)) {
    // Closing clears the last error; the host's OnClose(2) is told why listening ended.
    lastError.store(error);
    HookClose(2);
  }
  slot.phase.store(Phase::kIdle);
}

}  // namespace Orvanta::OvComm
