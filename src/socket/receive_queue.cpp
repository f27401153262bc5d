#include <climits>
#include <cstring>
#include <new>

#include "socket/socket_core.h"

namespace Orvanta::OvComm {
namespace {

QueuedPacket* Queued(MySocket::DataPacket* packet) {
  // The public record is the first member of the queued one.
  return reinterpret_cast<QueuedPacket*>(packet);
}

}  // namespace

QueuedPacket* MySocket::Core::Enqueue(QueuedPacket* record, int length, SpareCache& cache) {
  unsigned char* const array = record->packet.buffer;
  record->packet = {length, array, array};
  {
    platform::LockGuard guard(queueLock);
    queue.AddTail(&record->packet);
    queuedBytes.fetch_add(length);
    if (cache.count == 0 && spareCount > 0) {
      std::memcpy(cache.records, spare, sizeof spare[0] * static_cast<size_t>(spareCount));
      cache.count = spareCount;
      spareCount = 0;
    }
  }
  QueuedPacket* next = cache.count > 0 ? cache.records[--cache.count]
                                       : new (std::nothrow) QueuedPacket{{0, nullptr, nullptr}, 0};
  // The host's thread wrote the record last; start taking its line over before it is needed.
  __builtin_prefetch(next, 1);
  HookReceived();
  return next;
}

// Unlinks the head packet (which the caller has read) and returns the next head, or null.
// The record, and its array unless the host now owns it, is kept for a later receive.
MySocket::DataPacket* MySocket::Core::RemoveHead(QueuedPacket* head, bool arrayHandedOut) {
  const int size = bufferSize.load();
  // An array of another size than the read thread now receives into is of no further use.
  unsigned char* drop = arrayHandedOut || head->capacity == size ? nullptr : head->packet.buffer;
  if (arrayHandedOut) {
    // The host took the array: give the record a new one here. Arrays allocated on the read
    // thread and released on the host's would make both threads take the allocator's lock on
    // every chunk; this way each thread's allocator serves its own releases.
    head->packet.buffer = new (std::nothrow) unsigned char[size];
    head->capacity = size;
  } else if (drop) {
    head->packet.buffer = nullptr;
  }
  bool kept = false;
  DataPacket* next = nullptr;
  {
    platform::LockGuard guard(queueLock);
    queue.RemoveHead();
    if (spareCount < kSpareRecords) {
      spare[spareCount++] = head;
      kept = true;
    }
    if (!queue.IsEmpty()) next = queue.GetHead();
  }
  hostHead = next;
  positionedOn = next;
  if (!kept) {
    delete[] head->packet.buffer;
    delete head;
  }
  delete[] drop;
  return next;
}

MySocket::DataPacket* MySocket::Core::PeekHead() {
  if (hostHead) return hostHead;
  platform::LockGuard guard(queueLock);
  if (!queue.IsEmpty()) hostHead = positionedOn = queue.GetHead();
  return hostHead;
}

std::int64_t MySocket::Core::Consume(unsigned char* destination, std::int64_t wanted) {
  std::int64_t delivered = 0;
  DataPacket* p = PeekHead();
  while (p && wanted > 0) {
    if (wanted < p->remaining) {
      const int part = static_cast<int>(wanted);
      std::memcpy(destination, p->cursor, static_cast<size_t>(part));
      p->cursor += part;
      p->remaining -= part;
      delivered += wanted;
      break;
    }
    const int all = p->remaining;
    std::memcpy(destination, p->cursor, all);
    destination += all;
    wanted -= all;
    delivered += all;
    p = RemoveHead(Queued(p), false);
  }
  ForgetScanned(delivered);
  return delivered;
}

void MySocket::Core::ForgetScanned(std::int64_t consumed) {
  // A scan position past the consumed bytes still holds; one among them is gone.
  if (!scanValid) return;
  if (consumed < scanBefore)
    scanBefore -= consumed;
  else
    scanValid = false;
}

void MySocket::Core::ClearQueue() {
  platform::LockGuard guard(queueLock);
  while (!queue.IsEmpty()) {
    QueuedPacket* queued = Queued(queue.RemoveHead());
    delete[] queued->packet.buffer;
    delete queued;
  }
  queuedBytes.store(0);
  hostHead = positionedOn = nullptr;
  scanValid = false;
}

int MySocket::Read(unsigned char* buffer, int length) {
  // An empty queue is answered without the lock, so a host polling an idle socket never holds
  // up the read thread's appends.
  if (!buffer || length <= 0 || m_core->queuedBytes.load() == 0) return 0;
  const int delivered = static_cast<int>(m_core->Consume(buffer, length));
  m_core->queuedBytes.fetch_sub(delivered);
  return delivered;
}

std::uint32_t MySocket::ReadData(unsigned char* buffer, std::uint32_t length) {
  return static_cast<std::uint32_t>(
      Read(buffer, length > INT_MAX ? INT_MAX : static_cast<int>(length)));
}

bool MySocket::ReadString(std::string& line) {
  Core& c = *m_core;
  const int eol = c.eol.load();
  const unsigned char delimiter = eol == eolNull ? 0 : '\n';
  line.clear();
  if (c.scanValid && c.scanDelimiter != delimiter) c.scanValid = false;

  DataPacket* p;
  int offset;
  std::int64_t before;
  if (c.scanValid) {
    // No bytes queued beyond those the last scan went through: still no line.
    if (c.queuedBytes.load() <= c.scanBefore + c.scanOffset) return false;
    p = c.scanPacket;
    offset = c.scanOffset;
    before = c.scanBefore;
  } else {
    if (c.queuedBytes.load() == 0) return false;
    p = c.PeekHead();
    if (!p) return false;
    offset = 0;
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
    {
      platform::LockGuard guard(c.queueLock);
      if (c.positionedOn != p) {
        // A reader moved the list position since; put it on p again.
        for (DataPacket* at = c.queue.GetHead(); at != p; at = c.queue.GetNext()) {
        }
        c.positionedOn = p;
      }
      if (!c.queue.IsLast()) c.positionedOn = next = c.queue.GetNext();
    }
    if (!next) {
      c.scanValid = true;
      c.scanDelimiter = delimiter;
      c.scanPacket = p;
      c.scanOffset = p->remaining;
      c.scanBefore = before;
      return false;
    }
    before += p->remaining;
    p = next;
    offset = 0;
  }

  c.scanValid = false;
  c.queuedBytes.fetch_sub(length);
  // Every byte of the line is kept, a NUL inside it too; the NUL that ends a line in NUL mode
  // is consumed but is not part of the text.
  line.resize(static_cast<size_t>(length));
  c.Consume(reinterpret_cast<unsigned char*>(&line[0]), length);
  if (delimiter == 0) line.pop_back();
  return true;
}

int MySocket::GetPacketSize() {
  if (m_core->queuedBytes.load() == 0) return 0;
  DataPacket* head = m_core->PeekHead();
  return head ? head->remaining : 0;
}

bool MySocket::GetPacket(unsigned char*& data, int* length) {
  Core& c = *m_core;
  if (!length || c.queuedBytes.load() == 0) return false;
  DataPacket* head = c.PeekHead();
  if (!head) return false;
  unsigned char* out = head->buffer;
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
  c.queuedBytes.fetch_sub(size);
  c.RemoveHead(Queued(head), true);
  c.ForgetScanned(size);
  data = out;
  *length = size;
  return true;
}

int MySocket::GetNumPackets() {
  platform::LockGuard guard(m_core->queueLock);
  return static_cast<int>(m_core->queue.GetNumEntries());
}

int MySocket::GetDataSize() {
  const std::int64_t queued = m_core->queuedBytes.load();
  return queued > INT_MAX ? INT_MAX : static_cast<int>(queued);
}

}  // namespace Orvanta::OvComm
