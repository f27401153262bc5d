#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "platform/errors.h"

namespace Orvanta::OvComm::platform {
namespace {

static_assert(sizeof(sockaddr_in) == sizeof(SocketAddress));
static_assert(AF_INET == kFamilyIPv4);
static_assert(sizeof(SOCKET) == sizeof(NativeSocket) && INVALID_SOCKET == kNoSocket);
// The platform's own numbers are the ones the error list names.
static_assert(WSAEINTR == kErrInterrupted);
static_assert(WSAECONNREFUSED == kErrConnRefused);
static_assert(WSAEWOULDBLOCK == kErrWouldBlock);
static_assert(WSAEMSGSIZE == kErrMessageSize);
static_assert(WSAECONNRESET == kErrConnReset);

constexpr int kWaitStepMs = 20;

SOCKET Native(NativeSocket s) { return static_cast<SOCKET>(s); }

sockaddr_in ToNative(const SocketAddress& address) {
  sockaddr_in native;
  std::memcpy(&native, &address, sizeof native);
  return native;
}

void FromNative(const sockaddr_in& native, SocketAddress* address) {
  std::memcpy(address, &native, sizeof *address);
}

int SetNonBlocking(SOCKET s, bool on) {
  u_long mode = on ? 1 : 0;
  if (ioctlsocket(s, FIONBIO, &mode) == SOCKET_ERROR) return WSAGetLastError();
  return 0;
}

// Waits until s is readable (data, a datagram, a connection, or a failure to report), in
// short steps so that the owner's cancel is seen. Closing the socket would wake a blocked call
// too, but the handle must stay valid while this thread may still use it. Returns 0 when
// readable or the error number.
int WaitReadable(SOCKET s, const std::atomic<bool>& cancelled) {
  for (;;) {
    if (cancelled.load()) return kErrInterrupted;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval step{0, kWaitStepMs * 1000};
    int ready = select(0, &readable, nullptr, nullptr, &step);
    if (ready == SOCKET_ERROR) return WSAGetLastError();
    if (ready > 0) return cancelled.load() ? kErrInterrupted : 0;
  }
}

int FinishConnect(SOCKET s, const std::atomic<bool>& cancelled) {
  for (;;) {
    if (cancelled.load()) return kErrInterrupted;
    // Windows reports a failed attempt in the exception set, a completed one as writable.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval step{0, kWaitStepMs * 1000};
    int ready = select(0, nullptr, &writable, &failed, &step);
    if (ready == SOCKET_ERROR) return WSAGetLastError();
    if (ready == 0) continue;
    if (cancelled.load()) return kErrInterrupted;
    int error = 0;
    int length = sizeof error;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) ==
        SOCKET_ERROR)
      return WSAGetLastError();
    if (error == 0 && FD_ISSET(s, &failed)) error = kErrConnRefused;
    return error;
  }
}

}  // namespace

int NetStartup() {
  WSADATA data;
  return WSAStartup(0x0202, &data);
}

std::uint16_t HostToNet16(std::uint16_t value) { return htons(value); }

std::uint32_t HostToNet32(std::uint32_t value) { return htonl(value); }

std::uint32_t ParseIPv4(const char* text) { return inet_addr(text); }

int ResolveIPv4(const char* name, std::uint32_t* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
  addrinfo* result = nullptr;
  // getaddrinfo's results are the Windows Sockets resolver numbers (11001 to 11004) already.
  int status = getaddrinfo(name, nullptr, &hints, &result);
  if (status != 0) return status;
  int error = WSANO_DATA;
  for (addrinfo* entry = result; entry; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
      *address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
      error = 0;
      break;
    }
  }
  freeaddrinfo(result);
  return error;
}

NativeSocket SocketOpen(SocketKind kind, int* error) {
  int type = kind == SocketKind::kStream ? SOCK_STREAM : SOCK_DGRAM;
  int protocol = kind == SocketKind::kStream ? IPPROTO_TCP : IPPROTO_UDP;
  SOCKET s = socket(AF_INET, type, protocol);
  if (s == INVALID_SOCKET) {
    *error = WSAGetLastError();
    return kNoSocket;
  }
  return static_cast<NativeSocket>(s);
}

