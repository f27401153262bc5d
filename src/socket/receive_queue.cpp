#include "socket/receive_queue.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>
#include <thread>

#include "socket/socket_core.h"

namespace Orvanta::OvComm {
namespace {

QueuedPacket* Queued(MySocket::DataPacket* packet) {
  // The public record is the first member of the queued one.
  return reinterpret_cast<QueuedPacket*>(packet);
}

}  // namespace

ReceiveQueue::ReceiveQueue(const std::atomic<int>& receiveSize)
    : receiveSize_(receiveSize), tail_(NewRecord()), finished_(tail_) {}

ReceiveQueue::~ReceiveQueue() {
  Clear();
  ReleaseRecord(finished_);
  while (QueuedPacket* spare = TakeSpare(true)) ReleaseRecord(spare);
}

unsigned ReceiveQueue::SparesWanted() const {
  // The records a full queue of receive arrays holds; without a limit, as many as the default
  // limit would hold, so that a host reading in bursts keeps no more arrays than that.
  std::int64_t limit = limit_.load(std::memory_order_relaxed);
  if (limit <= 0) limit = kDefaultReceiveLimit;
  const std::int64_t record =
      std::int64_t{receiveSize_.load(std::memory_order_relaxed)} + kPacketOverhead;
  const std::int64_t wanted = limit / record + 1;
  return static_cast<unsigned>(std::clamp<std::int64_t>(wanted, kSparesAtLeast, kSpareRecords));
}

void ReceiveQueue::Recycle(QueuedPacket* record) {
  const unsigned in = spareIn_.load(std::memory_order_relaxed);
  // As TakeSpare: the read thread's index is looked at again only when the ring seems full.
  if (in - spareOutSeen_ >= SparesWanted())
    spareOutSeen_ = spareOut_.load(std::memory_order_acquire);
  if (in - spareOutSeen_ >= SparesWanted()) {
    ReleaseRecord(record);
    return;
  }
  spare_[in % kSpareRecords] = record;
  spareIn_.store(in + 1, std::memory_order_release);
}

QueuedPacket* ReceiveQueue::TakeSpare(bool publish) {
  const unsigned out = spareOutNext_;
  // The host's index is looked at again only once the records it covered are taken: one look
  // at the host's line per run of spare records, not per record.
  if (out == spareInSeen_) {
    spareInSeen_ = spareIn_.load(std::memory_order_acquire);
    if (out == spareInSeen_) return nullptr;
  }
  QueuedPacket* record = spare_[out % kSpareRecords];
  spareOutNext_ = out + 1;
  // Within a batch the slot is given back with the batch (Publish): the host then finds the
  // ring fuller than it is for a moment, never emptier.
  if (publish) spareOut_.store(out + 1, std::memory_order_release);
  return record;
}

QueuedPacket* ReceiveQueue::Prepare(QueuedPacket* record, int length, bool staged) {
  QueuedPacket* next = TakeSpare(!staged);
  if (!next) next = NewRecord();
  if (next && length < record->capacity / kSmallChunkShare) {
    // A small chunk moves into a small array, and the receive array goes on receiving in the
    // next record. A record coming back from a small chunk brings its array along, so a steady
    // run of small chunks reuses arrays instead of allocating one per chunk.
    unsigned char* small = next->packet.buffer;
    int smallCapacity = next->capacity;
    if (!small || smallCapacity < length || smallCapacity >= record->capacity) {
      smallCapacity = SmallCapacity(length);
      small = new (std::nothrow) unsigned char[smallCapacity];
      if (small) delete[] next->packet.buffer;
    }
    if (small) {
      std::memcpy(small, record->packet.buffer, static_cast<size_t>(length));
      next->packet.buffer = record->packet.buffer;
      next->capacity = record->capacity;
      record->packet.buffer = small;
      record->capacity = smallCapacity;
    }
  }
  unsigned char* const array = record->packet.buffer;
  record->packet = {length, array, array};
  record->next.store(nullptr, std::memory_order_relaxed);
  return next;
}

QueuedPacket* ReceiveQueue::Enqueue(QueuedPacket* record, int length) {
  QueuedPacket* const next = Prepare(record, length, false);
  // Counted before it is linked: a host that finds the record finds it counted.
  // Plain stores, no locked instruction: only this thread writes these. The release store
  // that links the record publishes them; the hosts that wait are told once per burst, after
  // the ordering in WakeWaiters.
  heldAdded_.store(heldAdded_.load(std::memory_order_relaxed) + record->capacity + kPacketOverhead,
                   std::memory_order_relaxed);
  linked_.store(linked_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  added_.store(added_.load(std::memory_order_relaxed) + length, std::memory_order_release);
  tail_->next.store(record, std::memory_order_release);
  tail_ = record;
  // The host's thread wrote the record last; start taking its line over before it is needed.
  __builtin_prefetch(next, 1);
  return next;
}

QueuedPacket* ReceiveQueue::Stage(QueuedPacket* record, int length) {
  QueuedPacket* const next = Prepare(record, length, true);
  // Linked behind the staged ones, where no host looks yet: the link that Publish stores
  // covers these plain ones.
  if (stagedTail_)
    stagedTail_->next.store(record, std::memory_order_relaxed);
  else
    stagedHead_ = record;
  stagedTail_ = record;
  stagedBytes_ += length;
  stagedHeld_ += record->capacity + kPacketOverhead;
  ++stagedRecords_;
  __builtin_prefetch(next, 1);
  return next;
}

void ReceiveQueue::Publish() {
  if (!stagedHead_) return;
  // As Enqueue, once for the batch: counted, then linked with one release store.
  heldAdded_.store(heldAdded_.load(std::memory_order_relaxed) + stagedHeld_,
                   std::memory_order_relaxed);
  linked_.store(linked_.load(std::memory_order_relaxed) + stagedRecords_,
                std::memory_order_relaxed);
  added_.store(added_.load(std::memory_order_relaxed) + stagedBytes_, std::memory_order_release);
  tail_->next.store(stagedHead_, std::memory_order_release);
  tail_ = stagedTail_;
  if (spareOut_.load(std::memory_order_relaxed) != spareOutNext_)
    spareOut_.store(spareOutNext_, std::memory_order_release);
  stagedHead_ = stagedTail_ = nullptr;
  stagedBytes_ = stagedHeld_ = stagedRecords_ = 0;
}

// The head becomes the finished record ahead of the list, and the one before it goes back to
// the read thread: with its array unless the host now owns that array, or the array is larger
// than the read thread now receives into.
MySocket::DataPacket* ReceiveQueue::RemoveHead(QueuedPacket* head, bool arrayHandedOut) {
  const int charged = head->capacity + kPacketOverhead;
  if (arrayHandedOut) head->packet.buffer = nullptr;
  removed_.store(removed_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  QueuedPacket* done = finished_;
  finished_ = head;
  QueuedPacket* next = head->next.load(std::memory_order_acquire);
  hostHead_ = next ? &next->packet : nullptr;

  const int size = receiveSize_.load();
  if (!done->packet.buffer) {
    if (done->capacity >= size) {
      // The host took a receive array: give the record a new one here. Arrays allocated on
      // the read thread and released on the host's would make both threads take the
      // allocator's lock on every chunk; this way each thread's allocator serves its own
      // releases. (The host took a small copy: the read thread kept its receive array.)
      done->packet.buffer = new (std::nothrow) unsigned char[size];
    }
    done->capacity = done->packet.buffer ? size : 0;
  } else if (done->capacity > size) {
    // Of a larger size than the read thread now receives into: of no further use. A smaller
    // array can still take a small chunk.
    delete[] done->packet.buffer;
    done->packet.buffer = nullptr;
    done->capacity = 0;
  }
  Recycle(done);
  Released(charged);
  return hostHead_;
}

void ReceiveQueue::Released(int capacity) {
  // Only the host writes heldReleased_; the store is sequentially consistent for the reader
  // that announced it waits (see readerWaiting_).
  const std::int64_t released = heldReleased_.load(std::memory_order_relaxed) + capacity;
  heldReleased_.store(released);
  const std::int64_t held = heldAdded_.load() - released;
  if (readerWaiting_.load() && held <= limit_.load() / 2) Wake();
}

void ReceiveQueue::SetLimit(int bytes) {
  limit_.store(bytes);
  Wake();
}

std::int64_t ReceiveQueue::HeldAtMost() const {
  return heldAdded_.load(std::memory_order_relaxed) + stagedHeld_ - releasedSeen_;
}

std::int64_t ReceiveQueue::HeldNow() const {
  releasedSeen_ = heldReleased_.load();
  return heldAdded_.load(std::memory_order_relaxed) + stagedHeld_ - releasedSeen_;
}

bool ReceiveQueue::Full() const {
  const std::int64_t limit = limit_.load();
  // Below the limit by the read thread's own count: not full, without a look at the line the
  // host writes as it releases.
  if (limit <= 0 || HeldAtMost() < limit) return false;
  return HeldNow() >= limit && !lineWaits_.load();
}

bool ReceiveQueue::Fits(int length, int capacity) const {
  const std::int64_t limit = limit_.load();
  if (limit == 0) return true;
  // What the datagram will hold once queued: a small one is queued in a copy of its size.
  const int charge =
      (length < capacity / kSmallChunkShare ? SmallCapacity(length) : capacity) + kPacketOverhead;
  if (HeldAtMost() + charge <= limit) return true;
  const std::int64_t held = HeldNow();
  // A chunk larger than the whole limit still goes into an empty queue.
  return held == 0 || held + charge <= limit;
}

int ReceiveQueue::RoomFor(int chunk, int most) const {
  const std::int64_t limit = limit_.load();
  if (limit == 0 || lineWaits_.load()) return most;
  const std::int64_t room = limit - HeldNow();
  const std::int64_t chunks = room > 0 ? room / (chunk + kPacketOverhead) + 1 : 1;
  return static_cast<int>(std::min<std::int64_t>(most, chunks * chunk));
}

void ReceiveQueue::WaitForRoom(const std::atomic<bool>& cancelled) {
  std::unique_lock<std::mutex> guard(roomMutex_);
  readerWaiting_.store(true);
  for (;;) {
    const std::int64_t limit = limit_.load();
    if (cancelled.load() || limit == 0 || Held() <= limit / 2 || lineWaits_.load()) break;
    room_.wait(guard);
  }
  readerWaiting_.store(false);
}

void ReceiveQueue::Wake() {
  // Taking the mutex orders the signal after a reader that is about to wait has started to.
  std::lock_guard<std::mutex> guard(roomMutex_);
  room_.notify_all();
}

bool ReceiveQueue::WaitForData(int milliseconds) {
  if (Unread() > 0 || milliseconds <= 0) return Unread() > 0;
  std::unique_lock<std::mutex> guard(dataMutex_);
  hostWaiters_.fetch_add(1);
  const unsigned ending = endings_.load();
  data_.wait_for(guard, std::chrono::milliseconds(milliseconds),
                 [&] { return Unread() > 0 || endings_.load() != ending; });
  hostWaiters_.fetch_sub(1);
  return Unread() > 0;
}

void ReceiveQueue::WakeWaiters() {
  // The chunks' counts were plain stores: this one sequentially consistent addition (of
  // nothing) per burst orders them before the look at the waiters, as a waiter announces itself
  // before it looks at the counts. It orders the read thread's look at its ready set as well
  // (ready_set.h).
  added_.fetch_add(0);
  if (hostWaiters_.load() > 0) {
    // Taking the mutex orders this after a waiter's look at the queue; the signal comes after
    // it is released, so the woken host does not run straight into the held mutex.
    { std::lock_guard<std::mutex> guard(dataMutex_); }
    data_.notify_all();
  }
}

void ReceiveQueue::EndWaits() {
  std::lock_guard<std::mutex> guard(dataMutex_);
  endings_.fetch_add(1);
  data_.notify_all();
}

MySocket::DataPacket* ReceiveQueue::PeekHead() {
  if (hostHead_) return hostHead_;
  QueuedPacket* head = finished_->next.load(std::memory_order_acquire);
  if (!head && Unread() > 0) {
    // Counted, not linked yet: the read thread counts a chunk just before the store that
    // links it, with nothing between the two that could wait. A host that saw the count
    // finds the chunk, rather than an empty queue.
    // The link is due within nanoseconds: look again at once, and give the processor away
    // only if the read thread was preempted in between.
    for (int looks = 0; !(head = finished_->next.load(std::memory_order_acquire)); ++looks)
      if (looks >= 256) std::this_thread::yield();
  }
  if (head) hostHead_ = &head->packet;
  return hostHead_;
}

std::int64_t ReceiveQueue::Consume(unsigned char* destination, std::int64_t wanted) {
  std::int64_t delivered = 0;
  DataPacket* p = PeekHead();
  while (p && wanted > 0) {
    if (wanted < p->remaining) {
      const int part = static_cast<int>(wanted);
      std::memcpy(destination, p->cursor, static_cast<size_t>(part));
      p->cursor += part;
      p->remaining -= part;
      Consumed(part);
      delivered += part;
      break;
    }
    const int all = p->remaining;
    std::memcpy(destination, p->cursor, all);
    destination += all;
    wanted -= all;
    delivered += all;
    Consumed(all);
    p = RemoveHead(Queued(p), false);
    // The next chunk may be counted and not linked yet: a read that the counts said could take
    // more waits for it, as a first look at the head does, rather than stopping short.
    if (!p && wanted > 0) p = PeekHead();
  }
  ForgetScanned(delivered);
  return delivered;
}

void ReceiveQueue::ForgetScanned(std::int64_t consumed) {
  // A scan position past the consumed bytes still holds; one among them is gone.
  if (!scanValid_) return;
  if (consumed < scanBefore_)
    scanBefore_ -= consumed;
  else
    scanValid_ = false;
}

void ReceiveQueue::Clear() {
  // A read thread always publishes what it staged before it ends; nothing staged is left.
  Publish();
  QueuedPacket* queued = finished_->next.load(std::memory_order_acquire);
  while (queued) {
    QueuedPacket* after = queued->next.load(std::memory_order_relaxed);
    ReleaseRecord(queued);
    queued = after;
  }
  finished_->next.store(nullptr, std::memory_order_relaxed);
  tail_ = finished_;
  // Everything counted as taken: the counters only ever grow, so that a look from another
  // thread meanwhile sees no negative count.
  taken_.store(added_.load());
  removed_.store(linked_.load());
  heldReleased_.store(heldAdded_.load());
  releasedSeen_ = heldAdded_.load();
  hostHead_ = nullptr;
  scanValid_ = false;
}

int ReceiveQueue::Read(unsigned char* buffer, int length) {
  // An empty queue is answered from the counts alone, without touching the list.
  if (!buffer || length <= 0 || Unread() == 0) return 0;
  return static_cast<int>(Consume(buffer, length));
}

bool ReceiveQueue::ReadLine(std::string& line, unsigned char delimiter) {
  line.clear();
  if (scanValid_ && scanDelimiter_ != delimiter) scanValid_ = false;

  DataPacket* p;
  int offset;
  std::int64_t before;
  if (scanValid_) {
    // No bytes queued beyond those the last scan went through: still no line.
    if (Unread() <= scanBefore_ + scanOffset_) {
      NoLineQueued();
      return false;
    }
    p = scanPacket_;
    offset = scanOffset_;
    before = scanBefore_;
  } else {
    if (Unread() == 0) return false;
    p = PeekHead();
    if (!p) return false;
    // Most lines lie within the head packet: the line is made straight from its bytes.
    const void* found = std::memchr(p->cursor, delimiter, static_cast<size_t>(p->remaining));
    if (found) {
      const int length = static_cast<int>(static_cast<const unsigned char*>(found) - p->cursor) + 1;
      line.assign(reinterpret_cast<const char*>(p->cursor),
                  static_cast<size_t>(delimiter == 0 ? length - 1 : length));
      p->cursor += length;
      p->remaining -= length;
      Consumed(length);
      if (p->remaining == 0) RemoveHead(Queued(p), false);
      return true;
    }
    offset = p->remaining;
    before = 0;
  }

  std::int64_t length = 0;
  for (;;) {
    if (p->remaining > offset) {
      const void* found =
          std::memchr(p->cursor + offset, delimiter, static_cast<size_t>(p->remaining - offset));
      if (found) {
        length = before + (static_cast<const unsigned char*>(found) - p->cursor) + 1;
        break;
      }
    }
    DataPacket* next = nullptr;
    if (QueuedPacket* after = Queued(p)->next.load(std::memory_order_acquire))
      next = &after->packet;
    if (!next) {
      scanValid_ = true;
      scanDelimiter_ = delimiter;
      scanPacket_ = p;
      scanOffset_ = p->remaining;
      scanBefore_ = before;
      NoLineQueued();
      return false;
    }
    before += p->remaining;
    p = next;
    offset = 0;
  }

  scanValid_ = false;
  // Every byte of the line is kept, a NUL inside it too; the NUL that ends a line in NUL mode
  // is consumed but is not part of the text.
  line.resize(static_cast<size_t>(length));
  Consume(reinterpret_cast<unsigned char*>(&line[0]), length);
  if (delimiter == 0) line.pop_back();
  return true;
}

void ReceiveQueue::NoLineQueued() {
  if (lineWaits_.load(std::memory_order_relaxed)) return;
  // The read thread that met the limit waits until the queue is down to half of it. Every
  // queued byte is the start of one line, so reading lines cannot get it there: let the read
  // thread go on now, in this call, as a host may look again only once something arrives.
  const std::int64_t limit = limit_.load();
  if (limit == 0 || Held() <= limit / 2) return;
  // Ordered as the reader's readerWaiting_ and lineWaits_: one of the two sees the other.
  lineWaits_.store(true);
  if (readerWaiting_.load()) Wake();
}

int ReceiveQueue::PacketSize() {
  if (Unread() == 0) return 0;
  DataPacket* head = PeekHead();
  return head ? head->remaining : 0;
}

bool ReceiveQueue::TakePacket(unsigned char*& data, int* length) {
  if (!length || Unread() == 0) return false;
  DataPacket* head = PeekHead();
  if (!head) return false;
  unsigned char* out = head->buffer;
  if (copySmall_ && Queued(head)->capacity < receiveSize_.load(std::memory_order_relaxed)) {
    // A small datagram's array (a copy the read thread made): the host gets a copy of its own,
    // allocated here, and the array goes back to the read thread with its record for the next
    // small datagram. Handing it out would make the read thread allocate one per datagram and
    // the host release it: both threads' allocators for every datagram. (A stream's small
    // chunks come between large ones, whose receive arrays the host replaces on its side; there
    // the copy costs more than it saves: ovcat's bulk TCP run took about half as much CPU
    // again with it.)
    out = new (std::nothrow) unsigned char[head->remaining];
    if (!out) return false;
    std::memcpy(out, head->cursor, static_cast<size_t>(head->remaining));
    const int size = head->remaining;
    Consumed(size);
    RemoveHead(Queued(head), false);
    ForgetScanned(size);
    data = out;
    *length = size;
    return true;
  }
  if (head->cursor != head->buffer) {
    // Partly read: hand out just the unread bytes, in an array of their own that the host
    // releases like any other.
    out = new (std::nothrow) unsigned char[head->remaining];
    if (!out) return false;
    std::memcpy(out, head->cursor, static_cast<size_t>(head->remaining));
    delete[] head->buffer;
    head->buffer = head->cursor = out;
  }
  const int size = head->remaining;
  Consumed(size);
  RemoveHead(Queued(head), true);
  ForgetScanned(size);
  data = out;
  *length = size;
  return true;
}

int ReceiveQueue::NumPackets() {
  // As Unread: the host's count first.
  const std::int64_t removed = removed_.load(std::memory_order_acquire);
  const std::int64_t queued = linked_.load(std::memory_order_acquire) - removed;
  return queued > INT_MAX ? INT_MAX : static_cast<int>(queued);
}

int ReceiveQueue::DataSize() {
  const std::int64_t queued = Unread();
  return queued > INT_MAX ? INT_MAX : static_cast<int>(queued);
}

// --- MySocket's readers -------------------------------------------------------------------

int MySocket::Read(unsigned char* buffer, int length) { return m_core->queue.Read(buffer, length); }

std::uint32_t MySocket::ReadData(unsigned char* buffer, std::uint32_t length) {
  return static_cast<std::uint32_t>(
      Read(buffer, length > INT_MAX ? INT_MAX : static_cast<int>(length)));
}

bool MySocket::ReadString(std::string& line) {
  const unsigned char delimiter = m_core->eol.load() == eolNull ? 0 : '\n';
  return m_core->queue.ReadLine(line, delimiter);
}

int MySocket::GetPacketSize() { return m_core->queue.PacketSize(); }

bool MySocket::GetPacket(unsigned char*& data, int* length) {
  return m_core->queue.TakePacket(data, length);
}

int MySocket::GetNumPackets() { return m_core->queue.NumPackets(); }

int MySocket::GetDataSize() { return m_core->queue.DataSize(); }

}  // namespace Orvanta::OvComm
