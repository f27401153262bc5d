// The receive queue: chunks the read thread received and the host has not read yet, the
// spare records and arrays that go back to the read thread, and the host's line-scan cache.
//
// Threads: the read thread appends (Enqueue) and takes spare records; one host thread at a
// time reads (everything else). Neither takes a lock for a chunk: the list is a single-producer
// single-consumer list that always keeps one record, the last one the host finished with, ahead
// of the unread ones, so the read thread links new records behind its own tail and the host
// unlinks at the head without the two ever writing the same word; finished records go back to
// the read thread through a ring of the same kind. A record is made whole before the release
// store that links it, and the host sees it after the acquire load that finds it. Clear and
// destruction run only while no read thread runs.
// Counts: each side only ever adds to counters of its own, the read thread to the bytes and
// records it queued, the host to those it consumed and removed, and the queued count is the
// difference. The read thread counts a record before it links it, so a host that finds the
// record has its bytes counted; a difference is read as the host's side first, then the read
// thread's, so one read from any thread is never below what is queued at its second load, nor
// negative. A record may be counted a moment before it is linked; a reader that finds a count
// of the host's unread bytes above 0 and no record waits for that link (the read thread does
// nothing between the two that could wait), so the counts and the readers always agree.
// Lock order: the two wait mutexes (room for the read thread, data for the host) are never
// held together and are the innermost locks; no other lock is taken under either.
#pragma once

#include <ovcomm/MySocket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>

namespace Orvanta::OvComm {

// A queued chunk. The public record comes first so the queue hands out DataPacket pointers;
// the array's size rides along so that consumed arrays can be reused for later receives. The
// queue links its records through next, so that queueing a chunk allocates nothing: records
// go round between the two threads through the spare pool.
struct QueuedPacket {
  MySocket::DataPacket packet;
  int capacity;
  std::atomic<QueuedPacket*> next;
};

// A blank record, or null when memory ran out.
inline QueuedPacket* NewRecord() {
  return new (std::nothrow) QueuedPacket{{0, nullptr, nullptr}, 0, nullptr};
}

// Frees a record (none: nothing) with its array.
inline void ReleaseRecord(QueuedPacket* record) {
  if (!record) return;
  delete[] record->packet.buffer;
  delete record;
}

// Finished records waiting for the read thread, at most (a power of two). A host that drains a
// full queue at once hands back every record of it, so the ring holds as many as the limit
// lets the queue hold (kSparesAtLeast at the least): the read thread then allocates nothing
// for the next queueful, and nothing is freed. The records kept hold arrays, so how many are
// kept goes by the limit, never by this bound alone.
inline constexpr unsigned kSpareRecords = 256;
inline constexpr unsigned kSparesAtLeast = 16;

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

// The array a small chunk is copied into: whole cache lines, so that one array serves later
// chunks of about the same size.
inline constexpr int SmallCapacity(int length) { return (length + 63) / 64 * 64; }

class ReceiveQueue {
 public:
  using DataPacket = MySocket::DataPacket;

  // receiveSize is the size the read thread allocates arrays of; a consumed array of another
  // size is not kept.
  explicit ReceiveQueue(const std::atomic<int>& receiveSize);
  ReceiveQueue(const ReceiveQueue&) = delete;
  ReceiveQueue& operator=(const ReceiveQueue&) = delete;
  ~ReceiveQueue();

  // Read thread. Queues the record's array holding length bytes and returns a record for the
  // next receive (a spare one, perhaps with an array of its own), or null when none can be
  // made. A small chunk is queued in a copy of about its own size, and the record that comes
  // back keeps the receive array. A host waiting in WaitForData is not woken here: the read
  // thread queues what the socket already holds and then calls WakeWaiters once.
  QueuedPacket* Enqueue(QueuedPacket* record, int length);
  // Read thread, for a batch of datagrams: Stage does what Enqueue does but keeps the chunk
  // back, and Publish then counts and links every staged chunk at once (one update of the
  // counts and one release store for the batch). A host finds no staged chunk before Publish;
  // the limit (Fits, Full, RoomFor) counts them already.
  QueuedPacket* Stage(QueuedPacket* record, int length);
  void Publish();
  // Read thread: wakes the hosts waiting in WaitForData, if any, for what was queued since.
  void WakeWaiters();
  // Any thread: whether unread bytes are queued.
  bool HasUnread() const { return Unread() > 0; }

