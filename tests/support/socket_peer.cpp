#include "support/socket_peer.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace ovtest {
namespace {

#ifdef _WIN32
using Native = SOCKET;
using Length = int;
Native N(Handle h) { return static_cast<Native>(h); }
void CloseNative(Handle h) { closesocket(N(h)); }
constexpr int kSendFlags = 0;
using Buffer = char*;
using ConstBuffer = const char*;
#else
using Native = int;
using Length = socklen_t;
Native N(Handle h) { return static_cast<Native>(h); }
void CloseNative(Handle h) { close(N(h)); }
constexpr int kSendFlags = MSG_NOSIGNAL;
using Buffer = void*;
using ConstBuffer = const void*;
#endif

sockaddr_in Address(const char* ip, std::uint16_t port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = inet_addr(ip);
  return a;
}

// Waits up to timeoutMs until h is readable (or has an error or an end of stream pending).
bool WaitReadable(Handle h, int timeoutMs) {
#ifdef _WIN32
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(N(h), &readable);
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  return select(0, &readable, nullptr, nullptr, &tv) > 0;
#else
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left < 0) left = 0;
    pollfd p{N(h), POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
#endif
}

// Receives what is there once h is readable within timeoutMs (already scaled).
int ReceiveWithin(Handle h, void* buffer, int length, int timeoutMs) {
  if (!WaitReadable(h, timeoutMs)) return Plain::kTimedOut;
  int n = static_cast<int>(recv(N(h), static_cast<Buffer>(buffer), length, 0));
  return n < 0 ? -1 : n;
}

Handle Open(int type, int protocol) {
  NetInit();
  Native s = socket(AF_INET, type, protocol);
#ifdef _WIN32
  if (s == INVALID_SOCKET) return kNoHandle;
#else
  if (s < 0) return kNoHandle;
#endif
  return static_cast<Handle>(s);
}

}  // namespace

void NetInit() {
#ifdef _WIN32
  static bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
#endif
}

Plain& Plain::operator=(Plain&& other) noexcept {
  if (this != &other) {
    Close();
    h_ = other.Release();
  }
  return *this;
}

Plain Plain::Tcp() { return Plain(Open(SOCK_STREAM, IPPROTO_TCP)); }
Plain Plain::Udp() { return Plain(Open(SOCK_DGRAM, IPPROTO_UDP)); }

Handle Plain::Release() {
  Handle h = h_;
  h_ = kNoHandle;
  return h;
}

void Plain::Close() {
  if (Valid()) CloseNative(Release());
}

