// Line reading. First the throughput of 32-byte CR LF lines drained with ReadString, against a
// hand-written scan of a raw recv buffer that hands each line over as a string the same way.
// Then the cost of waiting for long lines: each line arrives in many small chunks and the host
// polls ReadString after every chunk, so a reader that scans again from the head on each call
// would cost the square of the line length; the time spent inside ReadString per byte must stay
// flat as the lines grow.
#include "socket_common.h"

namespace {

using namespace bench;

constexpr int kLineLength = 32;  // 30 digits, CR, LF

// A block of lines that the peer writes again and again; its size is a whole number of lines.
const std::vector<unsigned char>& LineBlock() {
  static const std::vector<unsigned char> block = [] {
    std::vector<unsigned char> b;
    char text[kLineLength + 1];
    for (int i = 0; i < 8192; ++i) {
      std::snprintf(text, sizeof text, "%030d\r\n", i * 7919);
      b.insert(b.end(), text, text + kLineLength);
    }
    return b;
  }();
  return block;
}

void LinePeer(int listener, std::uint64_t total) {
  const auto& block = LineBlock();
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) Fail("accept");
  for (std::uint64_t left = total; left > 0;) {
    const size_t n = left < block.size() ? static_cast<size_t>(left) : block.size();
    SendAll(fd, block.data(), n);
    left -= n;
  }
  shutdown(fd, SHUT_WR);
  close(fd);
}

// What the host does with every line, the same on both sides.
struct LineSink {
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;
  void Take(const std::string& line) {
    if (line.size() != static_cast<size_t>(kLineLength) || line[kLineLength - 1] != '\n') {
      std::fprintf(stderr, "bad line of %zu bytes\n", line.size());
      std::exit(3);
    }
    ++lines;
    bytes += line.size();
  }
};

double RunRawLines(std::uint64_t total, int bufferSize) {
  std::uint16_t port = 0;
  int listener = TcpListener(&port);
  std::thread peer(LinePeer, listener, total);
  std::vector<unsigned char> buffer(static_cast<size_t>(bufferSize));
  LineSink sink;
  std::string line;
  std::string partial;  // the start of a line that the last receive cut off
  const auto start = Clock::now();
  int fd = TcpConnect(port);
  std::uint64_t got = 0;
  while (got < total) {
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("recv ended early");
    got += static_cast<std::uint64_t>(n);
    const unsigned char* p = buffer.data();
    const unsigned char* const end = p + n;
    while (p < end) {
      const auto* lf = static_cast<const unsigned char*>(std::memchr(p, '\n', end - p));
      if (!lf) {
        partial.append(reinterpret_cast<const char*>(p), end - p);
        break;
      }
      if (partial.empty()) {
        line.assign(reinterpret_cast<const char*>(p), lf + 1 - p);
      } else {
        line.swap(partial);
        line.append(reinterpret_cast<const char*>(p), lf + 1 - p);
        partial.clear();
      }
      sink.Take(line);
      p = lf + 1;
    }
  }
  const double seconds = Seconds(start, Clock::now());
  close(fd);
  peer.join();
  close(listener);
  if (sink.bytes != total) Fail("raw line count");
  return static_cast<double>(sink.lines) / seconds;
}

double RunLibraryLines(std::uint64_t total, int bufferSize, WaitMode wait) {
  std::uint16_t port = 0;
  int listener = TcpListener(&port);
  std::thread peer(LinePeer, listener, total);
  LineSink sink;
  std::string line;
  double seconds;
  {
    HostSocket s(wait);
    const auto start = Clock::now();
    ConnectHost(s, bufferSize, port);
    while (sink.bytes < total) {
      if (s.ReadString(line)) {
        sink.Take(line);
        continue;
      }
      const std::uint64_t seen = s.Chunks();
      if (s.ReadString(line)) {
        sink.Take(line);
        continue;
      }
      if (s.closed.load() && !s.ReadString(line)) Fail("connection ended early");
      CheckDeadline(start);
      s.WaitBeyond(seen);
    }
    seconds = Seconds(start, Clock::now());
  }
  peer.join();
  close(listener);
  return static_cast<double>(sink.lines) / seconds;
}

// One long line per round, sent in chunks of chunkSize bytes; the peer sends the next chunk
// only once the host has polled after the previous one, so every chunk is a packet of its own
// and every poll but the last finds no line.
struct PollResult {
  double secondsInReadString;
  std::uint64_t polls;
};

