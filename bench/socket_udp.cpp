// Datagrams received per second. Sender threads flood one receiving socket over loopback with
// datagrams of a fixed size, more than it can take, so the kernel drops the excess; what counts
// is how many the receiver takes in a fixed window. The baseline is a raw recvfrom loop; the
// library's count is of the datagrams its read thread received and queued, while the host
// drains the queue with GetPacket: by default the host counts what it took and adds what is
// still queued (the socket overrides neither receive hook, the common bulk case); with
// --hooks=count an OnReceive() override counts each queued datagram instead. Both use the same
// 2048-byte buffer, the library's default for datagram sockets.
#include <type_traits>

#include "socket_common.h"

namespace {

using namespace bench;

constexpr int kBufferSize = 2048;

struct Config {
  int size;
  int senders;
  double warmup;
  double window;
  bool batch;  // --baseline=recvmmsg: the raw receiver takes up to 16 datagrams per call
  bool hooks;  // --hooks=count: the library's datagrams are counted in OnReceive()
};

struct Result {
  double received;  // per second, inside the window
  double sent;      // per second, by all senders
  double cpu;       // CPU seconds per datagram of the thread that made the receive calls
  double dropped;   // per second over the whole run, by the library for want of room
};

// Floods 127.0.0.1:port until stop; counts what it sent.
class Flood {
 public:
  Flood(std::uint16_t port, int size, int threads) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this, port, size] {
        std::uint16_t own = 0;
        int fd = UdpSocket(&own);
        sockaddr_in to = Loopback(port);
        if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) Fail("connect");
        std::vector<unsigned char> datagram(static_cast<size_t>(size), 0x5A);
        std::uint64_t n = 0;
        while (!stop_.load(std::memory_order_relaxed)) {
          // Loopback refuses a datagram (ECONNREFUSED after an ICMP error, ENOBUFS) now and
          // then; only the ones taken count.
          if (send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL) > 0) ++n;
        }
        sent_.fetch_add(n);
        close(fd);
      });
  }
  ~Flood() { Stop(); }
  std::uint64_t Stop() {
    stop_.store(true);
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    return sent_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::vector<std::thread> threads_;
};

// Counts the receiver's datagrams over the window, after the warm-up.
template <typename Count>
Result Measure(const Config& cfg, std::uint16_t port, Count count) {
  const auto begin = Clock::now();
  Flood flood(port, cfg.size, cfg.senders);
  std::this_thread::sleep_for(std::chrono::duration<double>(cfg.warmup));
  const std::uint64_t c0 = count();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(cfg.window));
  const std::uint64_t c1 = count();
  const auto t1 = Clock::now();
  const std::uint64_t sent = flood.Stop();
  const double flooding = Seconds(begin, Clock::now());
  return {static_cast<double>(c1 - c0) / Seconds(t0, t1), static_cast<double>(sent) / flooding, 0,
          0};
}

Result RunRaw(const Config& cfg) {
  std::uint16_t port = 0;
  int fd = UdpSocket(&port);
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> stop{false};
  double cpu = 0;
  std::thread receiver([&] {
    const double cpu0 = ThreadCpuSeconds();
    std::vector<unsigned char> buffer(kBufferSize);
    std::uint64_t n = 0;
    if (cfg.batch) {
      // As the library's read thread receives: up to 16 datagrams per call, waiting for one.
      constexpr int kBatch = 16;
      std::vector<unsigned char> arrays(static_cast<size_t>(kBatch) * kBufferSize);
      mmsghdr messages[kBatch];
      iovec vectors[kBatch];
      sockaddr_in senders[kBatch];
      while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < kBatch; ++i) {
          vectors[i] = {arrays.data() + static_cast<size_t>(i) * kBufferSize, kBufferSize};
          messages[i] = {};
          messages[i].msg_hdr.msg_name = &senders[i];
          messages[i].msg_hdr.msg_namelen = sizeof senders[i];
          messages[i].msg_hdr.msg_iov = &vectors[i];
          messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int got = recvmmsg(fd, messages, kBatch, MSG_WAITFORONE, nullptr);
        for (int i = 0; i < got; ++i)
          if (messages[i].msg_len > 0) ++n;
        if (got > 0) received.store(n, std::memory_order_relaxed);
      }
    }
    while (!stop.load(std::memory_order_relaxed)) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t r = recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                           &length);
      if (r > 0) received.store(++n, std::memory_order_relaxed);
    }
    cpu = ThreadCpuSeconds() - cpu0;
  });
  Result r = Measure(cfg, port, [&] { return received.load(); });
  stop.store(true);
  shutdown(fd, SHUT_RDWR);  // wakes the receiver if nothing arrives any more
  receiver.join();
  close(fd);
  r.cpu = cpu / static_cast<double>(received.load());
  return r;
}

