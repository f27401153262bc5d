// The POSIX half of the test peer: BSD sockets, /proc for the process's footprint, network
// namespaces, descriptor limits and breaking a listener from outside.
#include <arpa/inet.h>
#include <dirent.h>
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
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/socket_peer.h"
#include "support/socket_peer_platform.h"

namespace ovtest {
namespace {

// Implements the peer's sockets, process measurements and fault helpers on POSIX systems. Each
// socket is a file descriptor widened to a Handle, and the small helpers here turn it back or
// build the IPv4 address that bind, connect and sendto need. Accept and RecvFrom first scale their
// bound, then wait in WaitReadable, and only then make the call that could block. DescriptorFiller
// works on limits of the whole process, so Fill must be followed by Release before other code can
// open descriptors normally.
int N(Handle h) { return static_cast<int>(h); }

sockaddr_in Address(const char* ip, std::uint16_t port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = inet_addr(ip);
  return a;
}

// A failed socket() gives -1, which is mapped to kNoHandle so that Valid() on the resulting Plain
// is false.
Handle Open(int type, int protocol) {
  int s = socket(AF_INET, type, protocol);
  if (s < 0) return kNoHandle;
  return static_cast<Handle>(s);
}

}  // namespace

namespace detail {

void CloseSocket(Handle h) { close(N(h)); }

// The deadline is fixed once, so a wait interrupted by signals resumes with the time left instead
// of starting over. An error or hang-up also makes poll return above 0, and the read that follows
// then reports it.
bool WaitReadable(Handle h, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // A negative time-out would make poll wait without end; 0 makes it look once and return.
    if (left < 0) left = 0;
    pollfd p{N(h), POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

int ReceiveSome(Handle h, void* buffer, int length) {
  int n = static_cast<int>(recv(N(h), buffer, static_cast<std::size_t>(length), 0));
  return n < 0 ? -1 : n;
}

int SendSome(Handle h, const void* data, int length) {
  for (;;) {
    // Without MSG_NOSIGNAL, sending to a connection the peer has closed would raise SIGPIPE and by
    // default end the test process.
    int n = static_cast<int>(send(N(h), data, static_cast<std::size_t>(length), MSG_NOSIGNAL));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace detail

void NetInit() {}

Plain Plain::Tcp() { return Plain(Open(SOCK_STREAM, IPPROTO_TCP)); }
Plain Plain::Udp() { return Plain(Open(SOCK_DGRAM, IPPROTO_UDP)); }

bool Plain::Bind(const char* ip, std::uint16_t port) {
  sockaddr_in a = Address(ip, port);
  return bind(N(h_), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool Plain::Listen(int backlog) { return listen(N(h_), backlog) == 0; }

// After a bind to port 0 this is how the port the kernel chose is learned.
std::uint16_t Plain::LocalPort() const {
  sockaddr_in a;
  socklen_t length = sizeof a;
  if (getsockname(N(h_), reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
  return ntohs(a.sin_port);
}

bool Plain::Connect(std::uint16_t port, const char* ip) {
  sockaddr_in a = Address(ip, port);
  return connect(N(h_), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

Plain Plain::Accept(int timeoutMs) {
  if (!detail::WaitReadable(h_, timeoutMs * TimeScale())) return Plain();
  int s = accept(N(h_), nullptr, nullptr);
  if (s < 0) return Plain();
  return Plain(static_cast<Handle>(s));
}

int Plain::SendTo(const void* data, int length, std::uint16_t port, const char* ip) {
  sockaddr_in a = Address(ip, port);
  return static_cast<int>(sendto(N(h_), data, static_cast<std::size_t>(length), MSG_NOSIGNAL,
                                 reinterpret_cast<sockaddr*>(&a), sizeof a));
}

// A result of 0 is an empty datagram here, not a close. A datagram longer than length is cut and
// its rest is lost.
int Plain::RecvFrom(void* buffer, int length, int timeoutMs, std::uint16_t* fromPort,
                    std::string* fromIp) {
  if (!detail::WaitReadable(h_, timeoutMs * TimeScale())) return kTimedOut;
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  socklen_t alen = sizeof a;
  int n = static_cast<int>(recvfrom(N(h_), buffer, static_cast<std::size_t>(length), 0,
                                    reinterpret_cast<sockaddr*>(&a), &alen));
  if (n < 0) return -1;
  if (fromPort) *fromPort = ntohs(a.sin_port);
  // inet_ntoa returns a static buffer that a later call overwrites, so the text is copied into the
  // string at once.
  if (fromIp) *fromIp = inet_ntoa(a.sin_addr);
  return n;
}

void Plain::ShutdownWrite() { shutdown(N(h_), SHUT_WR); }

void Plain::SetResetOnClose() {
  linger l;
  l.l_onoff = 1;
  l.l_linger = 0;
  setsockopt(N(h_), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// The kernel writes one line per mapping, so counting newlines counts mappings.
long long ProcessFootprint() {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (!maps) return -1;
  long long lines = 0;
  for (int c; (c = std::fgetc(maps)) != EOF;)
    if (c == '\n') ++lines;
  std::fclose(maps);
  return lines;
}

// The first two fields of statm are total and resident pages; 500 resident pages of 4096 bytes
// give 2048000.
long long ResidentBytes() {
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm) return -1;
  long long pages = 0, resident = 0;
  const int read = std::fscanf(statm, "%lld %lld", &pages, &resident);
  std::fclose(statm);
  return read == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}

// Exit code 200 is reserved for a child that could not get its namespace and becomes -1, so fn
// must not return it. A child ended by a signal gives 255 and one that ran too long gives 254.
int RunInIsolatedNetwork(const std::function<int()>& fn) {
#ifndef CLONE_NEWNET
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
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be written twice.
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
    // 3000 rounds of 10 ms give the child about 30 seconds.
    usleep(10000);
  }
  kill(child, SIGKILL);
  // Collects the killed child so that it does not stay behind as a zombie.
  waitpid(child, &status, 0);
  return 254;
#endif
}

bool DescriptorFiller::Supported() { return true; }

// The limit is one above the largest descriptor allowed. With 10 as the highest open one, wanted
// is 74, so dup can hand out numbers up to 73. On false, whatever was taken or lowered stays so
// until Release.
bool DescriptorFiller::Fill() {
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
    // Only EMFILE, the process's own limit, counts as filled; another error, such as descriptor 0
    // being closed, does not.
    if (fd < 0) return errno == EMFILE;
    held_.push_back(fd);
  }
  return false;
}

bool ListenerShutdownSupported() {
#ifdef __linux__
  return true;
#else
  return false;  // shutdown of a listening socket does not fail its accept everywhere
#endif
}

bool ShutDownListener(std::uint16_t port) {
  // The descriptors are the ones /proc lists; the listener is the one listening socket bound
  // to port.
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) return false;
  const int own = dirfd(fds);
  int found = -1;
  int count = 0;
  while (dirent* entry = readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor opened for this listing
    // itself.
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    int listening = 0;
    socklen_t length = sizeof listening;
    // Descriptors that are not sockets fail this query and are passed over.
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 ||
        !listening)
      continue;
    sockaddr_in local{};
    socklen_t localLength = sizeof local;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port)
      continue;
    found = static_cast<int>(fd);
    ++count;
  }
  closedir(fds);
  // Two matches, such as listeners on one port at different addresses, are ambiguous, so neither
  // is touched. The descriptor stays open, and closing it remains its owner's task.
  return count == 1 && shutdown(found, SHUT_RDWR) == 0;
}

// Can be called repeatedly: the list is emptied and lowered_ cleared, so the destructor does
// nothing after an explicit call. The limit is read again so that only its soft part changes.
void DescriptorFiller::Release() {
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
}

}  // namespace ovtest
