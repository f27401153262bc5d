// Shared parts of the socket benchmarks: options, timing, medians, raw loopback sockets and a
// MySocket host that waits for data the way a host thread would.
//
// Every benchmark runs a raw-socket baseline and the library side by side in one process,
// interleaved and repeated, and reports medians: bulk loopback throughput on a shared machine
// moves by a third between runs, so only figures taken together compare.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <ovcomm/MySocket.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "benchmark failed: %s (errno %d: %s)\n", what, errno, std::strerror(errno));
  std::exit(2);
}

inline double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "1G", "64M", "512K" or a plain number of bytes.
inline std::uint64_t ParseSize(const char* text) {
  char* end = nullptr;
  double value = std::strtod(text, &end);
  switch (end && *end ? *end : ' ') {
    case 'k':
    case 'K':
      value *= 1024.0;
      break;
    case 'm':
    case 'M':
      value *= 1024.0 * 1024;
      break;
    case 'g':
    case 'G':
      value *= 1024.0 * 1024 * 1024;
      break;
    default:
      break;
  }
  return static_cast<std::uint64_t>(value);
}

inline std::vector<int> ParseList(const char* text) {
  std::vector<int> out;
  for (const char* p = text; *p;) {
    out.push_back(static_cast<int>(ParseSize(p)));
    p = std::strchr(p, ',');
    if (!p) break;
    ++p;
  }
  return out;
}

// --name=value options; anything else is an error listed with the usage text.
struct Options {
  Options(int argc, char** argv, const char* usage) {
    for (int i = 1; i < argc; ++i) {
      const char* a = argv[i];
      const char* eq = std::strchr(a, '=');
      if (std::strncmp(a, "--", 2) != 0 || !eq || std::strcmp(a, "--help") == 0) {
        std::fprintf(stderr, "usage: %s %s\n", argv[0], usage);
        std::exit(std::strcmp(a, "--help") == 0 ? 0 : 1);
      }
      names.emplace_back(a + 2, eq);
      values.emplace_back(eq + 1);
    }
  }
  const char* Get(const char* name, const char* fallback) const {
    for (size_t i = names.size(); i-- > 0;)
      if (names[i] == name) return values[i].c_str();
    return fallback;
  }
  std::vector<std::string> names;
  std::vector<std::string> values;
};

// How the host thread waits when a reader finds nothing queued: it polls without pause, sleeps
// until OnReceive tells it that a chunk arrived, or (library) sleeps in the socket's own
// WaitForData.
enum class WaitMode { kSpin, kEvent, kSpinThenEvent, kLibrary };

inline WaitMode ParseWait(const char* text) {
  if (std::strcmp(text, "spin") == 0) return WaitMode::kSpin;
  if (std::strcmp(text, "event") == 0) return WaitMode::kEvent;
  if (std::strcmp(text, "spin-event") == 0) return WaitMode::kSpinThenEvent;
  if (std::strcmp(text, "library") == 0) return WaitMode::kLibrary;
  std::fprintf(stderr, "--wait must be spin, event, spin-event or library\n");
  std::exit(1);
}

inline const char* WaitName(WaitMode m) {
  return m == WaitMode::kSpin      ? "spin"
         : m == WaitMode::kEvent   ? "event"
         : m == WaitMode::kLibrary ? "library"
                                   : "spin-event";
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// How a host thread learns that chunks arrived: OnReceive counts them and wakes the thread only
// when it said it is about to sleep, so a busy host costs the read threads no system call. One
// waker may serve several sockets drained by the same host thread.
class Waker {
 public:
  explicit Waker(WaitMode mode) : mode_(mode) {}

  void Notify() {
    chunks_.fetch_add(1);
    if (mode_ != WaitMode::kSpin && sleeping_.load()) {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        sleeping_.store(false);
      }
      // Signalled after the mutex is released, so the woken thread does not block on it.
      wake_.notify_one();
    }
  }

  std::uint64_t Chunks() const { return chunks_.load(); }

  // Returns once a chunk arrived after seen was read from Chunks() (or after a short timeout,
  // which the caller's loop absorbs). A spinning host just pauses and looks again.
  void WaitBeyond(std::uint64_t seen) {
    if (mode_ == WaitMode::kSpin) {
      CpuRelax();
      return;
    }
    if (mode_ == WaitMode::kSpinThenEvent) {
      for (int i = 0; i < 2000; ++i) {
        if (chunks_.load(std::memory_order_relaxed) != seen) return;
        CpuRelax();
      }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    sleeping_.store(true);
    // Both sides use sequentially consistent words: either this load sees the read thread's
    // count, or the read thread sees sleeping_ and takes the mutex to wake us.
    if (chunks_.load() == seen) wake_.wait_for(lock, std::chrono::milliseconds(20));
    sleeping_.store(false);
  }

  WaitMode Mode() const { return mode_; }

 private:
  const WaitMode mode_;
  std::atomic<std::uint64_t> chunks_{0};
  std::atomic<bool> sleeping_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
};

// A host socket. A spinning host only polls the readers (OnReceive does nothing unless told to
// count); the others wait on a waker, their own or one shared with other sockets.
class HostSocket : public Orvanta::OvComm::MySocket {
 public:
  explicit HostSocket(WaitMode mode, bool countChunks = false)
      : own_(mode),
        waker_(&own_),
        count_(countChunks || (mode != WaitMode::kSpin && mode != WaitMode::kLibrary)) {}
  explicit HostSocket(Waker& shared) : own_(shared.Mode()), waker_(&shared), count_(true) {}
  ~HostSocket() override { DisconnectAndWait(); }
  int Open(void*) override { return 0; }
  void Close() override {}

  void OnConnect(int error) override { connectError.store(error); }
  void OnReceive() override {
    if (count_) waker_->Notify();
  }
  void OnClose(int) override {
    readThreadCpu.store(ThreadCpuSeconds());
    closed.store(true);
    if (count_) waker_->Notify();
  }

  std::uint64_t Chunks() const { return waker_->Chunks(); }
  void WaitBeyond(std::uint64_t seen) {
    if (own_.Mode() == WaitMode::kLibrary)
      WaitForData(20);
    else
      waker_->WaitBeyond(seen);
  }

  // Waits (bounded) for the read thread to report the end of the stream and returns the CPU
  // time it used, or a negative number.
  double ReadThreadCpu(double timeoutSeconds = 10) {
    const auto start = Clock::now();
    while (!closed.load() && Seconds(start, Clock::now()) < timeoutSeconds)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    return closed.load() ? readThreadCpu.load() : -1;
  }

  std::atomic<bool> closed{false};
  std::atomic<int> connectError{-1};
  std::atomic<double> readThreadCpu{-1};

 private:
  Waker own_;
  Waker* const waker_;
  const bool count_;
};

// Raw loopback sockets for the peers and the baselines.
inline sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline std::uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) Fail("getsockname");
  return ntohs(a.sin_port);
}