int SocketSetNoLinger(NativeSocket s) {
  BOOL on = TRUE;
  if (setsockopt(Native(s), SOL_SOCKET, SO_DONTLINGER, reinterpret_cast<const char*>(&on),
                 sizeof on) == SOCKET_ERROR)
    return WSAGetLastError();
  linger off{0, 0};
  if (setsockopt(Native(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&off),
                 sizeof off) == SOCKET_ERROR)
    return WSAGetLastError();
  return 0;
}

// Windows binds a port whose last connection is in TIME_WAIT again at once. SO_REUSEADDR would
// go further and let this socket take a port another socket is listening on.
int SocketPrepareListener(NativeSocket) { return 0; }

int SocketBind(NativeSocket s, const SocketAddress& address) {
  sockaddr_in native = ToNative(address);
  if (bind(Native(s), reinterpret_cast<const sockaddr*>(&native), sizeof native) == SOCKET_ERROR)
    return WSAGetLastError();
  return 0;
}

int SocketListen(NativeSocket s, int backlog) {
  if (listen(Native(s), backlog) == SOCKET_ERROR) return WSAGetLastError();
  return 0;
}

int SocketConnect(NativeSocket s, const SocketAddress& address,
                  const std::atomic<bool>& cancelled) {
  if (cancelled.load()) return kErrInterrupted;
  // A blocking connect cannot be ended without closing the handle, so the attempt runs
  // non-blocking and is watched in short steps.
  SOCKET native_socket = Native(s);
  if (int error = SetNonBlocking(native_socket, true)) return error;
  sockaddr_in native = ToNative(address);
  int error = 0;
  if (connect(native_socket, reinterpret_cast<const sockaddr*>(&native), sizeof native) ==
      SOCKET_ERROR) {
    error = WSAGetLastError();
    if (error == kErrWouldBlock) error = FinishConnect(native_socket, cancelled);
  }
  // The host sends on this socket with plain blocking calls.
  int restore = SetNonBlocking(native_socket, false);
  return error ? error : restore;
}

int SocketReceive(NativeSocket s, void* buffer, int length, const std::atomic<bool>& cancelled,
                  int* error) {
  if (int failure = WaitReadable(Native(s), cancelled)) {
    *error = failure;
    return -1;
  }
  int n = recv(Native(s), static_cast<char*>(buffer), length, 0);
  if (n == SOCKET_ERROR) {
    *error = WSAGetLastError();
    return -1;
  }
  return n;
}

int SocketReceiveNow(NativeSocket s, void* buffer, int length, const std::atomic<bool>& cancelled,
                     int* error) {
  if (cancelled.load()) {
    *error = kErrInterrupted;
    return -1;
  }
  // There is no per-call flag for it here: a select that does not wait tells whether a recv
  // would block (readable covers data, an orderly close and a failure to report alike).
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(Native(s), &readable);
  timeval now{0, 0};
  const int ready = select(0, &readable, nullptr, nullptr, &now);
  if (ready == SOCKET_ERROR) {
    *error = WSAGetLastError();
    return -1;
  }
  if (ready == 0) {
    *error = kErrWouldBlock;
    return -1;
  }
  if (cancelled.load()) {
    *error = kErrInterrupted;
    return -1;
  }
  int n = recv(Native(s), static_cast<char*>(buffer), length, 0);
  if (n == SOCKET_ERROR) {
    *error = WSAGetLastError();
    return -1;
  }
  return n;
}

int SocketReceiveFrom(NativeSocket s, void* buffer, int length, SocketAddress* from,
                      const std::atomic<bool>& cancelled, int* error) {
  if (int failure = WaitReadable(Native(s), cancelled)) {
    *error = failure;
    return -1;
  }
  sockaddr_in native{};
  int native_length = sizeof native;
  // A datagram longer than the buffer fails with WSAEMSGSIZE and its rest is discarded.
  int n = recvfrom(Native(s), static_cast<char*>(buffer), length, 0,
                   reinterpret_cast<sockaddr*>(&native), &native_length);
  if (n == SOCKET_ERROR) {
    *error = WSAGetLastError();
    if (*error == kErrMessageSize) FromNative(native, from);
    return -1;
  }
  FromNative(native, from);
  return n;
}

