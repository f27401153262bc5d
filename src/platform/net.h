// Sockets, as the socket logic sees them on every platform. Every error is a Windows Sockets
// number (10061 connection refused, ...), captured at the failing call.
#pragma once

#include <atomic>
#include <cstdint>

namespace Orvanta::OvComm::platform {

using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket kNoSocket = ~NativeSocket(0);

// Laid out as the platform's IPv4 socket address (16 bytes); port and address are in network
// byte order.
struct SocketAddress {
  std::uint16_t family;
  std::uint16_t port;
  std::uint32_t address;
  unsigned char zero[8];
};
static_assert(sizeof(SocketAddress) == 16);

inline constexpr std::uint16_t kFamilyIPv4 = 2;  // AF_INET on every platform we build for

enum class SocketKind { kStream = 1, kDatagram = 2 };

// Starts the sockets layer (Windows Sockets 2.2). Returns 0 or the error number.
int NetStartup();

std::uint16_t HostToNet16(std::uint16_t value);
std::uint32_t HostToNet32(std::uint32_t value);

// Parses dotted IPv4 text into a network-order address. Returns 0xFFFFFFFF when the text is
// not an address.
std::uint32_t ParseIPv4(const char* text);
// Resolves a host name to its first IPv4 address (network order). Returns 0 or the resolver's
// error number (11001 host not found, 11002 try again, 11003 no recovery, 11004 no data).
int ResolveIPv4(const char* name, std::uint32_t* address);

// Opens an IPv4 socket of that kind (TCP or UDP). Returns kNoSocket and sets *error on failure.
NativeSocket SocketOpen(SocketKind kind, int* error);
// Sets SO_DONTLINGER on and SO_LINGER off with a timeout of 0. Returns 0 or the error number.
int SocketSetNoLinger(NativeSocket s);
// Lets a listener bind again at once to a port it just left. Does nothing where the platform
// already behaves so (on Windows SO_REUSEADDR would let another socket take a port in use).
int SocketPrepareListener(NativeSocket s);
int SocketBind(NativeSocket s, const SocketAddress& address);
int SocketListen(NativeSocket s, int backlog);
// Connects, giving up with 10004 once cancelled becomes true (checked at least every 20 ms);
// the socket is blocking again afterwards. Returns 0 or the error number.
int SocketConnect(NativeSocket s, const SocketAddress& address, const std::atomic<bool>& cancelled);

// The blocking calls below return when data or a connection arrives, when the socket fails, or
// soon after SocketWake; cancelled is what SocketWake's caller set first. A call that finds
// cancelled set, before it starts or when it wakes, fails with 10004 (WSAEINTR) on every
// platform, also where the platform itself would report an orderly close.

// Receives into buffer. Returns the byte count (0 on an orderly close) or -1 with *error set.
int SocketReceive(NativeSocket s, void* buffer, int length, const std::atomic<bool>& cancelled,
                  int* error);
// Receives only what is already there: as SocketReceive, but when nothing is waiting it fails at
// once with 10035 (would block) instead of waiting. The socket stays blocking for other calls.
int SocketReceiveNow(NativeSocket s, void* buffer, int length, const std::atomic<bool>& cancelled,
                     int* error);
// Receives one datagram and its sender. A datagram longer than length fails with 10040 and is
// dropped. Returns the byte count or -1 with *error set.
int SocketReceiveFrom(NativeSocket s, void* buffer, int length, SocketAddress* from,
                      const std::atomic<bool>& cancelled, int* error);
// One datagram of a batch: the caller fills in buffer and capacity; the receive fills in the
// rest. An entry with length -1 failed with error: 10040 for a datagram longer than its buffer
// (dropped), or a failure after the first entry that the platform reports only once (a reset
// on Windows); the batch ends after the latter.
struct Datagram {
  void* buffer;
  int capacity;
  int length;
  int error;
  SocketAddress from;
};

// Receives one datagram, waiting as SocketReceiveFrom does, and then, without waiting, up to
// count - 1 more that are already there, in the order they arrived: one system call for the
// lot where the platform has one (recvmmsg), a loop elsewhere. Returns how many entries were
// filled in (at least 1), or -1 with *error set when the first receive fails.
int SocketReceiveBatch(NativeSocket s, Datagram* datagrams, int count,
                       const std::atomic<bool>& cancelled, int* error);

// Accepts a connection. Returns kNoSocket with *error set on failure.
NativeSocket SocketAccept(NativeSocket s, SocketAddress* from, const std::atomic<bool>& cancelled,
                          int* error);

// One send call, never raising SIGPIPE. Returns the count taken or -1 with *error set.
int SocketSend(NativeSocket s, const void* data, int length, int* error);
int SocketSendTo(NativeSocket s, const void* data, int length, const SocketAddress& to, int* error);

// False for a value that cannot name a socket of this platform at all (on POSIX one that does
// not fit a descriptor), which must then be left alone rather than cut down to another handle.
bool SocketValueFits(NativeSocket s);

// Returns 0 or the error number.
int SocketPeerName(NativeSocket s, SocketAddress* address);
// The address the socket is bound to (the real port after binding port 0). Returns 0 or the
// error number.
int SocketLocalName(NativeSocket s, SocketAddress* address);
// Makes blocked receives and accepts on s return, without releasing the handle: another
// thread may still be inside a call on it.
void SocketWake(NativeSocket s);
void SocketShutdown(NativeSocket s);
void SocketClose(NativeSocket s);

}  // namespace Orvanta::OvComm::platform
