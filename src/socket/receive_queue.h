// The receive queue: chunks the read thread received and the host has not read yet, the
// spare records and arrays that go back to the read thread, and the host's line-scan cache.
//
// Threads: the read thread appends (Enqueue) and takes spare records; one host thread at a
// time reads (everything else). The lock orders appends against removals at the head and
// guards the list's own words and the spare pool; packet contents are read without it, since
// only the host consumes and the read thread only appends whole packets. Lock order: the
// queue's lock is the innermost; nothing else is taken while it is held.
#pragma once

#include <ovcomm/MySocket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/thread.h"

namespace Orvanta::OvComm {

// A queued chunk. The public record comes first so the queue hands out DataPacket pointers;
// the array's size rides along so that consumed arrays can be reused for later receives. The
// queue links its records through next, so that queueing a chunk allocates nothing: records
// go round between the two threads through the spare pool.
struct QueuedPacket {
  MySocket::DataPacket packet;
  int capacity;
  QueuedPacket* next;
};

inline constexpr int kSpareRecords = 8;

// The receive limit a socket starts with, chosen with the socket benchmarks (bench/README.md):
// with 32 sockets whose hosts fall behind, 256 KiB keeps the whole process within 6-10 MiB of
// queued memory (1 MiB: 30-36 MiB, unbounded: 90-360 MiB) at the same or better throughput, and
// a single stream with 64 KiB buffers still has four arrays in flight.
inline constexpr int kDefaultReceiveLimit = 256 * 1024;

// What a queued packet costs beside its array (its record, its list node and the allocator's
// headers), counted against the limit so that many tiny chunks are bounded too.
inline constexpr int kPacketOverhead = 64;

// A chunk that fills less than this share of its receive array is copied into an array of its
// own size, so that a peer trickling single bytes does not pin a whole buffer per byte.
inline constexpr int kSmallChunkShare = 8;

// The spare records the read thread took from the host's pool, used one per chunk (read thread
// only), so that it reaches into the pool once every few chunks rather than on each.
struct SpareCache {
  QueuedPacket* records[kSpareRecords];
  int count = 0;
};

class ReceiveQueue {
 public:
  using DataPacket = MySocket::DataPacket;

  // receiveSize is the size the read thread allocates arrays of; a consumed array of another
  // size is not kept.
  explicit ReceiveQueue(const std::atomic<int>& receiveSize) : receiveSize_(receiveSize) {}
  ReceiveQueue(const ReceiveQueue&) = delete;
  ReceiveQueue& operator=(const ReceiveQueue&) = delete;
  ~ReceiveQueue();

  // Read thread. Queues the record's array holding length bytes and returns a record for the
  // next receive (a spare one, perhaps with an array of its own), or null when none can be
  // made. A small chunk is queued in a copy of its own size, and the record that comes back
  // keeps the receive array.
  QueuedPacket* Enqueue(QueuedPacket* record, int length, SpareCache& cache);

  // Host thread. The readers of MySocket, with its results.
  int Read(unsigned char* buffer, int length);
  bool ReadLine(std::string& line, unsigned char delimiter);
  int PacketSize();
  bool TakePacket(unsigned char*& data, int* length);
  int NumPackets();
  int DataSize();
  // Releases every queued packet (a set-up, or destruction once the read thread has ended).
  void Clear();

  // The limit on the memory of queued arrays (each chunk counts its whole array), 0 for none.
  void SetLimit(int bytes);
  int Limit() const { return static_cast<int>(limit_.load()); }
  // Read thread: true when the queue holds its limit. A stream reader then waits for room; a
  // datagram reader drops what does not fit, counting it.
  bool Full() const;
  bool Fits(int length, int capacity) const;
  // Waits until the host has read the queue down to half its limit, the limit is lifted, the
  // host waits for a line longer than the queue can hold, or cancelled is set (Wake follows
  // it).
  void WaitForRoom(const std::atomic<bool>& cancelled);
  // Ends a WaitForRoom at once: the socket is closing.
  void Wake();

