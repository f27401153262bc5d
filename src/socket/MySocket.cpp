#include <ovcomm/MySocket.h>

#include <cstring>
#include <mutex>
#include <new>

#include "socket/socket_core.h"

namespace Orvanta::OvComm {
namespace {

// The sockets layer is started once per process and never shut down. A failed start leaves
// the flag clear so that the next construction tries again.
std::atomic<bool> g_layerStarted{false};
std::mutex g_layerMutex;

int StartLayer() {
  std::lock_guard<std::mutex> guard(g_layerMutex);
  if (g_layerStarted.load()) return 0;
  const int result = platform::NetStartup();
  if (result == 0) g_layerStarted.store(true);
  return result;
}

}  // namespace

bool SocketLayerStarted() { return g_layerStarted.load(std::memory_order_acquire); }

// --- Core ---------------------------------------------------------------------------------

bool MySocket::Core::CloseSocket(Link* expected) {
  Link* dropped = links.Detach(expected, [&] { state.store(kClosing); });
  if (!dropped) return false;
  // Wake the workers first; the handle itself is closed when the last of them lets go.
  dropped->cancelled.store(true);
  platform::SocketWake(dropped->handle);
  queue.Wake();
  queue.EndWaits();
  dropped->Release();
  state.store(kClosed);
  lastError.store(0);
  peerKnown.store(false);
  return true;
}

void MySocket::Core::HookConnect(int error) {
  if (!hooksEnabled.load()) return;
  try {
    owner->OnConnect(error);
  } catch (...) {
  }
}

void MySocket::Core::HookReceived() {
  if (!hooksEnabled.load()) return;
  try {
    owner->OnReceive();
  } catch (...) {
  }
}

bool MySocket::Core::HookReceive(unsigned char* data, int length) {
  if (!hooksEnabled.load()) return false;
  try {
    return owner->OnReceive(data, length);
  } catch (...) {
    return false;
  }
}

// The address of the function that a call of a virtual member on the owner reaches, by GCC's
// documented extension for bound member function pointers (its table's entry; the code is
// built with GCC and mingw-w64 GCC only). Nothing is called. An override compares unequal, and
// so does MySocket's own hook reached through an import stub (a host class in another module
// on Windows): both then take the path with the hooks, which is always right.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpmf-conversions"
MySocket::Core::ReceiveHooks MySocket::Core::HooksOf() const {
  constexpr bool (MySocket::*data)(unsigned char*, int) = &MySocket::OnReceive;
  constexpr void (MySocket::*queued)() = &MySocket::OnReceive;
  using DataHook = bool (*)(MySocket*, unsigned char*, int);
  using QueuedHook = void (*)(MySocket*);
  return {reinterpret_cast<const void*>((DataHook)(owner->*data)),
          reinterpret_cast<const void*>((QueuedHook)(owner->*queued))};
}
#pragma GCC diagnostic pop

bool MySocket::Core::ReceiveHooksApply() const {
  if (!hooksEnabled.load(std::memory_order_relaxed)) return false;
  const ReceiveHooks hooks = HooksOf();
  return hooks.data != ownHooks.data || hooks.queued != ownHooks.queued;
}

bool MySocket::Core::HookAccept(platform::NativeSocket handle) {
  if (!hooksEnabled.load()) return false;
  try {
    return owner->OnAccept(static_cast<SocketHandle>(handle));
  } catch (...) {
    return false;
  }
}

void MySocket::Core::HookClose(int reason) {
  if (!hooksEnabled.load()) return;
  try {
    owner->OnClose(reason);
  } catch (...) {
  }
}

// --- MySocket -----------------------------------------------------------------------------

MySocket::MySocket() : m_core(new Core(this)) {
  // Until the constructor of a derived class runs, this object's calls reach MySocket's own.
  m_core->ownHooks = m_core->HooksOf();
  if (!SocketLayerStarted()) m_core->lastError.store(StartLayer());
}

MySocket::~MySocket() {
  Core& c = *m_core;
  c.ready.Leave();
  // The host's part of the object is gone: from here on the workers get the defaults.
  c.hooksEnabled.store(false);
  if (SocketLayerStarted()) c.CloseSocket(nullptr);
  const bool workersEnded = c.workers.AwaitAll();
  c.workers.AbandonAll();
  if (workersEnded) c.queue.Clear();
  c.Release();
}

bool MySocket::IsOpen() { return m_core->state.load() == kConnected; }

std::uint32_t MySocket::GetType() const { return 2; }

void MySocket::OnConnect(int) {}
void MySocket::OnReceive() {}
bool MySocket::OnReceive(unsigned char*, int) { return false; }
bool MySocket::OnAccept(SocketHandle) { return false; }
void MySocket::OnClose(int) {}

bool MySocket::Create(int type, int bufferSize) {
  Core& c = *m_core;
  if (!SocketLayerStarted()) return false;
  if (!c.links.Empty()) {
    c.lastError.store(kErrAccess);
    return false;
  }
  if ((type != kStream && type != kDatagram) || bufferSize < 0) {
    c.lastError.store(kErrInvalid);
    return false;
  }
  if (c.workers.CalledFromOwn()) {
    c.lastError.store(kErrInProgress);
    return false;
  }
  platform::LockGuard setup(c.workers.setupLock);
  // The queue is emptied below, so the previous socket's read thread must be gone.
  c.workers.Await(c.workers.reader);
  c.workers.Await(c.workers.acceptor);

  int error = 0;
  const platform::NativeSocket handle = platform::SocketOpen(
      type == kStream ? platform::SocketKind::kStream : platform::SocketKind::kDatagram, &error);
  if (handle == platform::kNoSocket) {
    c.lastError.store(error);
    return false;
  }
  if (type == kStream) {
    error = platform::SocketSetNoLinger(handle);
    if (error != 0) {
      c.lastError.store(error);
      platform::SocketClose(handle);
      return false;
    }
  }
  Link* fresh = new (std::nothrow) Link(handle);
  if (!fresh) {
    platform::SocketClose(handle);
    c.lastError.store(kErrNoBuffers);
    return false;
  }
  c.bufferSize.store(bufferSize != 0 ? bufferSize : (type == kStream ? 1024 : 2048));
  if (type == kDatagram) c.peerKnown.store(false);
  c.queue.Clear();
  c.queue.CopySmallPackets(type == kDatagram);
  c.queue.ResetDropped();
  c.type.store(type);
  c.links.Install(fresh);
  c.state.store(kCreated);
  return true;
}

void MySocket::Disconnect() {
  if (SocketLayerStarted()) m_core->CloseSocket(nullptr);
}

bool MySocket::DisconnectAndWait() {
  Core& c = *m_core;
  Disconnect();
  if (c.workers.CalledFromOwn()) {
    // The caller is the worker that would have to end.
    c.lastError.store(kErrInProgress);
    return false;
  }
  // A set-up on another thread must not start a worker while the old ones are awaited.
  platform::LockGuard setup(c.workers.setupLock);
  return c.workers.AwaitAll();
}

void MySocket::SetBufferSize(int size) {
  if (size > 0) m_core->bufferSize.store(size);
}

void MySocket::SetEolFormat(eolFormat format) { m_core->eol.store(format); }

bool MySocket::SetReceiveLimit(int bytes) {
  if (bytes < 0) {
    m_core->lastError.store(kErrInvalid);
    return false;
  }
  m_core->queue.SetLimit(bytes);
  return true;
}

int MySocket::GetReceiveLimit() { return m_core->queue.Limit(); }

long long MySocket::GetDroppedDatagrams() { return m_core->queue.Dropped(); }

std::string MySocket::GetLatestSender() {
  if (m_core->type.load() != kDatagram || m_core->state.load() != kListening) return "";
  const std::uint64_t packed = m_core->latestSender.load();
  if (packed == 0) return "";
  // Both words are in network order: their bytes in memory are the address's and the port's.
  const platform::SocketAddress a = UnpackSender(packed);
  unsigned char address[4], port[2];
  std::memcpy(address, &a.address, sizeof address);
  std::memcpy(port, &a.port, sizeof port);
  return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
         std::to_string(address[2]) + "." + std::to_string(address[3]) + ":" +
         std::to_string(port[0] << 8 | port[1]);
}

bool MySocket::WaitForData(int milliseconds) { return m_core->queue.WaitForData(milliseconds); }

int MySocket::GetLastError() { return m_core->lastError.load(); }
int MySocket::GetSocketState() { return m_core->state.load(); }
int MySocket::GetSocketType() { return m_core->type.load(); }

}  // namespace Orvanta::OvComm
