// The state behind a MySocket. It lives on the heap and is shared by the object and its worker
// threads, so that a worker that outlives the object (a host hook that never returned during
// destruction) still finds everything it touches.
#pragma once

#include <ovcomm/MySocket.h>

#include <atomic>
#include <cstdint>

#include "platform/net.h"
#include "platform/thread.h"

namespace Orvanta::OvComm {

bool SocketLayerStarted();

// Windows Sockets numbers the library sets itself.
inline constexpr int kErrAccess = 10013;        // WSAEACCES
inline constexpr int kErrFault = 10014;         // WSAEFAULT
inline constexpr int kErrInvalid = 10022;       // WSAEINVAL
inline constexpr int kErrInProgress = 10036;    // WSAEINPROGRESS
inline constexpr int kErrAlready = 10037;       // WSAEALREADY
inline constexpr int kErrNotSocket = 10038;     // WSAENOTSOCK
inline constexpr int kErrTooManyFiles = 10024;  // WSAEMFILE
inline constexpr int kErrMessageSize = 10040;   // WSAEMSGSIZE
inline constexpr int kErrNoBuffers = 10055;     // WSAENOBUFS
inline constexpr int kErrConnReset = 10054;     // WSAECONNRESET
inline constexpr int kErrIsConnected = 10056;   // WSAEISCONN
inline constexpr int kErrNotConnected = 10057;  // WSAENOTCONN

enum SocketState { kClosed = 0, kClosing = 1, kCreated = 2, kConnected = 3, kListening = 5 };
enum SocketType { kStream = 1, kDatagram = 2 };
enum RunState { kIdle = 0, kFinishing = 1, kRunning = 2 };

// One socket handle and the flag that tells its workers to stop. The object and each worker
// using the handle hold a reference; the handle is closed when the last one lets go, so a
// worker never calls into a handle value the platform may already have given to a new socket.
struct Link {
  explicit Link(platform::NativeSocket h) : handle(h) {}
  void Retain() { refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      platform::SocketClose(handle);
      delete this;
    }
  }

  const platform::NativeSocket handle;
  std::atomic<bool> cancelled{false};
  std::atomic<int> refs{1};
};

// A reference to a Link, let go when it goes out of scope.
class LinkRef {
 public:
  explicit LinkRef(Link* link) : link_(link) {}
  ~LinkRef() {
    if (link_) link_->Release();
  }
  LinkRef(const LinkRef&) = delete;
  LinkRef& operator=(const LinkRef&) = delete;
  LinkRef(LinkRef&& other) noexcept : link_(other.link_) { other.link_ = nullptr; }

  explicit operator bool() const { return link_ != nullptr; }
  Link* get() const { return link_; }
  Link* operator->() const { return link_; }

 private:
  Link* link_;
};

// A queued chunk. The public record comes first so the queue holds DataPacket pointers; the
// array's size rides along so that consumed arrays can be reused for later receives.
struct QueuedPacket {
  MySocket::DataPacket packet;
  int capacity;
};

inline constexpr int kSpareRecords = 8;

// The spare records the read thread took from the host's pool, used one per chunk (read thread
// only), so that it reaches into the pool once every few chunks rather than on each.
struct SpareCache {
  QueuedPacket* records[kSpareRecords];
  int count = 0;
};

struct WorkerSlot {
  // Touched by host threads only (set-ups, sends, destruction).
  platform::ThreadHandle handle = nullptr;
  // Written by the worker.
  std::atomic<bool> alive{false};
  std::atomic<std::uintptr_t> threadId{0};
  std::atomic<Link*> link{nullptr};
};

struct MySocket::Core {
  explicit Core(MySocket* o) : owner(o) {}
  ~Core();

