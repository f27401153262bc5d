// Round trips of one byte: a peer thread on a raw socket echoes every byte it gets, and the
// host sends one byte and waits for the echo before it sends the next. The baseline host is a
// raw blocking send and recv; the library host sends with Send and waits for the echo in
// WaitForData (or, with --wait=set, in a ReadySet holding the socket), then reads it with Read.
// Each repetition runs both, in an alternating order; p50 and p99 are of every round trip of
// the repetition, and the figures reported are the medians over the repetitions.
#include <netinet/tcp.h>

#include "socket_common.h"

#if __has_include(<ovcomm/ReadySet.h>)
#include <ovcomm/ReadySet.h>
#define BENCH_HAVE_READY_SET 1
#else
#define BENCH_HAVE_READY_SET 0
#endif

namespace {

using namespace bench;

struct Config {
  int rounds;
  bool set;
};

struct Result {
  double p50;  // microseconds
  double p99;
};

Result Percentiles(std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

void NoDelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Accepts one connection and echoes every byte until the other end closes.
void EchoPeer(int listener) {
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) Fail("accept");
  NoDelay(fd);
  unsigned char buffer[64];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    SendAll(fd, buffer, static_cast<size_t>(n));
  }
  close(fd);
}

Result RunRaw(const Config& cfg) {
  std::uint16_t port = 0;
  int listener = TcpListener(&port);
  std::thread peer(EchoPeer, listener);
  int fd = TcpConnect(port);
  NoDelay(fd);
  std::vector<double> us;
  us.reserve(static_cast<size_t>(cfg.rounds));
  unsigned char byte = 1;
  for (int i = 0; i < cfg.rounds; ++i) {
    const auto t0 = Clock::now();
    SendAll(fd, &byte, 1);
    for (;;) {
      ssize_t n = recv(fd, &byte, 1, 0);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      Fail("echo ended early");
    }
    us.push_back(Seconds(t0, Clock::now()) * 1e6);
  }
  close(fd);
  peer.join();
  close(listener);
  return Percentiles(us);
}

Result RunLibrary(const Config& cfg) {
  std::uint16_t port = 0;
  int listener = TcpListener(&port);
  std::thread peer(EchoPeer, listener);
  std::vector<double> us;
  us.reserve(static_cast<size_t>(cfg.rounds));
  {
    HostSocket s(WaitMode::kLibrary);
    ConnectHost(s, 1024, port);
    const auto start = Clock::now();
    while (s.connectError.load() < 0) {
      CheckDeadline(start);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (s.connectError.load() != 0) Fail("MySocket::Connect");
#if BENCH_HAVE_READY_SET
    Orvanta::OvComm::ReadySet set;
    if (cfg.set && !set.Add(s)) Fail("ReadySet::Add");
#endif
    unsigned char byte = 1;
    for (int i = 0; i < cfg.rounds; ++i) {
      const auto t0 = Clock::now();
      if (s.Send(&byte, 1) != 1) Fail("MySocket::Send");
      while (s.Read(&byte, 1) != 1) {
        CheckDeadline(start);
#if BENCH_HAVE_READY_SET
        if (cfg.set) {
          Orvanta::OvComm::MySocket* ready[1];
          set.Wait(ready, 1, 20);
          continue;
        }
#endif
        s.WaitForData(20);
      }
      us.push_back(Seconds(t0, Clock::now()) * 1e6);
    }
  }
  peer.join();
  close(listener);
  return Percentiles(us);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt(argc, argv, "[--rounds=20000] [--reps=7] [--wait=data|set]");
  Config cfg{};
  cfg.rounds = std::max(100, std::atoi(opt.Get("rounds", "20000")));
  cfg.set = std::strcmp(opt.Get("wait", "data"), "set") == 0;
  const int reps = std::atoi(opt.Get("reps", "7"));
  if (cfg.set && !BENCH_HAVE_READY_SET) {
    std::fprintf(stderr, "--wait=set needs <ovcomm/ReadySet.h>\n");
    return 1;
  }
  std::printf(
      "1-byte round trips over loopback TCP (TCP_NODELAY on the peer), %d per run, %d "
      "repetitions, library host waits in %s\n",
      cfg.rounds, reps, cfg.set ? "a ReadySet" : "WaitForData");
  std::vector<double> raw50, raw99, lib50, lib99, r50, r99;
  for (int rep = 0; rep < reps; ++rep) {
    Result raw, lib;
    if (rep % 2 == 0) {
      raw = RunRaw(cfg);
      lib = RunLibrary(cfg);
    } else {
      lib = RunLibrary(cfg);
      raw = RunRaw(cfg);
    }
    raw50.push_back(raw.p50);
    raw99.push_back(raw.p99);
    lib50.push_back(lib.p50);
    lib99.push_back(lib.p99);
    r50.push_back(lib.p50 / raw.p50);
    r99.push_back(lib.p99 / raw.p99);
  }
  std::printf("%-10s %12s %12s\n", "", "p50 us", "p99 us");
  std::printf("%-10s %12.2f %12.2f\n", "raw", Median(raw50), Median(raw99));
  std::printf("%-10s %12.2f %12.2f\n", "MySocket", Median(lib50), Median(lib99));
  const auto mm50 = std::minmax_element(lib50.begin(), lib50.end());
  const auto mm99 = std::minmax_element(lib99.begin(), lib99.end());
  std::printf("MySocket ranges: p50 %.2f..%.2f, p99 %.2f..%.2f; ratio to raw p50 %.2f, p99 %.2f\n",
              *mm50.first, *mm50.second, *mm99.first, *mm99.second, Median(r50), Median(r99));
  return 0;
}
