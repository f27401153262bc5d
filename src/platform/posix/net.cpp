#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/errors.h"
#include "platform/posix/error_map.h"

namespace Orvanta::OvComm::platform {
namespace {

static_assert(sizeof(sockaddr_in) == sizeof(SocketAddress));
static_assert(AF_INET == kFamilyIPv4);

constexpr int kWaitStepMs = 20;

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

int Fd(NativeSocket s) { return static_cast<int>(s); }

int LastError() { return SocketErrorFromErrno(errno); }

sockaddr_in ToNative(const SocketAddress& address) {
  sockaddr_in native;
  std::memcpy(&native, &address, sizeof native);
  // The family field is 16 bits on Linux; BSDs split it into a length and a family byte.
  native.sin_family = AF_INET;
  return native;
}

void FromNative(const sockaddr_in& native, SocketAddress* address) {
  std::memcpy(address, &native, sizeof *address);
  address->family = kFamilyIPv4;
}

int SetNonBlocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return LastError();
  int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && fcntl(fd, F_SETFL, wanted) < 0) return LastError();
  return 0;
}

// Waits in short steps until the connection attempt on fd is decided or cancelled is set.
int FinishConnect(int fd, const std::atomic<bool>& cancelled) {
  for (;;) {
    if (cancelled.load()) return kErrInterrupted;
    pollfd entry{fd, POLLOUT, 0};
    int ready = poll(&entry, 1, kWaitStepMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    if (ready == 0) continue;
    if (cancelled.load()) return kErrInterrupted;  // woken by SocketWake's shutdown
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return LastError();
    return error == 0 ? 0 : SocketErrorFromErrno(error);
  }
}

// Linux hands errors of a connection that failed while queued to accept; the listener itself
// is fine and the next connection may be too.
bool AcceptFailureIsTransient(int error) {
  switch (error) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EOPNOTSUPP:
#ifdef ENONET
    case ENONET:
#endif
      return true;
    default:
      return false;
  }
}

}  // namespace

int NetStartup() { return 0; }

std::uint16_t HostToNet16(std::uint16_t value) { return htons(value); }

std::uint32_t HostToNet32(std::uint32_t value) { return htonl(value); }

std::uint32_t ParseIPv4(const char* text) { return inet_addr(text); }

int ResolveIPv4(const char* name, std::uint32_t* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
  addrinfo* result = nullptr;
  int status = getaddrinfo(name, nullptr, &hints, &result);
  if (status != 0) return ResolverErrorFromGai(status);
  int error = kErrNoData;  // the name exists but has no IPv4 address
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
#ifdef SOCK_CLOEXEC
  type |= SOCK_CLOEXEC;  // a host that starts a process must not hand it our sockets
#endif
  int fd = socket(AF_INET, type, protocol);
  if (fd < 0) {
    *error = LastError();
    return kNoSocket;
  }
  return static_cast<NativeSocket>(fd);
}

int SocketSetNoLinger(NativeSocket s) {
  // There is no SO_DONTLINGER here; a linger record that is off is the same request.
  linger off{0, 0};
  if (setsockopt(Fd(s), SOL_SOCKET, SO_LINGER, &off, sizeof off) < 0) return LastError();
  return 0;
}

int SocketPrepareListener(NativeSocket s) {
  // Without it a port whose last connection sits in TIME_WAIT cannot be bound for a minute.
  int on = 1;
  if (setsockopt(Fd(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) return LastError();
  return 0;
}

int SocketBind(NativeSocket s, const SocketAddress& address) {
  sockaddr_in native = ToNative(address);
  if (bind(Fd(s), reinterpret_cast<const sockaddr*>(&native), sizeof native) < 0)
    return LastError();
  return 0;
}

int SocketListen(NativeSocket s, int backlog) {
  if (listen(Fd(s), backlog) < 0) return LastError();
  return 0;
}

int SocketConnect(NativeSocket s, const SocketAddress& address,
                  const std::atomic<bool>& cancelled) {
  if (cancelled.load()) return kErrInterrupted;
  // A blocking connect can hang for minutes and neither shutdown nor close ends it reliably,
  // so the attempt runs non-blocking and is watched in short steps.
  int fd = Fd(s);
  if (int error = SetNonBlocking(fd, true)) return error;
  sockaddr_in native = ToNative(address);
  int error = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&native), sizeof native) < 0) {
    // An interrupted connect goes on in the background, like one in progress.
    if (errno == EINPROGRESS || errno == EINTR)
      error = FinishConnect(fd, cancelled);
    else
      error = LastError();
  }
  int restore = SetNonBlocking(fd, false);
  return error ? error : restore;
}

