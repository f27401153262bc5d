// The Windows half of the test peer: Winsock, and the process's handle count. What the POSIX
// half does with namespaces, descriptor limits and breaking a listener has no counterpart here;
// those report so.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "support/socket_peer.h"
#include "support/socket_peer_platform.h"

namespace ovtest {
namespace {

SOCKET N(Handle h) { return static_cast<SOCKET>(h); }

sockaddr_in Address(const char* ip, std::uint16_t port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = inet_addr(ip);
  return a;
}

Handle Open(int type, int protocol) {
  NetInit();
  SOCKET s = socket(AF_INET, type, protocol);
  if (s == INVALID_SOCKET) return kNoHandle;
  return static_cast<Handle>(s);
}

}  // namespace

namespace detail {

void CloseSocket(Handle h) { closesocket(N(h)); }

bool WaitReadable(Handle h, int timeoutMs) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(N(h), &readable);
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  return select(0, &readable, nullptr, nullptr, &tv) > 0;
}

int ReceiveSome(Handle h, void* buffer, int length) {
  int n = recv(N(h), static_cast<char*>(buffer), length, 0);
  return n < 0 ? -1 : n;
}

// Winsock raises no signal and is not interrupted.
int SendSome(Handle h, const void* data, int length) {
  return send(N(h), static_cast<const char*>(data), length, 0);
}

}  // namespace detail

void NetInit() {
  static bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

Plain Plain::Tcp() { return Plain(Open(SOCK_STREAM, IPPROTO_TCP)); }
Plain Plain::Udp() { return Plain(Open(SOCK_DGRAM, IPPROTO_UDP)); }

bool Plain::Bind(const char* ip, std::uint16_t port) {
  sockaddr_in a = Address(ip, port);
  return bind(N(h_), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool Plain::Listen(int backlog) { return listen(N(h_), backlog) == 0; }

std::uint16_t Plain::LocalPort() const {
  sockaddr_in a;
  int length = sizeof a;
  if (getsockname(N(h_), reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
  return ntohs(a.sin_port);
}

bool Plain::Connect(std::uint16_t port, const char* ip) {
  sockaddr_in a = Address(ip, port);
  return connect(N(h_), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

Plain Plain::Accept(int timeoutMs) {
  if (!detail::WaitReadable(h_, timeoutMs * TimeScale())) return Plain();
  SOCKET s = accept(N(h_), nullptr, nullptr);
  if (s == INVALID_SOCKET) return Plain();
  return Plain(static_cast<Handle>(s));
}

int Plain::SendTo(const void* data, int length, std::uint16_t port, const char* ip) {
  sockaddr_in a = Address(ip, port);
  return sendto(N(h_), static_cast<const char*>(data), length, 0, reinterpret_cast<sockaddr*>(&a),
                sizeof a);
}

int Plain::RecvFrom(void* buffer, int length, int timeoutMs, std::uint16_t* fromPort,
                    std::string* fromIp) {
  if (!detail::WaitReadable(h_, timeoutMs * TimeScale())) return kTimedOut;
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  int alen = sizeof a;
  int n = recvfrom(N(h_), static_cast<char*>(buffer), length, 0, reinterpret_cast<sockaddr*>(&a),
                   &alen);
  if (n < 0) return -1;
  if (fromPort) *fromPort = ntohs(a.sin_port);
  if (fromIp) *fromIp = inet_ntoa(a.sin_addr);
  return n;
}

void Plain::ShutdownWrite() { shutdown(N(h_), SD_SEND); }

void Plain::SetResetOnClose() {
  linger l;
  l.l_onoff = 1;
  l.l_linger = 0;
  setsockopt(N(h_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

long long ProcessFootprint() {
  DWORD count = 0;
  // Wine answers 0 for every process: no count to compare.
  if (!GetProcessHandleCount(GetCurrentProcess(), &count) || count == 0) return -1;
  return static_cast<long long>(count);
}

long long ResidentBytes() { return -1; }

int RunInIsolatedNetwork(const std::function<int()>&) { return -1; }

bool DescriptorFiller::Supported() { return false; }

// Nothing here fails a listening socket's accept while its handle stays the library's:
// shutdown is for connected sockets, and closing the handle under the library would make it
// close a handle value that may already be another's.
bool ListenerShutdownSupported() { return false; }
bool ShutDownListener(std::uint16_t) { return false; }

bool DescriptorFiller::Fill() { return false; }

void DescriptorFiller::Release() {}

}  // namespace ovtest