int SocketReceiveBatch(NativeSocket s, Datagram* datagrams, int count,
                       const std::atomic<bool>& cancelled, int* error) {
  int filled = 0;
  while (filled < count) {
    if (filled > 0) {
      // Only what is already there. FIONREAD would miss an empty datagram; a select that does
      // not wait sees it.
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(Native(s), &readable);
      timeval now{0, 0};
      if (select(0, &readable, nullptr, nullptr, &now) != 1 || cancelled.load()) break;
    }
    Datagram& d = datagrams[filled];
    int failure = 0;
    d.length = SocketReceiveFrom(s, d.buffer, d.capacity, &d.from, cancelled, &failure);
    if (d.length < 0 && failure != kErrMessageSize && filled == 0) {
      *error = failure;
      return -1;
    }
    d.error = d.length < 0 ? failure : 0;
    ++filled;
    // A later failure (a reset) is reported once: it goes back as this entry's error.
    if (d.length < 0 && failure != kErrMessageSize) break;
  }
  return filled;
}

NativeSocket SocketAccept(NativeSocket s, SocketAddress* from, const std::atomic<bool>& cancelled,
                          int* error) {
  for (;;) {
    if (int failure = WaitReadable(Native(s), cancelled)) {
      *error = failure;
      return kNoSocket;
    }
    sockaddr_in native{};
    int native_length = sizeof native;
    SOCKET accepted = accept(Native(s), reinterpret_cast<sockaddr*>(&native), &native_length);
    if (accepted != INVALID_SOCKET) {
      FromNative(native, from);
      return static_cast<NativeSocket>(accepted);
    }
    // A connection reset while it waited in the queue is gone; the listener is fine. Windows
    // says so with WSAECONNRESET; Wine takes the reset connection from the host's accept and
    // then fails on it with WSAENOTCONN, which accept has no other reason to return.
    int failure = WSAGetLastError();
    if (failure == kErrConnReset || failure == kErrNotConnected) continue;
    *error = failure;
    return kNoSocket;
  }
}

int SocketSend(NativeSocket s, const void* data, int length, int* error) {
  int n = send(Native(s), static_cast<const char*>(data), length, 0);
  if (n == SOCKET_ERROR) {
    *error = WSAGetLastError();
    return -1;
  }
  return n;
}

int SocketSendTo(NativeSocket s, const void* data, int length, const SocketAddress& to,
                 int* error) {
  sockaddr_in native = ToNative(to);
  int n = sendto(Native(s), static_cast<const char*>(data), length, 0,
                 reinterpret_cast<const sockaddr*>(&native), sizeof native);
  if (n == SOCKET_ERROR) {
    *error = WSAGetLastError();
    return -1;
  }
  return n;
}

// A SOCKET is as wide as the handle type.
bool SocketValueFits(NativeSocket) { return true; }

int SocketPeerName(NativeSocket s, SocketAddress* address) {
  sockaddr_in native{};
  int length = sizeof native;
  if (getpeername(Native(s), reinterpret_cast<sockaddr*>(&native), &length) == SOCKET_ERROR)
    return WSAGetLastError();
  FromNative(native, address);
  return 0;
}

int SocketLocalName(NativeSocket s, SocketAddress* address) {
  sockaddr_in native{};
  int length = sizeof native;
  if (getsockname(Native(s), reinterpret_cast<sockaddr*>(&native), &length) == SOCKET_ERROR)
    return WSAGetLastError();
  FromNative(native, address);
  return 0;
}

// The waits above look at the cancel flag every few milliseconds: here shutdown does not wake a
// blocked call, and closesocket, which would, must wait until no thread uses the handle. The
// shutdown still tells the peer at once, as on POSIX; on a listener or an unconnected datagram
// socket it fails harmlessly.
void SocketWake(NativeSocket s) { shutdown(Native(s), SD_BOTH); }

void SocketShutdown(NativeSocket s) { shutdown(Native(s), SD_BOTH); }

void SocketClose(NativeSocket s) { closesocket(Native(s)); }

}  // namespace Orvanta::OvComm::platform