  // Host thread. The readers of MySocket, with its results.
  int Read(unsigned char* buffer, int length);
  bool ReadLine(std::string& line, unsigned char delimiter);
  int PacketSize();
  bool TakePacket(unsigned char*& data, int* length);
  int NumPackets();
  int DataSize();
  // Releases every queued packet (a set-up, or destruction once the read thread has ended).
  void Clear();
  // A set-up, while no read thread runs: whether GetPacket hands out small chunks as copies
  // and keeps their arrays for the read thread (datagram sockets).
  void CopySmallPackets(bool on) { copySmall_ = on; }

  // The limit on the memory of queued arrays (each chunk counts its whole array), 0 for none.
  void SetLimit(int bytes);
  int Limit() const { return static_cast<int>(limit_.load()); }
  // Read thread: true when the queue holds its limit. A stream reader then waits for room; a
  // datagram reader drops what does not fit, counting it.
  bool Full() const;
  bool Fits(int length, int capacity) const;
  // Read thread: how many bytes, at most most, one receive may bring in chunks of chunk bytes
  // without passing the limit by more than one chunk (at least one chunk).
  int RoomFor(int chunk, int most) const;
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
  // Read thread (the only writer while it runs): a plain store, no locked instruction.
  void CountDropped() {
    dropped_.store(dropped_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  long long Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  void ResetDropped() { dropped_.store(0); }

 private:
  DataPacket* PeekHead();
  // Unlinks the head packet (which the caller has read) and returns the next head, or null.
  DataPacket* RemoveHead(QueuedPacket* head, bool arrayHandedOut);
  // Host: hands a finished record back to the read thread, or releases it when the ring holds
  // what a full queue would (SparesWanted). Read thread: takes one, or null.
  void Recycle(QueuedPacket* record);
  // publish: give the slot back to the host at once (else with the batch, in Publish).
  QueuedPacket* TakeSpare(bool publish);
  // Read thread: the chunk of Enqueue and Stage made ready to link (a small one copied);
  // returns the record for the next receive.
  QueuedPacket* Prepare(QueuedPacket* record, int length, bool staged);
  unsigned SparesWanted() const;
  // Moves up to wanted bytes from the head into destination; returns how many.
  std::int64_t Consume(unsigned char* destination, std::int64_t wanted);
  // ReadLine found no complete line in the queue: lets the read thread go past the limit when
  // it would otherwise wait for a read that cannot come.
  void NoLineQueued();
  // Keeps the saved line scan in step after consumed bytes left the head.
  void ForgetScanned(std::int64_t consumed);
  // After arrays left the queue: wakes a reader waiting for room once there is enough.
  void Released(int capacity);
  // The host consumed n bytes of the head packet: a plain store, as only the host writes it.
  void Consumed(std::int64_t n) {
    taken_.store(taken_.load(std::memory_order_relaxed) + n, std::memory_order_release);
    if (lineWaits_.load(std::memory_order_relaxed)) lineWaits_.store(false);
  }
  // Unread bytes, on any thread. What the host took is read first: every byte it counts was
  // counted into added_ before the acquire that read it, so the later load of added_ covers it.
  // Read thread: arrays held at most, by its own count and the host's releases it last saw
  // (no look at the host's line); and now, looking at the host's count again.
  std::int64_t HeldAtMost() const;
  std::int64_t HeldNow() const;
  // Arrays held, on any thread; as Unread, the host's count first.
  std::int64_t Held() const {
    const std::int64_t released = heldReleased_.load();
    return heldAdded_.load() - released;
  }
  std::int64_t Unread() const {
    const std::int64_t taken = taken_.load(std::memory_order_acquire);
    return added_.load() - taken;
  }

  const std::atomic<int>& receiveSize_;

  // Read thread only: the last record linked (the host's finished record when none is unread),
  // and the host's count of released arrays as the read thread last saw it.
  alignas(64) QueuedPacket* tail_ = nullptr;
  mutable std::int64_t releasedSeen_ = 0;
  unsigned spareInSeen_ = 0;
  // The ring slot the read thread takes next (spareOut_ once published).
  unsigned spareOutNext_ = 0;
  // Staged chunks (Stage), linked among themselves, and what they add to the counts.
  QueuedPacket* stagedHead_ = nullptr;
  QueuedPacket* stagedTail_ = nullptr;
  std::int64_t stagedBytes_ = 0;
  std::int64_t stagedHeld_ = 0;
  std::int64_t stagedRecords_ = 0;

  // Touched by both threads on every chunk, so kept together, apart from what one side writes.
  // Bytes and records the read thread ever queued (written by it only, before the link): 64
  // bits, as these only grow.
  alignas(64) std::atomic<std::int64_t> added_{0};
  std::atomic<std::int64_t> linked_{0};
  // The arrays the queued packets hold, in bytes of capacity: what the read thread ever
  // queued less what the host ever released (heldReleased_, beside the host's counts).
  std::atomic<std::int64_t> heldAdded_{0};
  // The ring of finished records: the host fills slots at spareIn_, the read thread takes them
  // at spareOut_; a slot is written before the index that covers it is published.
  std::atomic<unsigned> spareIn_{0};
  std::atomic<unsigned> spareOut_{0};

  // Back-pressure. The reader announces it waits before it looks at Held() again, and the host
  // releases before it looks at readerWaiting_ (both sequentially consistent), so one of them
  // always sees the other: the host signals, or the reader finds room and does not wait.
  std::atomic<std::int64_t> limit_{kDefaultReceiveLimit};
  std::atomic<bool> readerWaiting_{false};
  std::atomic<long long> dropped_{0};
  std::mutex roomMutex_;
  std::condition_variable room_;

  // Hosts inside WaitForData. The read thread signals only while there are any, so a host
  // that polls costs it nothing; the count and the queued bytes are ordered as readerWaiting_
  // and the counts of held arrays are above; the read thread's stores of its counts are plain,
  // and one sequentially consistent addition at the end of each burst (WakeWaiters) orders
  // them before its look.
  std::atomic<int> hostWaiters_{0};
  std::atomic<unsigned> endings_{0};
  std::mutex dataMutex_;
  std::condition_variable data_;
  // Records of fully read packets, with their arrays unless the host took them, for the read
  // thread's next receives.
  alignas(64) QueuedPacket* spare_[kSpareRecords] = {};

  // Host thread only. The record ahead of the unread ones: the last one the host finished
  // with (or a blank one). It goes back to the read thread once the host finishes the next.
  alignas(64) QueuedPacket* finished_ = nullptr;
  // The read thread's ring index as the host last saw it.
  unsigned spareOutSeen_ = 0;
  // The head packet as the host last saw it: only the host removes packets, so it stays the
  // head until the host removes it.
  DataPacket* hostHead_ = nullptr;
  // Bytes the host ever consumed and records it ever removed (written by the host only; atomic
  // so that GetDataSize and GetNumPackets may be asked from another thread).
  std::atomic<std::int64_t> taken_{0};
  std::atomic<std::int64_t> removed_{0};
  std::atomic<std::int64_t> heldReleased_{0};
  // Set by a ReadString that went through everything queued, found no line, and found the
  // queue above half its limit, where a read thread that met the limit still waits: the read
  // thread goes on past the limit until the host consumes something. A line reader is never
  // starved by the bound, whatever the lengths of its lines; a host that reads otherwise keeps it.
  std::atomic<bool> lineWaits_{false};
  // Where the last unsuccessful line scan stopped, so polling for a line that is still
  // arriving never scans the same bytes twice: scanPacket_'s first scanOffset_ unread bytes
  // hold no delimiter, and scanBefore_ unread bytes precede it.
  bool copySmall_ = false;
  bool scanValid_ = false;
  int scanDelimiter_ = 0;
  DataPacket* scanPacket_ = nullptr;
  int scanOffset_ = 0;
  std::int64_t scanBefore_ = 0;
};

}  // namespace Orvanta::OvComm
