// The receive queue against a real loopback peer while the read thread appends: the counts
// that a host, the read thread's hook and another thread see as tiny chunks come and go, and
// hosts that read only lines, however long the lines are against the receive limit.
#include <gtest/gtest.h>
#include <ovcomm/MySocket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/names.h"
#include "support/socket_peer.h"
#include "support/socket_probe.h"

namespace {

using namespace ovtest;

// --- Counts while tiny chunks arrive -------------------------------------------------------

// What one side of the test knows of the queue, published as it goes. The read thread adds a
// chunk to started before it queues it and copies started to finished once it is queued; the
// host publishes an upper bound of what it consumed before each reader call (reserve) and what
// it consumed after it (consumed). A count read from anywhere must lie between what was
// surely queued and not surely consumed, and what may have been queued less what was surely
// consumed.
struct Ledger {
  std::atomic<long long> started{0};
  std::atomic<long long> finished{0};
  std::atomic<long long> consumed{0};
  std::atomic<long long> reserve{0};

  std::mutex m;
  std::vector<std::string> faults;

  void Fault(const std::string& text) {
    std::lock_guard<std::mutex> lock(m);
    if (faults.size() < 10) faults.push_back(text);
  }
  std::size_t Faults() {
    std::lock_guard<std::mutex> lock(m);
    return faults.size();
  }
  std::string Report() {
    std::lock_guard<std::mutex> lock(m);
    std::string out;
    for (const std::string& f : faults) out += f + "\n";
    return out;
  }

  // A look at the counts from a thread that does not read (the read thread's hook, or another
  // thread of the host's).
  void LookAside(MySocket& sock, const char* who) {
    const long long surelyQueued = finished.load();
    const long long surelyConsumed = consumed.load();
    const int size = sock.GetDataSize();
    const int packets = sock.GetNumPackets();
    const long long mayHaveConsumed = reserve.load();
    const long long mayHaveQueued = started.load();
    if (size < 0 || packets < 0 || size < surelyQueued - mayHaveConsumed ||
        size > mayHaveQueued - surelyConsumed) {
      std::ostringstream s;
      s << who << ": GetDataSize " << size << ", GetNumPackets " << packets << " with "
        << surelyQueued << ".." << mayHaveQueued << " queued and " << surelyConsumed << ".."
        << mayHaveConsumed << " consumed";
      Fault(s.str());
    }
  }
};

class CountingHost : public MySocket {
 public:
  explicit CountingHost(Ledger& ledger) : ledger_(ledger) {}
  ~CountingHost() override { DisconnectAndWait(); }
  int Open(void*) override { return 0; }
  void Close() override {}
  bool OnReceive(unsigned char*, int length) override {
    ledger_.started.store(ledger_.started.load() + length);
    return false;
  }
  void OnReceive() override {
    ledger_.finished.store(ledger_.started.load());
    ledger_.LookAside(*this, "read thread's hook");
  }
  void OnClose(int) override { closed.store(true); }
  std::atomic<bool> closed{false};

 private:
  Ledger& ledger_;
};

// Bytes with a line end every 1 to 40 bytes; in CR LF mode most line ends are CR LF.
std::string LineStream(std::size_t n, unsigned char delimiter) {
  std::string s(n, '\0');
  unsigned x = 12345;
  std::size_t next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    if (i == next) {
      s[i] = static_cast<char>(delimiter);
      if (delimiter == '\n' && i > 0 && (x >> 28) < 12) s[i - 1] = '\r';
      next = i + 1 + (x >> 16) % 40;
    } else {
      // Anything but the delimiter.
      char c = static_cast<char>(x >> 24);
      s[i] = c == static_cast<char>(delimiter) ? 'x' : c;
    }
  }
  return s;
}

struct CountCase {
  int buffer;
  MySocket::eolFormat eol;
};

const char* EolName(MySocket::eolFormat eol) {
  return eol == MySocket::eolNull ? "Nul" : eol == MySocket::eolCrLf ? "CrLf" : "Lf";
}

void PrintTo(const CountCase& c, std::ostream* os) {
  *os << "buffer " << c.buffer << ", " << EolName(c.eol);
}

class SocketQueueCounts : public ::testing::TestWithParam<CountCase> {};

