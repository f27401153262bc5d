// Many sockets receiving at once: 32 loopback connections, each fed by its own peer thread, and
// the aggregate throughput until every connection has delivered its share. The baseline is one
// raw receiver thread per connection; the library side is one MySocket per connection (each
// with its read thread), drained by a few host threads that poll their sockets with Read, as a
// host serving many links from one or two threads does.
#include <memory>

#include "socket_common.h"

#if __has_include(<ovcomm/ReadySet.h>)
#include <ovcomm/ReadySet.h>
// Defined as 0 or 1 rather than left undefined, so that main can test it in an ordinary if as well
// as in the #if around the set loop.
#define BENCH_HAVE_READY_SET 1
#else
#define BENCH_HAVE_READY_SET 0
#endif

namespace {

using namespace bench;

struct Config {
  int sockets;
  std::uint64_t bytesEach;
  // At least 1, which main enforces because socket numbers are taken modulo this value.
  int hosts;
  WaitMode wait;
  bool set;          // --wait=set: each host thread waits on a ReadySet of its sockets
  std::string only;  // "raw" or "lib" runs that side alone (for profiling)
};

// Returns the aggregate bytes per second. The clock covers starting the threads and connecting,
// and stops when the last receiver has its share; joining the peers comes after it. Any peer may
// accept any connection, which is harmless since they all send the same amount.
double RunRaw(const Config& cfg, int bufferSize) {
  std::uint16_t port = 0;
  // The backlog equals the number of connections, as all of them may be pending before a peer
  // thread gets to accept.
  int listener = TcpListener(&port, cfg.sockets);
  std::vector<std::thread> peers;
  std::vector<std::thread> receivers;
  const auto start = Clock::now();
  for (int i = 0; i < cfg.sockets; ++i) {
    peers.emplace_back(StreamPeer, listener, cfg.bytesEach);
    receivers.emplace_back([&cfg, bufferSize, port] {
      std::vector<unsigned char> buffer(static_cast<size_t>(bufferSize));
      int fd = TcpConnect(port);
      std::uint64_t got = 0;
      // Counts bytes instead of reading to the end of the stream, so a peer that stops short fails
      // the run rather than passing as a fast one.
      while (got < cfg.bytesEach) {
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Fail("recv ended early");
        got += static_cast<std::uint64_t>(n);
      }
      close(fd);
    });
  }
  for (auto& t : receivers) t.join();
  const double seconds = Seconds(start, Clock::now());
  for (auto& t : peers) t.join();
  close(listener);
  return static_cast<double>(cfg.bytesEach) * cfg.sockets / seconds;
}

// Same measure as RunRaw, from the first connection until the last host thread has drained its
// sockets. residentPeak receives the highest memory growth seen by the sampler during that time.
double RunLibrary(const Config& cfg, int bufferSize, long long* residentPeak) {
  std::uint16_t port = 0;
  int listener = TcpListener(&port, cfg.sockets);
  std::vector<std::thread> peers;
  // Declared before the sockets and so destroyed after them: a socket's callbacks may still call
  // Notify on its waker while the socket is being disconnected.
  std::vector<std::unique_ptr<Waker>> wakers;
  for (int h = 0; h < cfg.hosts; ++h) wakers.emplace_back(new Waker(cfg.wait));
  std::vector<std::unique_ptr<HostSocket>> sockets;
  double seconds;
  // Started before the first socket exists, so its base figure excludes everything the sockets
  // allocate.
  ResidentSampler sampler;
  {
    const auto start = Clock::now();
    for (int i = 0; i < cfg.sockets; ++i) {
      peers.emplace_back(StreamPeer, listener, cfg.bytesEach);
      if (cfg.set || cfg.wait == WaitMode::kLibrary)
        sockets.emplace_back(new HostSocket(WaitMode::kLibrary));
      else
        sockets.emplace_back(new HostSocket(*wakers[static_cast<size_t>(i % cfg.hosts)]));
      // Peers start sending once accepted, so the early sockets can hold data before any host
      // thread runs. That loses nothing, because the host loops below poll before they sleep on a
      // waker.
      ConnectHost(*sockets.back(), bufferSize, port);
    }
    std::vector<std::thread> hosts;
    for (int h = 0; h < cfg.hosts; ++h) {
      hosts.emplace_back([&, h] {
        Waker& waker = *wakers[static_cast<size_t>(h)];
        std::vector<unsigned char> buffer(static_cast<size_t>(bufferSize));
        std::vector<std::pair<HostSocket*, std::uint64_t>> mine;
        // Strides through the sockets to match the i % hosts choice of waker above. With 32
        // sockets and 4 hosts, host 1 gets 1, 5, 9 and so on up to 29, eight in all. The second
        // member counts the bytes received.
        for (int i = h; i < cfg.sockets; i += cfg.hosts) mine.emplace_back(sockets[i].get(), 0);
        size_t done = 0;
#if BENCH_HAVE_READY_SET
        if (cfg.set) {
          Orvanta::OvComm::ReadySet set;
          for (auto& entry : mine)
            if (!set.Add(*entry.first)) Fail("ReadySet::Add");
          // Room for all of this host's sockets, so a single Wait can report every one of them.
          std::vector<Orvanta::OvComm::MySocket*> ready(mine.size());
          while (done < mine.size()) {
            const int n = set.Wait(ready.data(), static_cast<int>(ready.size()), 20);
            if (n == 0) CheckDeadline(start);
            for (int r = 0; r < n; ++r) {
              auto it = std::find_if(mine.begin(), mine.end(),
                                     [&](const auto& e) { return e.first == ready[r]; });
              std::uint64_t& got = it->second;
              if (got >= cfg.bytesEach) {
                set.Remove(*it->first);  // done, and its peer has closed: ready for good
                continue;
              }
              // At most 64 reads per turn, so one busy socket cannot starve the others: up to 64
              // KiB with a 1024-byte buffer, 1 MiB with 16384.
              for (int k = 0; k < 64; ++k) {
                const int got1 = it->first->Read(buffer.data(), bufferSize);
                if (got1 <= 0) break;
                got += static_cast<std::uint64_t>(got1);
              }
              // Reached once per socket, since a finished one takes the branch above; a second
              // increment would end the loop with data still outstanding.
              if (got >= cfg.bytesEach) ++done;
            }
          }
          return;
        }
#endif
        // This host sleeps inside one socket's WaitForData and would not notice data on another.
        // More hosts than sockets fails too, as some host would then have none.
        if (cfg.wait == WaitMode::kLibrary && mine.size() != 1)
          Fail("--wait=library needs one socket per host thread (--hosts equal to --sockets)");
        while (done < mine.size()) {
          // Must be read before the sockets are polled. A chunk that arrives after its socket was
          // looked at then makes the count differ from seen, and WaitBeyond returns without
          // sleeping out its timeout.
          const std::uint64_t seen = waker.Chunks();
          bool any = false;
          for (auto& [s, got] : mine) {
            if (got >= cfg.bytesEach) continue;
            // Drain what is queued, within reason, then look at the next socket.
            for (int k = 0; k < 64; ++k) {
              const int n = s->Read(buffer.data(), bufferSize);
              if (n <= 0) break;
              any = true;
              got += static_cast<std::uint64_t>(n);
            }
            if (got >= cfg.bytesEach) ++done;
          }
          // Sleeps only after a whole pass found nothing; any data read earns another pass at
          // once, since the cap of 64 may have left more queued.
          if (!any) {
            CheckDeadline(start);
            if (cfg.wait == WaitMode::kLibrary)
              mine[0].first->WaitForData(20);
            else
              waker.WaitBeyond(seen);
          }
        }
      });
    }
    for (auto& t : hosts) t.join();
    seconds = Seconds(start, Clock::now());
    *residentPeak = sampler.Stop();
    // Disconnects the sockets after the clock and the sampler have stopped, so teardown counts in
    // neither figure.
    sockets.clear();
  }
  for (auto& t : peers) t.join();
  close(listener);
  return static_cast<double>(cfg.bytesEach) * cfg.sockets / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt(argc, argv,
              "[--sockets=32] [--bytes-each=32M] [--buffers=1024,16384] [--hosts=32] [--reps=7] "
              "[--wait=event|spin-event|spin|library|set] [--only=raw|lib] [--limit=BYTES]");
  Config cfg{};
  cfg.sockets = std::atoi(opt.Get("sockets", "32"));
  cfg.bytesEach = ParseSize(opt.Get("bytes-each", "32M"));
  cfg.hosts = std::max(1, std::atoi(opt.Get("hosts", "32")));
  cfg.set = std::strcmp(opt.Get("wait", "event"), "set") == 0;
  if (cfg.set && !BENCH_HAVE_READY_SET) {
    std::fprintf(stderr, "--wait=set needs <ovcomm/ReadySet.h>\n");
    return 1;
  }
  // ParseWait does not know "set" and would exit, so it is mapped here to the library mode, in
  // which the sockets' OnReceive does no counting.
  cfg.wait = cfg.set ? WaitMode::kLibrary : ParseWait(opt.Get("wait", "event"));
  cfg.only = opt.Get("only", "");
  const std::vector<int> buffers = ParseList(opt.Get("buffers", "1024,16384"));
  const int reps = std::atoi(opt.Get("reps", "7"));
  TakeLimitOption(opt);

  std::printf(
      "%d sockets at once, %.0f MiB each, %d host threads draining with Read (wait %s), %d "
      "repetitions\n",
      cfg.sockets, static_cast<double>(cfg.bytesEach) / (1 << 20), cfg.hosts,
      cfg.set ? "set" : WaitName(cfg.wait), reps);
  std::printf("%8s  %-28s %14s %12s %13s  %s\n", "buffer", "receivers", "MB/s (median)",
              "ratio (med)", "ratio range", "target");
  bool allMet = true;
  for (int size : buffers) {
    std::vector<double> raw, lib, ratio;
    long long peak = 0;
    for (int rep = 0; rep < reps; ++rep) {
      // The 1 stands for a side that --only skips and keeps the division below defined.
      double r = 1, l = 1;
      long long repPeak = 0;
      if (rep % 2 == 0) {
        if (cfg.only != "lib") r = RunRaw(cfg, size);
        if (cfg.only != "raw") l = RunLibrary(cfg, size, &repPeak);
      } else {
        if (cfg.only != "raw") l = RunLibrary(cfg, size, &repPeak);
        if (cfg.only != "lib") r = RunRaw(cfg, size);
      }
      peak = std::max(peak, repPeak);
      raw.push_back(r / 1e6);
      lib.push_back(l / 1e6);
      // Taken within each repetition, where both sides ran under similar load, so the median
      // printed can differ from the quotient of the two median throughputs.
      ratio.push_back(l / r);
    }
    const double m = Median(ratio);
    const auto mm = std::minmax_element(ratio.begin(), ratio.end());
    // A host waiting in the library is woken once per burst: it should come closer to the raw
    // receivers than one woken through OnReceive.
    const double target = cfg.set                          ? (size >= 16384 ? 0.8 : 0.9)
                          : cfg.wait == WaitMode::kLibrary ? (size >= 16384 ? 0.75 : 0.8)
                                                           : (size >= 16384 ? 0.7 : 0.6);
    const bool met = m >= target;
    allMet = allMet && met;
    char rawName[64];
    std::snprintf(rawName, sizeof rawName, "%d raw receiver threads", cfg.sockets);
    std::printf("%8d  %-28s %14.0f\n", size, rawName, Median(raw));
    std::printf("%8d  %-28s %14.0f %12.3f %6.2f..%.2f  %.2f %s\n", size, "MySocket objects",
                Median(lib), m, *mm.first, *mm.second, target, met ? "met" : "MISSED");
    std::printf("%8d  resident memory high-water mark during the library runs: +%.1f MiB\n", size,
                static_cast<double>(peak) / (1 << 20));
    std::fflush(stdout);
  }
  // The exit status is 1 if any buffer size missed its target, so a script can act on the result.
  return allMet ? 0 : 1;
}
