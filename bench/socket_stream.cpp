// Stream receive throughput: a peer thread writes a fixed number of bytes over loopback TCP and
// the host drains them, once with a raw recv loop into the host's buffer (the baseline), once
// through MySocket with Read into a buffer of the same size, and once with GetPacket, releasing
// every array. Each repetition runs the three in a rotating order; the ratios are per
// repetition, then the median is reported.
#include "socket_common.h"

namespace {

using namespace bench;

struct Config {
  std::uint64_t bytes;
  int reps;
  WaitMode wait;
  bool verify;
  int only;  // one variant alone (for profiling), or -1
};

enum Variant { kRaw, kRead, kPacket, kVariants };
const char* const kVariantNames[kVariants] = {"raw recv", "Read", "GetPacket"};

void Verify(const unsigned char* data, int n, std::uint64_t offset) {
  for (int i = 0; i < n; ++i)
    if (data[i] != PatternByte(offset + static_cast<std::uint64_t>(i))) {
      std::fprintf(stderr, "wrong byte at offset %llu\n",
                   static_cast<unsigned long long>(offset + static_cast<std::uint64_t>(i)));
      std::exit(3);
    }
}

struct Result {
  double rate;     // bytes per second
  double recvCpu;  // CPU seconds of the thread that made the receive calls
};

Result RunRaw(const Config& cfg, int bufferSize) {
  std::uint16_t port = 0;
  int listener = TcpListener(&port);
  std::thread peer(StreamPeer, listener, cfg.bytes);
  std::vector<unsigned char> buffer(static_cast<size_t>(bufferSize));
  const auto start = Clock::now();
  const double cpu0 = ThreadCpuSeconds();
  int fd = TcpConnect(port);
  std::uint64_t got = 0;
  while (got < cfg.bytes) {
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("recv ended early");
    if (cfg.verify) Verify(buffer.data(), static_cast<int>(n), got);
    got += static_cast<std::uint64_t>(n);
  }
  const double seconds = Seconds(start, Clock::now());
  const double cpu = ThreadCpuSeconds() - cpu0;
  close(fd);
  peer.join();
  close(listener);
  return {static_cast<double>(cfg.bytes) / seconds, cpu};
}

Result RunLibrary(const Config& cfg, int bufferSize, bool packets) {
  std::uint16_t port = 0;
  int listener = TcpListener(&port);
  std::thread peer(StreamPeer, listener, cfg.bytes);
  std::vector<unsigned char> buffer(static_cast<size_t>(bufferSize));
  double seconds;
  double cpu;
  {
    HostSocket s(cfg.wait);
    const auto start = Clock::now();
    ConnectHost(s, bufferSize, port);
    std::uint64_t got = 0;
    int n = 0;
    unsigned char* data = nullptr;
    auto take = [&] {
      if (packets) return s.GetPacket(data, &n);
      data = buffer.data();
      return (n = s.Read(data, bufferSize)) > 0;
    };
    while (got < cfg.bytes) {
      if (!take()) {
        // Nothing queued: note the chunk count, look once more, then wait for a newer chunk.
        const std::uint64_t seen = s.Chunks();
        if (!take()) {
          if (s.closed.load() && s.GetDataSize() == 0) Fail("connection ended early");
          CheckDeadline(start);
          s.WaitBeyond(seen);
          continue;
        }
      }
      if (cfg.verify) Verify(data, n, got);
      got += static_cast<std::uint64_t>(n);
      if (packets) delete[] data;
    }
    seconds = Seconds(start, Clock::now());
    cpu = s.ReadThreadCpu();
  }
  peer.join();
  close(listener);
  return {static_cast<double>(cfg.bytes) / seconds, cpu};
}

}  // namespace

int main(int argc, char** argv) {
  Options opt(
      argc, argv,
      "[--bytes=1G] [--buffers=1024,16384,65536] [--reps=7] "
      "[--wait=spin|event|spin-event] [--verify=0|1] [--only=raw|read|packet] [--limit=BYTES]");
  Config cfg;
  cfg.bytes = ParseSize(opt.Get("bytes", "1G"));
  TakeLimitOption(opt);
  cfg.reps = std::atoi(opt.Get("reps", "7"));
  cfg.wait = ParseWait(opt.Get("wait", "spin-event"));
  cfg.verify = std::atoi(opt.Get("verify", "0")) != 0;
  const std::string only = opt.Get("only", "");
  cfg.only = only == "raw" ? kRaw : only == "read" ? kRead : only == "packet" ? kPacket : -1;
  const std::vector<int> buffers = ParseList(opt.Get("buffers", "1024,16384,65536"));

  std::printf("stream receive: %.0f MiB per run, %d repetitions, host wait %s%s\n",
              static_cast<double>(cfg.bytes) / (1024.0 * 1024), cfg.reps, WaitName(cfg.wait),
              cfg.verify ? ", verifying every byte" : "");
  std::printf("%8s  %-10s %10s %12s %13s %14s  %s\n", "buffer", "reader", "MB/s", "ratio",
              "ratio range", "recv-thread", "target");
  std::printf("%8s  %-10s %10s %12s %13s %14s\n", "", "", "(median)", "(median)", "", "us CPU/MiB");
  bool allMet = true;
  for (int size : buffers) {
    std::vector<double> rate[kVariants];
    std::vector<double> ratio[kVariants];
    std::vector<double> cpu[kVariants];
    for (int rep = 0; rep < cfg.reps; ++rep) {
      Result r[kVariants];
      for (int k = 0; k < kVariants; ++k) {
        const int v = (rep + k) % kVariants;
        if (cfg.only >= 0 && v != cfg.only) {
          r[v] = {1, 0};
          continue;
        }
        r[v] = v == kRaw ? RunRaw(cfg, size) : RunLibrary(cfg, size, v == kPacket);
      }
      for (int v = 0; v < kVariants; ++v) {
        rate[v].push_back(r[v].rate / 1e6);
        ratio[v].push_back(r[v].rate / r[kRaw].rate);
        cpu[v].push_back(r[v].recvCpu * 1e6 / (static_cast<double>(cfg.bytes) / (1 << 20)));
      }
    }
    for (int v = 0; v < kVariants; ++v) {
      // GetPacket hands out the arrays it received into, so from 16 KiB on it should keep up
      // with a raw loop; Read copies every byte once more.
      const double target =
          v == kPacket ? (size >= 16384 ? 1.0 : 0.9) : (size >= 16384 ? 0.9 : 0.7);
      const double m = Median(ratio[v]);
      const auto mm = std::minmax_element(ratio[v].begin(), ratio[v].end());
      char range[32];
      std::snprintf(range, sizeof range, "%.2f..%.2f", *mm.first, *mm.second);
      if (v == kRaw) {
        std::printf("%8d  %-10s %10.0f %12s %13s %14.0f\n", size, kVariantNames[v], Median(rate[v]),
                    "1", "", Median(cpu[v]));
      } else {
        const bool met = m >= target;
        allMet = allMet && met;
        std::printf("%8d  %-10s %10.0f %12.3f %13s %14.0f  %.2f %s\n", size, kVariantNames[v],
                    Median(rate[v]), m, range, Median(cpu[v]), target, met ? "met" : "MISSED");
      }
    }
    std::fflush(stdout);
  }
  return allMet ? 0 : 1;
}
