#include <cstring>
#include <new>

#include "socket/socket_core.h"

namespace Orvanta::OvComm {
namespace {

constexpr std::size_t kMaxHostName = 259;

platform::SocketAddress MakeAddress(std::uint32_t address, unsigned port) {
  platform::SocketAddress a{};
  a.family = platform::kFamilyIPv4;
  a.port = platform::HostToNet16(static_cast<std::uint16_t>(port));
  a.address = address;
  return a;
}

std::uint64_t PackSender(const platform::SocketAddress& a) {
  return (static_cast<std::uint64_t>(a.address) << 16) | a.port;
}

}  // namespace

platform::SocketAddress UnpackSender(std::uint64_t packed) {
  platform::SocketAddress a{};
  a.family = platform::kFamilyIPv4;
  a.port = static_cast<std::uint16_t>(packed & 0xFFFF);
  a.address = static_cast<std::uint32_t>(packed >> 16);
  return a;
}

bool MySocket::Connect(const std::string& host, unsigned int port) {
  Core& c = *m_core;
  if (!SocketLayerStarted()) return false;
  const LinkRef link = c.AcquireLink();
  if (!link) {
    c.lastError.store(kErrNotSocket);
    return false;
  }

  const int type = c.type.load();
  const int state = c.state.load();
  if ((type == kStream && state > kCreated) || (type == kDatagram && state > kConnected)) {
    c.lastError.store(kErrIsConnected);
    return false;
  }
  if (port > 65535) {
    c.lastError.store(kErrInvalid);
    return false;
  }
  // The name is the text up to the first NUL; the caller's string is left as it is.
  const std::string name(host.c_str());
  if (name.size() > kMaxHostName) {
    c.lastError.store(kErrInvalid);
    return false;
  }
  if (type == kStream) {
    if (c.IsOwnWorker() && c.reader.alive.load()) {
      c.lastError.store(kErrInProgress);
      return false;
    }
    if (c.reader.alive.load() && c.reader.link.load() == link.get()) {
      // A connection attempt on this very socket is still under way.
      c.lastError.store(kErrAlready);
      return false;
    }
  }

  std::uint32_t address = platform::ParseIPv4(name.c_str());
  if (address == 0xFFFFFFFFu) {
    const int error = platform::ResolveIPv4(name.c_str(), &address);
    if (error != 0) {
      c.lastError.store(error);
      return false;
    }
  }

  if (type == kStream) {
    platform::LockGuard setup(c.setupLock);
    if (!c.AwaitWorker(c.reader)) {
      c.lastError.store(kErrInProgress);
      return false;
    }
    c.remote = MakeAddress(address, port);
    if (!c.StartWorker(c.reader, link.get(), false)) {
      c.lastError.store(kErrNoBuffers);
      return false;
    }
    return true;
  }
  c.remote = MakeAddress(address, port);
  c.peerKnown.store(true);
  c.state.store(kConnected);
  c.HookConnect(0);
  return true;
}

bool MySocket::Accept(unsigned int port, int backlog) {
  Core& c = *m_core;
  if (!SocketLayerStarted()) return false;
  const LinkRef link = c.AcquireLink();
  if (!link) {
    c.lastError.store(kErrNotSocket);
    return false;
  }

  if (c.state.load() > kCreated) {
    c.lastError.store(kErrIsConnected);
    return false;
  }
  if (port > 65535) {
    c.lastError.store(kErrInvalid);
    return false;
  }
  const bool stream = c.type.load() == kStream;
  if (c.IsOwnWorker()) {
    c.lastError.store(kErrInProgress);
    return false;
  }
  platform::LockGuard setup(c.setupLock);
  c.AwaitWorker(stream ? c.acceptor : c.reader);

  const platform::SocketAddress local = MakeAddress(0, port);  // INADDR_ANY
  int error = stream ? platform::SocketPrepareListener(link->handle) : 0;
  if (error == 0) error = platform::SocketBind(link->handle, local);
  if (error != 0) {
    c.lastError.store(error);
    return false;
  }
  if (!stream) {
    c.state.store(kListening);
    c.peerKnown.store(false);
    if (!c.StartWorker(c.reader, link.get(), false)) {
      c.lastError.store(kErrNoBuffers);
      return false;
    }
    return true;
  }
  error = platform::SocketListen(link->handle, backlog);
  if (error != 0) {
    c.lastError.store(error);
    return false;
  }
  c.state.store(kListening);
  if (!c.StartWorker(c.acceptor, link.get(), true)) {
    c.lastError.store(kErrNoBuffers);
    return false;
  }
  return true;
}

void MySocket::AcceptServiceSocket(SocketHandle handle) {
  Core& c = *m_core;
  const auto h = static_cast<platform::NativeSocket>(handle);
  if (h == platform::kNoSocket) return;
  if (!platform::SocketValueFits(h)) {
    c.lastError.store(kErrNotSocket);
    return;
  }
  platform::SocketAddress peer{};
  if (platform::SocketPeerName(h, &peer) != 0) {
    platform::SocketShutdown(h);
    platform::SocketClose(h);
    return;
  }
  Link* fresh = new (std::nothrow) Link(h);
  const bool ownReader =
      c.reader.alive.load() && c.reader.threadId.load() == platform::ThreadCurrentId();
  if (!fresh || ownReader) {
    // Waiting for the read thread from inside one of its own hooks would never end; the
    // object keeps its socket.
    c.lastError.store(fresh ? kErrInProgress : kErrNoBuffers);
    delete fresh;
    platform::SocketShutdown(h);
    platform::SocketClose(h);
    return;
  }
  Disconnect();
  platform::LockGuard setup(c.setupLock);
  c.AwaitWorker(c.reader);
  {
    platform::LockGuard guard(c.linkLock);
    c.link = fresh;
  }
  if (c.bufferSize.load() == 0) c.bufferSize.store(1024);
  c.state.store(kConnected);
  if (!c.StartWorker(c.reader, fresh, false)) c.lastError.store(kErrNoBuffers);
}

void MySocket::Core::RunReader(Link* own) {
  const bool stream = type.load() == kStream;
  int threadError = 0;  // the latest failed platform call of this thread

  if (stream && state.load() == kCreated) {
    const platform::SocketAddress target = remote;
    const int error = platform::SocketConnect(own->handle, target, own->cancelled);
    if (error != 0) {
      lastError.store(error);
      readRun.store(kIdle);
      HookConnect(error);
      return;
    }
    state.store(kConnected);
    HookConnect(0);
  }

  // The record and array the next chunk is received into; queueing one hands back another.
  int size = bufferSize.load();
  QueuedPacket* record = new (std::nothrow) QueuedPacket{{0, nullptr, nullptr}, 0};
  SpareCache cache;
  while (readRun.load() == kRunning) {
    if (record && (!record->packet.buffer || record->capacity != size)) {
      delete[] record->packet.buffer;
      record->packet.buffer = new (std::nothrow) unsigned char[size];
      record->capacity = size;
    }
    if (!record || !record->packet.buffer) {
      threadError = kErrNoBuffers;
      break;
    }
    unsigned char* const array = record->packet.buffer;
    // The array was last touched on the host's thread: claim its first line while the receive
    // call is on its way.
    __builtin_prefetch(array, 1);
    int error = 0;
    int n;
    if (stream) {
      n = platform::SocketReceive(own->handle, array, size, own->cancelled, &error);
    } else {
      platform::SocketAddress from{};
      n = platform::SocketReceiveFrom(own->handle, array, size, &from, own->cancelled, &error);
      if (n > 0) latestSender.store(PackSender(from));
    }
    if (n < 0) threadError = error;
    if (n < 1) {
      if (own->cancelled.load()) {
        lastError.store(threadError);
        peerKnown.store(false);
        break;
      }
      if (!stream && n == 0) continue;  // an empty datagram carries nothing to queue
      lastError.store(threadError);
      if (!stream && threadError == kErrMessageSize) {
        // One datagram from anyone must not stop the socket from receiving, nor take away
        // where replies go: the Connect target, or the latest sender that got through.
        HookClose(1);
        continue;
      }
      peerKnown.store(false);
      if (!stream && threadError == kErrConnReset && state.load() == kListening) {
        // The reset answers a reply to the latest sender, which is gone: nobody to send to
        // until the next datagram arrives.
        HookClose(1);
        continue;
      }
      break;
    }
    // Stored only when it changes: an unconditional store is a locked instruction per chunk.
    if (!peerKnown.load(std::memory_order_relaxed)) peerKnown.store(true);
    size = bufferSize.load();
    if (HookReceive(array, n)) {
      record->packet.buffer = nullptr;  // the host's now
      continue;
    }
    record = Enqueue(record, n, cache);
  }
  if (record) {
    delete[] record->packet.buffer;
    delete record;
  }
  while (cache.count > 0) {
    QueuedPacket* spareRecord = cache.records[--cache.count];
    delete[] spareRecord->packet.buffer;
    delete spareRecord;
  }

  readRun.store(kFinishing);
  // Only a socket that is still this worker's own is touched: after a Disconnect the object
  // may already hold another one.
  int reason = 0;
  if (stream) {
    CloseSocket(own);
  } else {
    platform::LockGuard guard(linkLock);
    if (link == own && state.load() > kClosing) {
      state.store(kCreated);
      reason = 1;
    }
  }
  HookClose(reason);
  readRun.store(kIdle);
}

namespace {

// The process (or the system) is out of descriptors or memory for the next connection. The
// connection stays queued, so a listener that pauses and tries again serves it once some are
// free, instead of ending for good.
bool AcceptLacksResources(int error) { return error == kErrTooManyFiles || error == kErrNoBuffers; }

constexpr unsigned kAcceptPauseMs = 50;
constexpr unsigned kAcceptPauseStepMs = 5;

}  // namespace

void MySocket::Core::RunAcceptor(Link* own) {
  int error = 0;
  while (acceptRun.load() == kRunning) {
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
  acceptRun.store(kFinishing);
  if (state.load() > kClosing && CloseSocket(own)) {
    // Closing clears the last error; the host's OnClose(2) is told why listening ended.
    lastError.store(error);
    HookClose(2);
  }
  acceptRun.store(kIdle);
}

}  // namespace Orvanta::OvComm