// Chunks of 1 to 16 bytes arrive while the host drains them with every reader in turn and
// another thread and the read thread's hook keep asking for the counts. No count is ever
// negative, none is below what is surely queued and not consumed, and none is below what the
// next read then returns (apart from what arrived meanwhile); every reader's bytes follow the
// sent stream exactly.
TEST_P(SocketQueueCounts, NeverNegativeNorBelowWhatTheReadersFind) {
  const CountCase param = GetParam();
  const unsigned char delimiter = param.eol == MySocket::eolNull ? 0 : '\n';
  // Bounded in bytes and in time: a one-byte buffer costs a system call per byte, the more so
  // under a sanitizer or Wine, so each case stops after the whole stream or a quarter of a
  // second, once a thousand bytes went through and the other thread looked a hundred times.
  const std::string data = LineStream(static_cast<std::size_t>(param.buffer) * 8192, delimiter);
  const auto start = std::chrono::steady_clock::now();
  const auto enough = start + std::chrono::milliseconds(250);
  const auto hang = start + Ms(kEventMs);
  const std::size_t kEnoughBytes = 1000;
  const long long kEnoughLooks = 100;

  Ledger ledger;
  Plain listener = PlainListener();
  ASSERT_TRUE(listener.Valid());
  CountingHost sock(ledger);
  ASSERT_TRUE(sock.Create(kSocketTcp, param.buffer));
  sock.SetEolFormat(param.eol);
  ASSERT_TRUE(sock.Connect("127.0.0.1", listener.LocalPort()));
  Plain peer = listener.Accept(kEventMs);
  ASSERT_TRUE(peer.Valid());

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    unsigned x = 99;
    for (std::size_t at = 0; at < data.size() && !stop.load();) {
      x = x * 1103515245u + 12345u;
      const std::size_t n = std::min<std::size_t>(1 + (x >> 16) % 48, data.size() - at);
      if (!peer.SendAll(data.data() + at, static_cast<int>(n))) return;
      at += n;
    }
  });
  std::atomic<long long> watcherLooks{0};
  std::thread watcher([&] {
    while (!stop.load()) {
      ledger.LookAside(sock, "another thread");
      watcherLooks.fetch_add(1);
      std::this_thread::yield();
    }
  });

  // The host: the only thread that reads, so it knows exactly what it consumed.
  std::string got;
  got.reserve(data.size());
  unsigned char buffer[64];
  std::string line;
  unsigned x = 7;
  long long consumed = 0;
  bool inOrder = true;
  auto take = [&](const char* from, std::size_t n) {
    if (got.size() + n > data.size() || std::memcmp(from, data.data() + got.size(), n) != 0) {
      inOrder = false;
      ADD_FAILURE() << "bytes out of order at offset " << got.size();
    }
    got.append(from, n);
    consumed += static_cast<long long>(n);
    ledger.consumed.store(consumed);
    ledger.reserve.store(consumed);
  };
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const bool done = got.size() == data.size() || (now > enough && got.size() >= kEnoughBytes);
    if (!inOrder || ledger.Faults() > 0 || now > hang ||
        (done && watcherLooks.load() >= kEnoughLooks))
      break;
    const long long surelyQueued = ledger.finished.load();
    const int size = sock.GetDataSize();
    const int packets = sock.GetNumPackets();
    const long long mayHaveQueued = ledger.started.load();
    if (size < 0 || packets < 0 || size < surelyQueued - consumed ||
        size > mayHaveQueued - consumed || (size > 0 && packets < 1)) {
      std::ostringstream s;
      s << "the host: GetDataSize " << size << ", GetNumPackets " << packets << " with "
        << surelyQueued << ".." << mayHaveQueued << " queued and " << consumed << " consumed";
      ledger.Fault(s.str());
      break;
    }
    x = x * 1103515245u + 12345u;
    const unsigned pick = (x >> 16) % 8;
    long long returned = 0;
    if (pick < 4) {
      const int want = 1 + static_cast<int>((x >> 20) % 24);
      ledger.reserve.store(consumed + want);
      const int n = sock.Read(buffer, want);
      if (n < 0 || n > want) {
        ADD_FAILURE() << "Read of " << want << " returned " << n;
        break;
      }
      take(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
      returned = n;
    } else if (pick < 6) {
      ledger.reserve.store(consumed + param.buffer);
      unsigned char* packet = nullptr;
      int length = 0;
      if (sock.GetPacket(packet, &length)) {
        EXPECT_TRUE(length >= 1 && length <= param.buffer) << length;
        take(reinterpret_cast<const char*>(packet), static_cast<std::size_t>(length));
        delete[] packet;
        returned = length;
      } else {
        ledger.reserve.store(consumed);
      }
    } else {
      // A line may take any number of queued bytes.
      ledger.reserve.store(static_cast<long long>(data.size()));
      if (sock.ReadString(line)) {
        const bool nul = param.eol == MySocket::eolNull;
        if (!nul) {
          EXPECT_TRUE(!line.empty() && line.back() == '\n');
          EXPECT_EQ(line.find('\n'), line.size() - 1);
        } else {
          EXPECT_EQ(line.find('\0'), std::string::npos);
          line.push_back('\0');
        }
        take(line.data(), line.size());
        returned = static_cast<long long>(line.size());
      } else {
        EXPECT_TRUE(line.empty());
        ledger.reserve.store(consumed);
      }
    }
    // Everything the reader returned was queued when the count was taken, or arrived since.
    const long long arrived = ledger.started.load() - surelyQueued;
    if (returned > size + arrived) {
      std::ostringstream s;
      s << "the host: GetDataSize " << size << " and then a reader returned " << returned
        << " with at most " << arrived << " arriving meanwhile";
      ledger.Fault(s.str());
      break;
    }
    if (returned == 0) std::this_thread::yield();
  }
  stop.store(true);
  watcher.join();
  sock.Disconnect();  // ends the writer if it is still sending
  writer.join();

  EXPECT_EQ(ledger.Faults(), 0u) << ledger.Report();
  EXPECT_TRUE(inOrder);
  // Enough went through the queue for the test to mean something.
  EXPECT_GE(got.size(), kEnoughBytes);
  EXPECT_GE(watcherLooks.load(), kEnoughLooks);
}