  void Retain() { refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // The current socket with a reference taken, or none.
  LinkRef AcquireLink();
  // Closes the current socket (or only expected, when given) as Disconnect does: wakes its
  // workers, drops the object's reference, state 0, last error 0. Returns false when there
  // was nothing to close.
  bool CloseSocket(Link* expected);

  // Worker management.
  bool IsOwnWorker() const;
  // Waits until the slot's previous worker has ended. Fails (false) when called from that
  // worker itself.
  bool AwaitWorker(WorkerSlot& slot);
  bool StartWorker(WorkerSlot& slot, Link* link, bool accept);
  // Waits, bounded as destruction is, for both slots' workers to end; returns whether they
  // did. Host threads only, never a worker of this object.
  bool EndWorkers();

  // Receive queue. Enqueue (read thread) queues the record's array holding length bytes and
  // returns a record for the next receive (a spare one, perhaps with an array of its own), or
  // null when none can be made. The rest runs on the host's thread.
  QueuedPacket* Enqueue(QueuedPacket* record, int length, SpareCache& cache);
  DataPacket* PeekHead();
  DataPacket* RemoveHead(QueuedPacket* head, bool arrayHandedOut);
  // Moves up to wanted bytes from the head into destination; returns how many.
  std::int64_t Consume(unsigned char* destination, std::int64_t wanted);
  // Keeps the saved line scan in step after consumed bytes left the head.
  void ForgetScanned(std::int64_t consumed);
  void ClearQueue();

  // Hooks, called from workers: a host exception counts as the hook's default result, and
  // once destruction has begun only the defaults apply.
  void HookConnect(int error);
  void HookReceived();
  bool HookReceive(unsigned char* data, int length);
  bool HookAccept(platform::NativeSocket handle);
  void HookClose(int reason);

  struct WorkerStart {
    Core* core;
    WorkerSlot* slot;
    Link* link;
    bool accept;
  };
  static void WorkerMain(void* parameter);
  void RunReader(Link* link);
  void RunAcceptor(Link* link);

  std::atomic<int> refs{1};
  MySocket* const owner;
  std::atomic<bool> hooksEnabled{true};

  platform::Lock linkLock;
  Link* link = nullptr;  // guarded by linkLock

  std::atomic<int> type{kStream};
  std::atomic<int> state{kClosed};
  std::atomic<int> lastError{0};
  std::atomic<bool> peerKnown{false};
  std::atomic<int> readRun{kIdle};
  std::atomic<int> acceptRun{kIdle};
  std::atomic<int> eol{eolCrLf};
  std::atomic<int> bufferSize{0};

  // The Connect target (host threads only) and, for a datagram socket, the latest sender,
  // kept as one word (address << 16 | port, network order) so a reply never mixes two senders.
  platform::SocketAddress remote{};
  std::atomic<std::uint64_t> latestSender{0};

  // Serialises set-ups and the datagram Send that starts the read thread.
  platform::Lock setupLock;
  WorkerSlot reader;
  WorkerSlot acceptor;

  // The receive queue. The lock orders the read thread's appends against the host's removals
  // at the head and guards the list's own words; packet contents are read without it, since
  // only the host consumes and the read thread only appends whole packets. Both threads touch
  // the list, the counts and the lock together on every chunk, so they share one cache line (the
  // lock's own first words included), apart from anything only one side writes.
  alignas(64) CTList<DataPacket*> queue;
  // 64 bits: a 64-bit host may leave more than 2 GiB unread.
  std::atomic<std::int64_t> queuedBytes{0};
  int spareCount = 0;  // guarded by queueLock
  platform::Lock queueLock;
  // Records of fully read packets, with their arrays unless the host took them, for the read
  // thread's next receives (guarded by queueLock). The read thread takes them all at once.
  alignas(64) QueuedPacket* spare[kSpareRecords] = {};

  // Host thread only. The head packet as the host last saw it: only the host removes packets,
  // so it stays the head until the host removes it, and finding it needs no lock.
  alignas(64) DataPacket* hostHead = nullptr;
  // The packet the list's iteration position is known to be on, or null.
  DataPacket* positionedOn = nullptr;
  // Where the last unsuccessful line scan stopped, so polling for a line that is still
  // arriving never scans the same bytes twice: scanPacket's first scanOffset unread bytes hold
  // no delimiter, and scanBefore unread bytes precede it.
  bool scanValid = false;
  int scanDelimiter = 0;
  DataPacket* scanPacket = nullptr;
  int scanOffset = 0;
  std::int64_t scanBefore = 0;
};

}  // namespace Orvanta::OvComm