// Counts every queued datagram.
class CountingSocket : public HostSocket {
 public:
  CountingSocket() : HostSocket(WaitMode::kSpin) {}
  // Relaxed, as the raw receiver counts: a sequentially consistent store is a locked
  // instruction per datagram that only the bench would pay.
  void OnReceive() override {
    queued.store(queued.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  std::atomic<std::uint64_t> queued{0};
};

// Overrides no receive hook; OnClose takes the read thread's CPU time.
class QuietSocket : public Orvanta::OvComm::MySocket {
 public:
  ~QuietSocket() override { DisconnectAndWait(); }
  int Open(void*) override { return 0; }
  void Close() override {}
  void OnClose(int) override {
    readThreadCpu.store(ThreadCpuSeconds());
    closed.store(true);
  }
  double ReadThreadCpu() {
    const auto start = Clock::now();
    while (!closed.load() && Seconds(start, Clock::now()) < 10)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    return closed.load() ? readThreadCpu.load() : -1;
  }
  std::atomic<bool> closed{false};
  std::atomic<double> readThreadCpu{-1};
};

// Socket is CountingSocket (counted in OnReceive) or QuietSocket (counted by the host).
template <typename Socket>
Result RunLibrary(const Config& cfg) {
  // The socket under test is a datagram client: its first Send makes its port known to this
  // catcher, which tells the senders where to aim.
  std::uint16_t catcherPort = 0;
  int catcher = UdpSocket(&catcherPort);
  timeval timeout{5, 0};
  setsockopt(catcher, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  Socket s;
  if (!s.Create(2, kBufferSize)) Fail("MySocket::Create");
  if (ReceiveLimit() >= 0 && !s.SetReceiveLimit(ReceiveLimit())) Fail("SetReceiveLimit");
  if (!s.Connect("127.0.0.1", catcherPort)) Fail("MySocket::Connect");
  if (s.Send("hello") != 5) Fail("MySocket::Send");
  sockaddr_in from{};
  socklen_t length = sizeof from;
  char hello[16];
  if (recvfrom(catcher, hello, sizeof hello, 0, reinterpret_cast<sockaddr*>(&from), &length) != 5)
    Fail("the socket's first datagram never came");
  close(catcher);

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> taken{0};
  std::thread host([&] {
    unsigned char* data = nullptr;
    int n = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      if (s.GetPacket(data, &n)) {
        delete[] data;
        taken.store(taken.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      } else {
        CpuRelax();
      }
    }
  });
  // Without the hook: what the host took, then what is still queued (a datagram taken between
  // the two looks is missed, a handful in millions).
  const auto queued = [&]() -> std::uint64_t {
    if constexpr (std::is_same_v<Socket, CountingSocket>) {
      return s.queued.load();
    } else {
      const std::uint64_t before = taken.load();
      return before + static_cast<std::uint64_t>(s.GetNumPackets());
    }
  };
  const auto begin = Clock::now();
  Result r = Measure(cfg, ntohs(from.sin_port), queued);
  const double run = Seconds(begin, Clock::now());
  stop.store(true);
  host.join();
  r.dropped = static_cast<double>(s.GetDroppedDatagrams()) / run;
  const std::uint64_t total = queued();
  s.Disconnect();
  r.cpu = s.ReadThreadCpu() / static_cast<double>(total);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt(argc, argv,
              "[--sizes=64,1024] [--senders=6] [--window=1] [--warmup=0.2] [--reps=7] "
              "[--baseline=recvfrom|recvmmsg] [--hooks=none|count] [--limit=BYTES]");
  TakeLimitOption(opt);
  const std::vector<int> sizes = ParseList(opt.Get("sizes", "64,1024"));
  Config cfg{};
  cfg.senders = std::atoi(opt.Get("senders", "6"));
  cfg.window = std::atof(opt.Get("window", "1"));
  cfg.warmup = std::atof(opt.Get("warmup", "0.2"));
  const int reps = std::atoi(opt.Get("reps", "7"));
  cfg.batch = std::strcmp(opt.Get("baseline", "recvfrom"), "recvmmsg") == 0;
  cfg.hooks = std::strcmp(opt.Get("hooks", "none"), "count") == 0;
  const auto library = cfg.hooks ? RunLibrary<CountingSocket> : RunLibrary<QuietSocket>;

  std::printf(
      "datagrams: %d senders flooding one receiver, %.1f s windows, %d repetitions, "
      "%d-byte receive buffer, library counted %s\n",
      cfg.senders, cfg.window, reps, kBufferSize,
      cfg.hooks ? "in OnReceive()" : "by the host (no receive hook)");
  std::printf("%6s  %-18s %16s %14s %12s %13s %12s  %s\n", "size", "receiver", "received/s (med)",
              "sent/s (med)", "ratio (med)", "ratio range", "ns CPU/dgram", "target");
  bool allMet = true;
  for (int size : sizes) {
    cfg.size = size;
    std::vector<double> raw, lib, rawSent, libSent, rawCpu, libCpu, ratio, dropped;
    for (int rep = 0; rep < reps; ++rep) {
      Result r, l;
      if (rep % 2 == 0) {
        r = RunRaw(cfg);
        l = library(cfg);
      } else {
        l = library(cfg);
        r = RunRaw(cfg);
      }
      raw.push_back(r.received);
      rawSent.push_back(r.sent);
      lib.push_back(l.received);
      libSent.push_back(l.sent);
      rawCpu.push_back(r.cpu * 1e9);
      libCpu.push_back(l.cpu * 1e9);
      dropped.push_back(l.dropped);
      ratio.push_back(l.received / r.received);
    }
    const double m = Median(ratio);
    const auto mm = std::minmax_element(ratio.begin(), ratio.end());
    // Against a receiver that takes batches as the read thread does, the bar is a little lower.
    const double target = cfg.batch ? 0.9 : 1.0;
    const bool met = m >= target;
    allMet = allMet && met;
    std::printf("%6d  %-18s %16.0f %14.0f %12s %13s %12.0f\n", size,
                cfg.batch ? "raw recvmmsg" : "raw recvfrom", Median(raw), Median(rawSent), "", "",
                Median(rawCpu));
    std::printf("%6d  %-18s %16.0f %14.0f %12.3f %7.2f..%.2f %12.0f  %.2f %s (dropped %.0f/s)\n",
                size, "MySocket, queued", Median(lib), Median(libSent), m, *mm.first, *mm.second,
                Median(libCpu), target, met ? "met" : "MISSED", Median(dropped));
    if (Median(rawSent) < 1.05 * Median(raw))
      std::printf("        (the senders barely outran the raw receiver: add --senders)\n");
    std::fflush(stdout);
  }
  return allMet ? 0 : 1;
}