std::vector<CountCase> CountCases() {
  std::vector<CountCase> cases;
  for (int buffer : {1, 3, 16})
    for (MySocket::eolFormat eol : {MySocket::eolLf, MySocket::eolCrLf, MySocket::eolNull})
      cases.push_back({buffer, eol});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Chunks, SocketQueueCounts, ::testing::ValuesIn(CountCases()),
                         [](const ::testing::TestParamInfo<CountCase>& info) {
                           return "Buffer" + std::to_string(info.param.buffer) +
                                  EolName(info.param.eol);
                         });

// --- Hosts that read only lines ------------------------------------------------------------

// A host that reads only with ReadString. Woken by the hook only, it looks again just when
// something arrives, as ovcat does: the ReadString that finds no line must itself let the read
// thread go on, or nothing arrives to wake the host again.
class LineHost : public MySocket {
 public:
  ~LineHost() override { DisconnectAndWait(); }
  int Open(void*) override { return 0; }
  void Close() override {}
  void OnReceive() override { Signal(); }
  void OnClose(int) override {
    closed.store(true);
    Signal();
  }
  // Waits until the hook has run since seen, or the bound passes; returns the hook count.
  unsigned WaitBeyond(unsigned seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_until(lock, deadline, [&] { return wakes_ != seen; });
    return wakes_;
  }
  unsigned Wakes() {
    std::lock_guard<std::mutex> lock(m_);
    return wakes_;
  }
  std::atomic<bool> closed{false};

 private:
  void Signal() {
    std::lock_guard<std::mutex> lock(m_);
    ++wakes_;
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  unsigned wakes_ = 0;
};

struct LineCase {
  const char* name;
  int lineLength;  // the line end included
  int limit;
  int buffer;
  int lines;
};

void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.lines << " lines of " << c.lineLength << " bytes, limit " << c.limit << ", buffer "
      << c.buffer;
}

// Line i: its number, then letters, then LF.
std::string NumberedLine(int i, int length) {
  std::string line = std::to_string(i) + ":";
  line.reserve(static_cast<std::size_t>(length));
  while (static_cast<int>(line.size()) < length - 1)
    line.push_back(static_cast<char>('a' + (line.size() + static_cast<std::size_t>(i)) % 26));
  line.resize(static_cast<std::size_t>(length - 1));
  line.push_back('\n');
  return line;
}

enum class LineWake { kPoll, kHookOnly, kHookOnlySlowly };