inline int TcpListener(std::uint16_t* port, int backlog = 64) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = Loopback(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Fail("bind");
  if (listen(fd, backlog) != 0) Fail("listen");
  *port = LocalPort(fd);
  return fd;
}

inline int TcpConnect(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  sockaddr_in a = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Fail("connect");
  return fd;
}

inline int UdpSocket(std::uint16_t* port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  sockaddr_in a = Loopback(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Fail("bind");
  *port = LocalPort(fd);
  return fd;
}

inline void SendAll(int fd, const unsigned char* data, size_t length) {
  while (length > 0) {
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("send");
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
}

// The byte at offset n of every stream the peers write.
inline unsigned char PatternByte(std::uint64_t n) { return static_cast<unsigned char>(n % 251); }

// Accepts one connection on listener and writes total bytes of the pattern to it in large
// writes, then closes it. Runs on a peer thread.
inline void StreamPeer(int listener, std::uint64_t total) {
  constexpr size_t kWrite = 251 * 1024;  // a whole number of pattern periods
  static const std::vector<unsigned char> block = [] {
    std::vector<unsigned char> b(kWrite);
    for (size_t i = 0; i < b.size(); ++i) b[i] = PatternByte(i);
    return b;
  }();
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) Fail("accept");
  for (std::uint64_t left = total; left > 0;) {
    const size_t n = left < kWrite ? static_cast<size_t>(left) : kWrite;
    SendAll(fd, block.data(), n);
    left -= n;
  }
  shutdown(fd, SHUT_WR);
  close(fd);
}

// The receive limit library sockets get (--limit), or -1 for the library's default.
inline int& ReceiveLimit() {
  static int limit = -1;
  return limit;
}

// --limit=BYTES sets the receive limit of the library's sockets; without it they keep the
// library's default.
inline void TakeLimitOption(const Options& opt) {
  const char* text = opt.Get("limit", nullptr);
  if (text) ReceiveLimit() = static_cast<int>(ParseSize(text));
}

// The process's resident memory in bytes.
inline long long ResidentBytes() {
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm) return 0;
  long long pages = 0, resident = 0;
  if (std::fscanf(statm, "%lld %lld", &pages, &resident) != 2) resident = 0;
  std::fclose(statm);
  return resident * sysconf(_SC_PAGESIZE);
}

// Samples the resident memory every few milliseconds while it lives; Peak() is the highest
// growth over the figure at its start.
class ResidentSampler {
 public:
  ResidentSampler()
      : base_(ResidentBytes()), thread_([this] {
          while (!stop_.load()) {
            const long long now = ResidentBytes() - base_;
            if (now > peak_.load()) peak_.store(now);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~ResidentSampler() { Stop(); }
  long long Stop() {
    if (thread_.joinable()) {
      stop_.store(true);
      thread_.join();
    }
    return peak_.load();
  }

 private:
  long long base_;
  std::atomic<bool> stop_{false};
  std::atomic<long long> peak_{0};
  std::thread thread_;
};

// Connects a host socket to 127.0.0.1:port with the given receive buffer size.
inline void ConnectHost(HostSocket& s, int bufferSize, std::uint16_t port) {
  if (!s.Create(1, bufferSize)) Fail("MySocket::Create");
  if (ReceiveLimit() >= 0 && !s.SetReceiveLimit(ReceiveLimit())) Fail("SetReceiveLimit");
  if (!s.Connect("127.0.0.1", port)) Fail("MySocket::Connect");
}

// A run that takes longer than this has hung.
constexpr double kRunDeadlineSeconds = 300;

inline void CheckDeadline(Clock::time_point start) {
  if (Seconds(start, Clock::now()) > kRunDeadlineSeconds) {
    errno = ETIMEDOUT;
    Fail("run did not finish");
  }
}

}  // namespace bench