bool Plain::Bind(const char* ip, std::uint16_t port) {
  sockaddr_in a = Address(ip, port);
  return bind(N(h_), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool Plain::Listen(int backlog) { return listen(N(h_), backlog) == 0; }

std::uint16_t Plain::LocalPort() const {
  sockaddr_in a;
  Length length = sizeof a;
  if (getsockname(N(h_), reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
  return ntohs(a.sin_port);
}

bool Plain::Connect(std::uint16_t port, const char* ip) {
  sockaddr_in a = Address(ip, port);
  return connect(N(h_), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

Plain Plain::Accept(int timeoutMs) {
  if (!WaitReadable(h_, timeoutMs * TimeScale())) return Plain();
  Native s = accept(N(h_), nullptr, nullptr);
#ifdef _WIN32
  if (s == INVALID_SOCKET) return Plain();
#else
  if (s < 0) return Plain();
#endif
  return Plain(static_cast<Handle>(s));
}

bool Plain::SendAll(const void* data, int length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    int n = static_cast<int>(send(N(h_), static_cast<ConstBuffer>(p), length, kSendFlags));
    if (n <= 0) {
#ifndef _WIN32
      if (n < 0 && errno == EINTR) continue;
#endif
      return false;
    }
    p += n;
    length -= n;
  }
  return true;
}

int Plain::SendTo(const void* data, int length, std::uint16_t port, const char* ip) {
  sockaddr_in a = Address(ip, port);
  return static_cast<int>(sendto(N(h_), static_cast<ConstBuffer>(data), length, kSendFlags,
                                 reinterpret_cast<sockaddr*>(&a), sizeof a));
}

int Plain::Recv(void* buffer, int length, int timeoutMs) {
  return ReceiveWithin(h_, buffer, length, timeoutMs * TimeScale());
}

std::string Plain::RecvExact(std::size_t n, int timeoutMs) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + Ms(timeoutMs);
  char chunk[65536];
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    int want = static_cast<int>(std::min<std::size_t>(sizeof chunk, n - out.size()));
    int got = ReceiveWithin(h_, chunk, want, static_cast<int>(left));
    if (got <= 0) break;
    out.append(chunk, static_cast<std::size_t>(got));
  }
  return out;
}

int Plain::RecvFrom(void* buffer, int length, int timeoutMs, std::uint16_t* fromPort,
                    std::string* fromIp) {
  if (!WaitReadable(h_, timeoutMs * TimeScale())) return kTimedOut;
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  Length alen = sizeof a;
  int n = static_cast<int>(recvfrom(N(h_), static_cast<Buffer>(buffer), length, 0,
                                    reinterpret_cast<sockaddr*>(&a), &alen));
  if (n < 0) return -1;
  if (fromPort) *fromPort = ntohs(a.sin_port);
  if (fromIp) *fromIp = inet_ntoa(a.sin_addr);
  return n;
}

bool Plain::Quiet(int timeoutMs) { return !WaitReadable(h_, timeoutMs * TimeScale()); }

void Plain::ShutdownWrite() {
#ifdef _WIN32
  shutdown(N(h_), SD_SEND);
#else
  shutdown(N(h_), SHUT_WR);
#endif
}

void Plain::SetResetOnClose() {
  linger l;
  l.l_onoff = 1;
  l.l_linger = 0;
  setsockopt(N(h_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

bool MakeTcpPair(Plain* first, Plain* second) {
  Plain listener = Plain::Tcp();
  if (!listener.Valid() || !listener.Bind("127.0.0.1", 0) || !listener.Listen(1)) return false;
  Plain a = Plain::Tcp();
  if (!a.Valid() || !a.Connect(listener.LocalPort())) return false;
  Plain b = listener.Accept(5000);
  if (!b.Valid()) return false;
  *first = std::move(a);
  *second = std::move(b);
  return true;
}

std::uint16_t FreeTcpPort() {
  Plain s = Plain::Tcp();
  if (!s.Valid() || !s.Bind("0.0.0.0", 0)) return 0;
  return s.LocalPort();
}

std::uint16_t FreeUdpPort() {
  Plain s = Plain::Udp();
  if (!s.Valid() || !s.Bind("0.0.0.0", 0)) return 0;
  return s.LocalPort();
}

long long ProcessFootprint() {
#ifdef _WIN32
  DWORD count = 0;
  // Wine answers 0 for every process: no count to compare.
  if (!GetProcessHandleCount(GetCurrentProcess(), &count) || count == 0) return -1;
  return static_cast<long long>(count);
#else
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (!maps) return -1;
  long long lines = 0;
  for (int c; (c = std::fgetc(maps)) != EOF;)
    if (c == '\n') ++lines;
  std::fclose(maps);
  return lines;
#endif
}

long long ResidentBytes() {
#ifdef _WIN32
  return -1;
#else
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm) return -1;
  long long pages = 0, resident = 0;
  const int read = std::fscanf(statm, "%lld %lld", &pages, &resident);
  std::fclose(statm);
  return read == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
#endif
}

int RunInIsolatedNetwork(const std::function<int()>& fn) {
#if defined(_WIN32) || !defined(CLONE_NEWNET)
  (void)fn;
  return -1;
#else
  if (geteuid() != 0) return -1;
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(200);
    // A new namespace has its loopback interface down; bring it up so that 127.0.0.1 works
    // and the resolver's attempts fail as they would on a machine without a network.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s >= 0) {
      ifreq request;
      std::memset(&request, 0, sizeof request);
      std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
      if (ioctl(s, SIOCGIFFLAGS, &request) == 0) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        ioctl(s, SIOCSIFFLAGS, &request);
      }
      close(s);
    }
    _exit(fn());
  }
  int status = 0;
  // Bounded: the child's work is a name lookup without any network, which fails at once.
  for (int i = 0; i < 3000; ++i) {
    pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) {
      if (WIFEXITED(status) && WEXITSTATUS(status) != 200) return WEXITSTATUS(status);
      return WIFEXITED(status) ? -1 : 255;
    }
    usleep(10000);
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return 254;
#endif
}

bool DescriptorFiller::Supported() {
#ifdef _WIN32
  return false;
#else
  return true;
#endif
}

bool DescriptorFiller::Fill() {
#ifdef _WIN32
  return false;
#else
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  // Lower the soft limit so that filling it takes a few hundred descriptors, not a million.
  int highest = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) highest = fd;
  }
  rlim_t wanted = static_cast<rlim_t>(highest) + 64;
  if (limit.rlim_cur > wanted) {
    oldSoft_ = limit.rlim_cur;
    rlimit lower = limit;
    lower.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &lower) != 0) return false;
    lowered_ = true;
  }
  for (int i = 0; i < 100000; ++i) {
    int fd = dup(0);
    if (fd < 0) return errno == EMFILE;
    held_.push_back(fd);
  }
  return false;
#endif
}

void DescriptorFiller::Release() {
#ifndef _WIN32
  for (int fd : held_) close(fd);
  held_.clear();
  if (lowered_) {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      limit.rlim_cur = static_cast<rlim_t>(oldSoft_);
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    lowered_ = false;
  }
#endif
}

}  // namespace ovtest
