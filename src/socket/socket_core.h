// The state behind a MySocket. It lives on the heap and is shared by the object and its worker
// threads, so that a worker that outlives the object (a host hook that never returned during
// destruction) still finds everything it touches.
//
// Three parts own most of it, each with its own header: the link holder (link.h), the workers
// (workers.h) and the receive queue (receive_queue.h), which needs no lock per chunk. The words
// below them are atomics that any thread reads; who writes each is noted beside it. Lock order:
// the workers' set-up lock, then the link holder's, then the receive queue's wait mutexes.
#pragma once

#include <ovcomm/MySocket.h>

#include <atomic>
#include <cstdint>

#include "platform/errors.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "socket/link.h"
#include "socket/ready_set.h"
#include "socket/receive_queue.h"
#include "socket/workers.h"

namespace Orvanta::OvComm {

bool SocketLayerStarted();

enum SocketState { kClosed = 0, kClosing = 1, kCreated = 2, kConnected = 3, kListening = 5 };
enum SocketType { kStream = 1, kDatagram = 2 };

// A datagram socket's latest sender kept as one word (address << 16 | port, network order), so
// that a reply never mixes two senders.
std::uint64_t PackSender(const platform::SocketAddress& a);
platform::SocketAddress UnpackSender(std::uint64_t packed);

struct MySocket::Core {
  explicit Core(MySocket* o) : owner(o) {}

  void Retain() { refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Closes the current socket (or only expected, when given) as Disconnect does: wakes its
  // workers, drops the object's reference, state 0, last error 0. Returns false when there
  // was nothing to close.
  bool CloseSocket(Link* expected);

  // The current socket for Connect or Accept, or none: then 10038 in last error when there is
  // no socket, and nothing at all when the sockets layer never started.
  LinkRef SocketForSetUp();

  // Binds the current socket to port on host's address (every local address when host is null)
  // and listens (TCP) or starts receiving (UDP): Accept and AcceptOn.
  bool Listen(const std::string* host, unsigned int port, int backlog);
  // Turns host into an IPv4 address (network order) as Connect does. Returns 0 or the error
  // number.
  static int ResolveHost(const std::string& host, std::uint32_t* address);

  // Starts slot's worker on link (the read loop, or the accept loop when accept is true).
  // Under the set-up lock.
  bool StartWorker(WorkerSlot& slot, Link* link, bool accept);

  // Hooks, called from workers: a host exception counts as the hook's default result, and
  // once destruction has begun only the defaults apply.
  void HookConnect(int error);
  void HookReceived();
  bool HookReceive(unsigned char* data, int length);
  bool HookAccept(platform::NativeSocket handle);
  void HookClose(int reason);
  // Whether a datagram's receive hooks must be called: the host's class overrides either of
  // them, and destruction has not begun. Without them a batch of datagrams is queued at once
  // (ReceiveDatagrams). Asked per batch, from the read thread.
  bool ReceiveHooksApply() const;
  // Where the owner's calls of the two receive hooks go, as code addresses.
  struct ReceiveHooks {
    const void* data;
    const void* queued;
  };
  ReceiveHooks HooksOf() const;

  struct WorkerStart {
    Core* core;
    WorkerSlot* slot;
    Link* link;
    bool accept;
  };
  static void WorkerMain(void* parameter);
  void RunReader(Link* link);
  void ReceiveStream(Link* link);
  void ReceiveDatagrams(Link* link);
  // A datagram receive failed with error: records it, tells the host, and returns whether
  // receiving goes on.
  bool DatagramFailed(int error);
  void RunAcceptor(Link* link);

  std::atomic<int> refs{1};
  MySocket* const owner;
  std::atomic<bool> hooksEnabled{true};  // cleared once, by destruction

  LinkHolder links;
  Workers workers;

  // Written by host threads (set-ups, Disconnect) and by the workers as connections succeed,
  // fail and end.
  std::atomic<int> type{kStream};
  std::atomic<int> state{kClosed};
  std::atomic<int> lastError{0};
  // A datagram socket has somebody to send to: set by Connect and by each datagram that gets
  // through, cleared by Disconnect and by the receive failures that leave nobody to reply to.
  std::atomic<bool> peerKnown{false};
  std::atomic<int> eol{eolCrLf};
  std::atomic<int> bufferSize{0};

  // The Connect target (host threads only) and, for a datagram socket, the latest sender
  // (written by the read thread).
  platform::SocketAddress remote{};
  std::atomic<std::uint64_t> latestSender{0};

  ReceiveQueue queue{bufferSize};
  // Membership of a ReadySet (ready_set.h).
  ReadyMember ready{owner, queue, workers.reader};
  // MySocket's own, taken in its constructor while the object is still a MySocket only.
  ReceiveHooks ownHooks{nullptr, nullptr};

  // Read thread: a burst of chunks is queued; wakes the hosts waiting in WaitForData and tells
  // the set.
  void SignalHosts() {
    queue.WakeWaiters();
    ready.Signal();
  }
  // Receiving has ended (the read thread, or a set-up that could not start it): waiting hosts
  // and the set look again.
  void EndReceiving() {
    queue.EndWaits();
    ready.Signal();
  }
};

}  // namespace Orvanta::OvComm