class SocketQueueLines : public ::testing::TestWithParam<std::tuple<LineCase, LineWake>> {};

// The peer sends whole lines as fast as it can; the host reads only lines and must get every
// one intact whatever the line's length against the limit and the buffers: a read thread
// that met the limit waits for the queue to drop to half of it, and reading lines cannot get
// it there while only part of a line is queued.
TEST_P(SocketQueueLines, EveryLineArrivesWhole) {
  const LineCase c = std::get<0>(GetParam());
  const LineWake wake = std::get<1>(GetParam());
  Plain listener = PlainListener();
  ASSERT_TRUE(listener.Valid());
  LineHost sock;
  ASSERT_TRUE(sock.Create(kSocketTcp, c.buffer));
  ASSERT_TRUE(sock.SetReceiveLimit(c.limit));
  sock.SetEolFormat(MySocket::eolLf);
  ASSERT_TRUE(sock.Connect("127.0.0.1", listener.LocalPort()));
  Plain peer = listener.Accept(kEventMs);
  ASSERT_TRUE(peer.Valid());
  std::thread writer([&] {
    for (int i = 0; i < c.lines; ++i)
      if (!peer.SendAll(NumberedLine(i, c.lineLength))) return;
    peer.ShutdownWrite();
  });

  int next = 0;
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + Ms(kEventMs);
  while (next < c.lines && std::chrono::steady_clock::now() < deadline) {
    const unsigned seen = sock.Wakes();
    bool any = false;
    while (next < c.lines && sock.ReadString(line)) {
      any = true;
      if (line != NumberedLine(next, c.lineLength)) {
        ADD_FAILURE() << "line " << next << " came out as " << line.size() << " bytes";
        next = c.lines + 1;
        break;
      }
      ++next;
      // A host that does something with each line: meanwhile the read thread runs ahead.
      if (wake == LineWake::kHookOnlySlowly) std::this_thread::sleep_for(Ms(1));
    }
    if (any || next >= c.lines) continue;
    if (wake == LineWake::kPoll)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    else
      sock.WaitBeyond(seen, deadline);
  }
  EXPECT_EQ(next, c.lines) << "the host got " << next << " lines; " << sock.GetDataSize()
                           << " bytes queued, closed " << sock.closed.load();
  sock.Disconnect();  // ends the writer if the host stalled
  writer.join();
}

const LineCase kLineCases[] = {
    {"LongerThanATinyLimit", 64 * 1024, 4096, 1024, 4},
    {"MiBLinesAtTheDefaultLimit", 1024 * 1024, 256 * 1024, 64 * 1024, 3},
    {"ShorterThanTheDefaultLimit", 200000, 256 * 1024, 64 * 1024, 6},
    {"ShorterThanTheDefaultLimitSmallBuffers", 200000, 256 * 1024, 1024, 4},
    {"LimitOfOneByte", 300, 1, 16, 20},
    {"LimitBelowOneBuffer", 5000, 100, 1024, 10},
    {"JustBelowHalfTheLimit", 8 * 1024 - 100, 16 * 1024, 1024, 24},
    {"JustAboveHalfTheLimit", 8 * 1024 + 100, 16 * 1024, 1024, 24},
    {"JustBelowTheLimit", 16 * 1024 - 100, 16 * 1024, 1024, 16},
    {"JustAboveTheLimit", 16 * 1024 + 100, 16 * 1024, 1024, 16},
    {"ThreeQuartersOfTheLimitInLargeBuffers", 48 * 1024, 64 * 1024, 16 * 1024, 16},
};

INSTANTIATE_TEST_SUITE_P(Table, SocketQueueLines,
                         ::testing::Combine(::testing::ValuesIn(kLineCases),
                                            ::testing::Values(LineWake::kPoll, LineWake::kHookOnly,
                                                              LineWake::kHookOnlySlowly)),
                         [](const ::testing::TestParamInfo<std::tuple<LineCase, LineWake>>& info) {
                           const LineWake wake = std::get<1>(info.param);
                           return std::string(std::get<0>(info.param).name) +
                                  (wake == LineWake::kPoll       ? "Polling"
                                   : wake == LineWake::kHookOnly ? "WokenByTheHook"
                                                                 : "WokenByTheHookSlowly");
                         });

}  // namespace