namespace {

// recv with flags, until it returns something other than an interruption or the cancel is set.
int Receive(NativeSocket s, void* buffer, int length, int flags, const std::atomic<bool>& cancelled,
            int* error) {
  for (;;) {
    if (cancelled.load()) break;
    ssize_t n = recv(Fd(s), buffer, static_cast<size_t>(length), flags);
    if (n > 0) return static_cast<int>(n);
    if (n < 0 && errno == EINTR) continue;
    if (cancelled.load()) break;
    if (n == 0) return 0;
    *error = LastError();
    return -1;
  }
  *error = kErrInterrupted;
  return -1;
}

}  // namespace

int SocketReceive(NativeSocket s, void* buffer, int length, const std::atomic<bool>& cancelled,
                  int* error) {
  // recv stays blocking: SocketWake's shutdown ends it, and ends every later call at once.
  return Receive(s, buffer, length, 0, cancelled, error);
}

int SocketReceiveNow(NativeSocket s, void* buffer, int length, const std::atomic<bool>& cancelled,
                     int* error) {
  return Receive(s, buffer, length, MSG_DONTWAIT, cancelled, error);
}

int SocketReceiveFrom(NativeSocket s, void* buffer, int length, SocketAddress* from,
                      const std::atomic<bool>& cancelled, int* error) {
  for (;;) {
    if (cancelled.load()) break;
    sockaddr_in native{};
    socklen_t native_length = sizeof native;
    // With MSG_TRUNC the result is the datagram's real length, so a cut one can be told apart.
    ssize_t n = recvfrom(Fd(s), buffer, static_cast<size_t>(length), MSG_TRUNC,
                         reinterpret_cast<sockaddr*>(&native), &native_length);
    if (n < 0 && errno == EINTR) continue;
    // After shutdown an unconnected datagram socket returns 0, as for an empty datagram.
    if (n <= 0 && cancelled.load()) break;
    if (n < 0) {
      // Windows reports an ICMP port unreachable on a datagram socket as a reset.
      *error = errno == ECONNREFUSED ? kErrConnReset : LastError();
      return -1;
    }
    FromNative(native, from);
    if (n > length) {
      *error = kErrMessageSize;
      return -1;
    }
    return static_cast<int>(n);
  }
  *error = kErrInterrupted;
  return -1;
}

int SocketReceiveBatch(NativeSocket s, Datagram* datagrams, int count,
                       const std::atomic<bool>& cancelled, int* error) {
#ifdef MSG_WAITFORONE
  constexpr int kMost = 64;
  if (count > kMost) count = kMost;
  mmsghdr messages[kMost];
  iovec vectors[kMost];
  sockaddr_in senders[kMost];
  for (int i = 0; i < count; ++i) {
    vectors[i] = {datagrams[i].buffer, static_cast<size_t>(datagrams[i].capacity)};
    messages[i] = {};
    messages[i].msg_hdr.msg_name = &senders[i];
    messages[i].msg_hdr.msg_namelen = sizeof senders[i];
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    if (cancelled.load()) break;
    // The first datagram is waited for, the rest are only taken when already queued.
    int n = recvmmsg(Fd(s), messages, static_cast<unsigned>(count), MSG_WAITFORONE, nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (cancelled.load()) break;
      *error = errno == ECONNREFUSED ? kErrConnReset : LastError();
      return -1;
    }
    // After shutdown an unconnected datagram socket returns empty datagrams.
    if (cancelled.load() && (n == 0 || messages[0].msg_len == 0)) break;
    for (int i = 0; i < n; ++i) {
      Datagram& d = datagrams[i];
      FromNative(senders[i], &d.from);
      if (messages[i].msg_hdr.msg_flags & MSG_TRUNC) {
        d.length = -1;
        d.error = kErrMessageSize;
      } else {
        d.length = static_cast<int>(messages[i].msg_len);
        d.error = 0;
      }
    }
    return n;
  }
  *error = kErrInterrupted;
  return -1;
#else
  (void)count;
  Datagram& d = datagrams[0];
  int failure = 0;
  d.length = SocketReceiveFrom(s, d.buffer, d.capacity, &d.from, cancelled, &failure);
  if (d.length < 0 && failure != kErrMessageSize) {
    *error = failure;
    return -1;
  }
  d.error = d.length < 0 ? failure : 0;
  return 1;
#endif
}