PollResult RunLongLines(int lineLength, int chunkSize, int lines) {
  std::uint16_t port = 0;
  int listener = TcpListener(&port);
  std::atomic<int> acked{0};
  std::atomic<bool> stop{false};
  const int chunksPerLine = (lineLength + chunkSize - 1) / chunkSize;
  std::thread peer([&] {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) Fail("accept");
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::vector<unsigned char> text(static_cast<size_t>(lineLength), 'x');
    text[static_cast<size_t>(lineLength) - 2] = '\r';
    text[static_cast<size_t>(lineLength) - 1] = '\n';
    int sent = 0;
    for (int l = 0; l < lines && !stop.load(); ++l) {
      for (int c = 0; c < chunksPerLine && !stop.load(); ++c) {
        const int from = c * chunkSize;
        const int n = std::min(chunkSize, lineLength - from);
        SendAll(fd, text.data() + from, static_cast<size_t>(n));
        ++sent;
        const auto start = Clock::now();
        while (acked.load() < sent && !stop.load()) {
          if (Seconds(start, Clock::now()) > 10) Fail("host stopped polling");
          CpuRelax();
        }
      }
    }
    shutdown(fd, SHUT_WR);
    close(fd);
  });

  PollResult result{0, 0};
  {
    HostSocket s(WaitMode::kSpin, true);
    // A receive buffer larger than any chunk, so each chunk is one packet.
    ConnectHost(s, 4 * chunkSize, port);
    std::string line;
    int chunk = 0;
    const auto start = Clock::now();
    for (int l = 0; l < lines; ++l) {
      for (int c = 0; c < chunksPerLine; ++c) {
        ++chunk;
        while (s.Chunks() < static_cast<std::uint64_t>(chunk)) {
          CheckDeadline(start);
          CpuRelax();
        }
        const auto t0 = Clock::now();
        const bool complete = s.ReadString(line);
        result.secondsInReadString += Seconds(t0, Clock::now());
        ++result.polls;
        if (complete != (c == chunksPerLine - 1) ||
            (complete && line.size() != static_cast<size_t>(lineLength))) {
          stop.store(true);
          Fail("a long line came out wrong");
        }
        acked.store(chunk);
      }
    }
  }
  peer.join();
  close(listener);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt(argc, argv,
              "[--bytes=256M] [--buffers=1024,16384] [--reps=7] [--wait=spin|event|spin-event] "
              "[--chunk=64] [--long=1K,16K,64K,256K] [--long-lines=3]");
  const std::uint64_t bytes =
      ParseSize(opt.Get("bytes", "256M")) / kLineLength * kLineLength;  // whole lines
  const int reps = std::atoi(opt.Get("reps", "7"));
  TakeLimitOption(opt);
  const WaitMode wait = ParseWait(opt.Get("wait", "spin"));
  const std::vector<int> buffers = ParseList(opt.Get("buffers", "1024,16384"));
  const int chunk = static_cast<int>(ParseSize(opt.Get("chunk", "64")));
  const std::vector<int> longLengths = ParseList(opt.Get("long", "1K,16K,64K,256K"));
  const int longLines = std::atoi(opt.Get("long-lines", "3"));
  bool allMet = true;

  std::printf("lines: %d-byte CR LF lines, %.0f MiB per run, %d repetitions, host wait %s\n",
              kLineLength, static_cast<double>(bytes) / (1 << 20), reps, WaitName(wait));
  std::printf("%8s  %-22s %14s %12s %13s  %s\n", "buffer", "reader", "Mlines/s (med)",
              "ratio (med)", "ratio range", "target");
  for (int size : buffers) {
    std::vector<double> raw, lib, ratio;
    for (int rep = 0; rep < reps; ++rep) {
      double r, l;
      if (rep % 2 == 0) {
        r = RunRawLines(bytes, size);
        l = RunLibraryLines(bytes, size, wait);
      } else {
        l = RunLibraryLines(bytes, size, wait);
        r = RunRawLines(bytes, size);
      }
      raw.push_back(r / 1e6);
      lib.push_back(l / 1e6);
      ratio.push_back(l / r);
    }
    const double m = Median(ratio);
    const auto mm = std::minmax_element(ratio.begin(), ratio.end());
    const bool met = m >= 0.9;
    allMet = allMet && met;
    std::printf("%8d  %-22s %14.2f\n", size, "raw recv + memchr scan", Median(raw));
    std::printf("%8d  %-22s %14.2f %12.3f %7.2f..%.2f  0.90 %s\n", size, "ReadString", Median(lib),
                m, *mm.first, *mm.second, met ? "met" : "MISSED");
    std::fflush(stdout);
  }

  std::printf(
      "\nlong lines in %d-byte chunks, ReadString polled after every chunk, %d lines each\n", chunk,
      longLines);
  std::printf("%10s %8s %14s %12s %12s\n", "line bytes", "polls", "us in ReadString", "ns per byte",
              "vs shortest");
  double first = 0;
  double lowest = 0;
  double highest = 0;
  for (int length : longLengths) {
    const PollResult r = RunLongLines(length, chunk, longLines);
    const double perByte = r.secondsInReadString * 1e9 / (static_cast<double>(length) * longLines);
    if (first == 0) first = lowest = highest = perByte;
    lowest = std::min(lowest, perByte);
    highest = std::max(highest, perByte);
    std::printf("%10d %8llu %14.0f %12.2f %12.2f\n", length,
                static_cast<unsigned long long>(r.polls), r.secondsInReadString * 1e6, perByte,
                perByte / first);
    std::fflush(stdout);
  }
  // A scan from the head on every poll would grow the cost per byte with the line length, by
  // a factor of hundreds across these lengths; noise alone stays well inside 3.
  const double worst = highest / lowest;
  const bool linear = worst < 3;
  allMet = allMet && linear;
  std::printf("cost per byte across line lengths: %s (highest over lowest %.2f)\n",
              linear ? "flat, linear in the bytes received" : "GROWS, not linear", worst);
  return allMet ? 0 : 1;
}
