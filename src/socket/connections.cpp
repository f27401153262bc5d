/*
 * Turns a created socket into a connected or listening one, or adopts a handle that is already
 * connected. Connect and Listen need the link that Create installed and hold a reference to it
 * while they check state, port and host. A stream connect, a listen and an adoption then take the
 * set-up lock, wait for the earlier worker to end and start a new one on the link; a datagram
 * Connect only stores its peer.
 */
#include <cstring>
#include <new>

#include "socket/socket_core.h"

namespace Orvanta::OvComm {
namespace {

constexpr std::size_t kMaxHostName = 259;

// The address goes in as it is, already in network order; only the port is converted. Callers
// refuse ports above 65535 first, since the cast would turn 65536 into 0.
platform::SocketAddress MakeAddress(std::uint32_t address, unsigned port) {
  platform::SocketAddress a{};
  a.family = platform::kFamilyIPv4;
  a.port = platform::HostToNet16(static_cast<std::uint16_t>(port));
  a.address = address;
  return a;
}

}  // namespace

// Address and port share one word so that a single atomic load yields a matching pair. Address
// word 0x0100007F with port word 0x5000 packs to 0x0100007F5000; without the widening cast the
// shift would lose the address's upper half.
std::uint64_t PackSender(const platform::SocketAddress& a) {
  return (static_cast<std::uint64_t>(a.address) << 16) | a.port;
}

platform::SocketAddress UnpackSender(std::uint64_t packed) {
  platform::SocketAddress a{};
  a.family = platform::kFamilyIPv4;
  a.port = static_cast<std::uint16_t>(packed & 0xFFFF);
  a.address = static_cast<std::uint32_t>(packed >> 16);
  return a;
}

// When the layer never started, lastError is left alone, so the start error stored by the
// constructor stays readable.
LinkRef MySocket::Core::SocketForSetUp() {
  if (!SocketLayerStarted()) return LinkRef(nullptr);
  LinkRef link = links.Acquire();
  if (!link) lastError.store(kErrNotSocket);
  return link;
}

bool MySocket::Connect(const std::string& host, unsigned int port) {
  Core& c = *m_core;
  const LinkRef link = c.SocketForSetUp();
  if (!link) return false;

  const int type = c.type.load();
  const int state = c.state.load();
  // A datagram socket may Connect again while connected, which just replaces its peer.
  if ((type == kStream && state > kCreated) || (type == kDatagram && state > kConnected)) {
    c.lastError.store(kErrIsConnected);
    return false;
  }
  if (port > 65535) {
    c.lastError.store(kErrInvalid);
    return false;
  }
  // The name is the text up to the first NUL; the caller's string is left as it is.
  if (std::strlen(host.c_str()) > kMaxHostName) {
    c.lastError.store(kErrInvalid);
    return false;
  }
  if (type == kStream) {
    if (c.workers.CalledFromOwn() && c.workers.reader.alive.load()) {
      c.lastError.store(kErrInProgress);
      return false;
    }
    if (c.workers.reader.alive.load() && c.workers.reader.link.load() == link.get()) {
      // A connection attempt on this very socket is still under way.
      c.lastError.store(kErrAlready);
      return false;
    }
  }

  std::uint32_t address = 0;
  // Resolved before the set-up lock is taken, so a slow name lookup does not hold up other threads
  // that need the lock.
  if (const int error = Core::ResolveHost(host, &address)) {
    c.lastError.store(error);
    return false;
  }

  if (type == kStream) {
    platform::LockGuard setup(c.workers.setupLock);
    if (!c.workers.Await(c.workers.reader)) {
      c.lastError.store(kErrInProgress);
      return false;
    }
    // Written after the old read thread has ended and before the next one starts.
    c.remote = MakeAddress(address, port);
    if (!c.StartWorker(c.workers.reader, link.get(), false)) {
      c.lastError.store(kErrNoBuffers);
      return false;
    }
    // True means that the attempt has started, not that the connection stands.
    return true;
  }
  c.remote = MakeAddress(address, port);
  c.peerKnown.store(true);
  c.state.store(kConnected);
  // No worker is involved here: the hook runs on the caller's thread, before Connect returns.
  c.HookConnect(0);
  return true;
}

// The name rules of Connect: the text up to its first NUL, at most kMaxHostName characters, an
// IPv4 address or a name the resolver knows. Returns 0 or the error number.
int MySocket::Core::ResolveHost(const std::string& host, std::uint32_t* address) {
  const std::string name(host.c_str());
  if (name.size() > kMaxHostName) return kErrInvalid;
  *address = platform::ParseIPv4(name.c_str());
  // All ones marks text that did not parse as an address; only then is the resolver asked.
  if (*address != 0xFFFFFFFFu) return 0;
  return platform::ResolveIPv4(name.c_str(), address);
}

bool MySocket::Core::Listen(const std::string* host, unsigned int port, int backlog) {
  const LinkRef link = SocketForSetUp();
  if (!link) return false;

  if (state.load() > kCreated) {
    lastError.store(kErrIsConnected);
    return false;
  }
  if (port > 65535) {
    lastError.store(kErrInvalid);
    return false;
  }
  std::uint32_t address = 0;  // INADDR_ANY
  if (host) {
    if (const int error = ResolveHost(*host, &address)) {
      lastError.store(error);
      return false;
    }
  }
  const bool stream = type.load() == kStream;
  if (workers.CalledFromOwn()) {
    lastError.store(kErrInProgress);
    return false;
  }
  platform::LockGuard setup(workers.setupLock);
  // Only the kind of worker about to be started is awaited.
  workers.Await(stream ? workers.acceptor : workers.reader);

  const platform::SocketAddress local = MakeAddress(address, port);
  int error = stream ? platform::SocketPrepareListener(link->handle) : 0;
  if (error == 0) error = platform::SocketBind(link->handle, local);
  if (error != 0) {
    lastError.store(error);
    return false;
  }
  if (!stream) {
    // Stored before the thread starts, so that the reader never meets the earlier state.
    state.store(kListening);
    peerKnown.store(false);
    if (!StartWorker(workers.reader, link.get(), false)) {
      lastError.store(kErrNoBuffers);
      return false;
    }
    return true;
  }
  error = platform::SocketListen(link->handle, backlog);
  if (error != 0) {
    lastError.store(error);
    return false;
  }
  state.store(kListening);
  if (!StartWorker(workers.acceptor, link.get(), true)) {
    lastError.store(kErrNoBuffers);
    return false;
  }
  return true;
}

bool MySocket::Accept(unsigned int port, int backlog) {
  return m_core->Listen(nullptr, port, backlog);
}

bool MySocket::AcceptOn(const std::string& address, unsigned int port, int backlog) {
  return m_core->Listen(&address, port, backlog);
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
  const bool ownReader = c.workers.reader.IsCaller();
  if (!fresh || ownReader) {
    // Waiting for the read thread from inside one of its own hooks would never end; the
    // object keeps its socket.
    c.lastError.store(fresh ? kErrInProgress : kErrNoBuffers);
    // Deleting the link does not close its handle, as Release would, so the handle is closed
    // exactly once below.
    delete fresh;
    platform::SocketShutdown(h);
    platform::SocketClose(h);
    return;
  }
  // Cancels the old link first; otherwise the wait below could last as long as the old connection.
  // It also leaves the holder empty, as Install requires.
  Disconnect();
  platform::LockGuard setup(c.workers.setupLock);
  c.workers.Await(c.workers.reader);
  c.links.Install(fresh);
  // Still 0 if Create never ran on this object; 1024 is also Create's default for streams.
  if (c.bufferSize.load() == 0) c.bufferSize.store(1024);
  c.state.store(kConnected);
  if (!c.StartWorker(c.workers.reader, fresh, false)) c.lastError.store(kErrNoBuffers);
}

}  // namespace Orvanta::OvComm