NativeSocket SocketAccept(NativeSocket s, SocketAddress* from, const std::atomic<bool>& cancelled,
                          int* error) {
  for (;;) {
    if (cancelled.load()) break;
    sockaddr_in native{};
    socklen_t native_length = sizeof native;
#ifdef SOCK_CLOEXEC
    int fd = accept4(Fd(s), reinterpret_cast<sockaddr*>(&native), &native_length, SOCK_CLOEXEC);
#else
    int fd = accept(Fd(s), reinterpret_cast<sockaddr*>(&native), &native_length);
#endif
    if (fd >= 0) {
      FromNative(native, from);
      return static_cast<NativeSocket>(fd);
    }
    int failure = errno;
    if (cancelled.load()) break;
    if (failure == EINTR || AcceptFailureIsTransient(failure)) continue;
    *error = SocketErrorFromErrno(failure);
    return kNoSocket;
  }
  *error = kErrInterrupted;
  return kNoSocket;
}

int SocketSend(NativeSocket s, const void* data, int length, int* error) {
  for (;;) {
    ssize_t n = send(Fd(s), data, static_cast<size_t>(length), kSendFlags);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    *error = LastError();
    return -1;
  }
}

int SocketSendTo(NativeSocket s, const void* data, int length, const SocketAddress& to,
                 int* error) {
  sockaddr_in native = ToNative(to);
  for (;;) {
    ssize_t n = sendto(Fd(s), data, static_cast<size_t>(length), kSendFlags,
                       reinterpret_cast<const sockaddr*>(&native), sizeof native);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    *error = LastError();
    return -1;
  }
}

bool SocketValueFits(NativeSocket s) { return s <= static_cast<NativeSocket>(INT_MAX); }

int SocketPeerName(NativeSocket s, SocketAddress* address) {
  sockaddr_in native{};
  socklen_t length = sizeof native;
  if (getpeername(Fd(s), reinterpret_cast<sockaddr*>(&native), &length) < 0) return LastError();
  FromNative(native, address);
  return 0;
}

int SocketLocalName(NativeSocket s, SocketAddress* address) {
  sockaddr_in native{};
  socklen_t length = sizeof native;
  if (getsockname(Fd(s), reinterpret_cast<sockaddr*>(&native), &length) < 0) return LastError();
  FromNative(native, address);
  return 0;
}

void SocketWake(NativeSocket s) {
  // Linux wakes a recv, recvfrom (even on an unconnected datagram socket, where shutdown itself
  // reports ENOTCONN) or accept blocked on the socket; close would not. The shutdown state
  // sticks, so a call that starts afterwards returns at once too.
  shutdown(Fd(s), SHUT_RDWR);
}

void SocketShutdown(NativeSocket s) { shutdown(Fd(s), SHUT_RDWR); }

void SocketClose(NativeSocket s) {
  // Not retried on EINTR: Linux has released the descriptor by then, and it may be reused.
  close(Fd(s));
}

}  // namespace Orvanta::OvComm::platform