  // Host thread: waits up to milliseconds until something is queued or receiving ends (or the
  // socket closes). Returns whether something is queued.
  bool WaitForData(int milliseconds);
  // Read thread (and Disconnect): receiving has ended; waiting hosts look again.
  void EndWaits();
  void CountDropped() { dropped_.fetch_add(1, std::memory_order_relaxed); }
  long long Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  void ResetDropped() { dropped_.store(0); }

 private:
  DataPacket* PeekHead();
  // Unlinks the head packet (which the caller has read) and returns the next head, or null.
  DataPacket* RemoveHead(QueuedPacket* head, bool arrayHandedOut);
  // Moves up to wanted bytes from the head into destination; returns how many.
  std::int64_t Consume(unsigned char* destination, std::int64_t wanted);
  // Keeps the saved line scan in step after consumed bytes left the head.
  void ForgetScanned(std::int64_t consumed);
  // After arrays left the queue: wakes a reader waiting for room once there is enough.
  void Released(int capacity);
  // The host consumed n bytes of the head packet. The shared count learns of them once per
  // packet, when the head is removed, rather than once per read.
  void Consumed(std::int64_t n) {
    consumed_.store(consumed_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    if (lineWaits_.load(std::memory_order_relaxed)) lineWaits_.store(false);
  }
  // Unread bytes: those queued less those the host consumed of the head.
  std::int64_t Unread() const { return bytes_.load() - consumed_.load(std::memory_order_relaxed); }

  const std::atomic<int>& receiveSize_;

  // Both threads touch the list, the count and the lock together on every chunk, so they
  // share one cache line (the lock's own first words included), apart from anything only one
  // side writes. The list's words are guarded by lock_.
  alignas(64) QueuedPacket* head_ = nullptr;
  QueuedPacket* tail_ = nullptr;
  int count_ = 0;
  // Bytes of the queued packets, as they were queued less those of removed packets. 64 bits:
  // a 64-bit host may leave more than 2 GiB unread.
  std::atomic<std::int64_t> bytes_{0};
  int spareCount_ = 0;  // guarded by lock_
  platform::Lock lock_;
  // The arrays the queued packets hold, in bytes of capacity.
  std::atomic<std::int64_t> held_{0};

  // Back-pressure. The reader announces it waits before it looks at held_ again, and the host
  // releases before it looks at readerWaiting_ (both sequentially consistent), so one of them
  // always sees the other: the host signals, or the reader finds room and does not wait.
  std::atomic<std::int64_t> limit_{kDefaultReceiveLimit};
  std::atomic<bool> readerWaiting_{false};
  std::atomic<long long> dropped_{0};
  std::mutex roomMutex_;
  std::condition_variable room_;

  // Hosts inside WaitForData. The read thread signals only while there are any, so a host
  // that polls costs it nothing; the count and the queued bytes are ordered as readerWaiting_
  // and held_ are above.
  std::atomic<int> hostWaiters_{0};
  std::atomic<unsigned> endings_{0};
  std::mutex dataMutex_;
  std::condition_variable data_;
  // Records of fully read packets, with their arrays unless the host took them, for the read
  // thread's next receives (guarded by lock_). The read thread takes them all at once.
  alignas(64) QueuedPacket* spare_[kSpareRecords] = {};

  // Host thread only. The head packet as the host last saw it: only the host removes packets,
  // so it stays the head until the host removes it, and finding it needs no lock.
  alignas(64) DataPacket* hostHead_ = nullptr;
  // Bytes consumed of the head packet and not yet taken off bytes_ (written by the host only;
  // atomic so that GetDataSize may be asked from another thread).
  std::atomic<std::int64_t> consumed_{0};
  // Set by a ReadString that went through everything queued, found no line, and found the
  // queue full: the line is longer than the limit holds, so the read thread goes on past the
  // limit until the host consumes something. A line reader is never starved by the bound.
  std::atomic<bool> lineWaits_{false};
  // Where the last unsuccessful line scan stopped, so polling for a line that is still
  // arriving never scans the same bytes twice: scanPacket_'s first scanOffset_ unread bytes
  // hold no delimiter, and scanBefore_ unread bytes precede it.
  bool scanValid_ = false;
  int scanDelimiter_ = 0;
  DataPacket* scanPacket_ = nullptr;
  int scanOffset_ = 0;
  std::int64_t scanBefore_ = 0;
};

}  // namespace Orvanta::OvComm
