// The receive queue's readers (Read, ReadString, GetPacket and the counters) over chunk
// boundaries. A datagram server queues each datagram as one chunk, so the tests choose the
// chunking exactly and compare every reader's result with a plain model of the queue; a paced
// stream peer repeats a few cases over TCP, and a free-running one checks the readers while the
// read thread appends.
#include <gtest/gtest.h>
#include <ovcomm/MySocket.h>

#include <atomic>
#include <climits>
#include <deque>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/names.h"
#include "support/socket_fixtures.h"
#include "support/socket_peer.h"
#include "support/socket_probe.h"

namespace {

using namespace ovtest;

// What the queue should hold: its chunks' unread bytes, oldest first.
class Model {
 public:
  void Add(const std::string& chunk) { chunks_.push_back(chunk); }
  void SetEol(int eol) { eol_ = eol; }

  int DataSize() const {
    int n = 0;
    for (const std::string& c : chunks_) n += static_cast<int>(c.size());
    return n;
  }
  int NumPackets() const { return static_cast<int>(chunks_.size()); }
  int PacketSize() const { return chunks_.empty() ? 0 : static_cast<int>(chunks_.front().size()); }

  std::string Read(std::size_t n) {
    std::string out;
    while (n > 0 && !chunks_.empty()) {
      std::string& head = chunks_.front();
      std::size_t take = std::min(n, head.size());
      out += head.substr(0, take);
      head.erase(0, take);
      n -= take;
      if (head.empty()) chunks_.pop_front();
    }
    return out;
  }

  bool ReadString(std::string* line) {
    const char delimiter = eol_ == 0 ? '\0' : '\n';
    std::string all;
    for (const std::string& c : chunks_) all += c;
    std::size_t at = all.find(delimiter);
    line->clear();
    if (at == std::string::npos) return false;
    *line = Read(at + 1);
    if (eol_ == 0) line->pop_back();
    return true;
  }

  bool GetPacket(std::string* data) {
    if (chunks_.empty()) return false;
    *data = chunks_.front();
    chunks_.pop_front();
    return true;
  }

 private:
  std::deque<std::string> chunks_;
  int eol_ = 1;
};

// Puts chunks into a socket's queue one at a time, each as exactly one queued packet.
class Feeder {
 public:
  virtual ~Feeder() = default;
  virtual MySocket& Sock() = 0;
  // Sends chunk and waits until it is queued.
  bool Feed(const std::string& chunk) {
    const int before = Sock().GetDataSize();
    if (!Send(chunk)) return false;
    return Eventually(
        [&] { return Sock().GetDataSize() == before + static_cast<int>(chunk.size()); });
  }

 protected:
  virtual bool Send(const std::string& chunk) = 0;
};

// Each chunk is one datagram.
class DatagramFeeder : public Feeder {
 public:
  DatagramFeeder() : sock_(script_) {
    ok_ = sock_.Create(kSocketUdp, 0);
    port_ = ok_ ? static_cast<std::uint16_t>(AcceptOnFreePort(sock_, true)) : 0;
    ok_ = ok_ && port_ != 0 && peer_.Valid();
  }
  bool Ok() const { return ok_; }
  MySocket& Sock() override { return sock_; }

 protected:
  bool Send(const std::string& chunk) override {
    return peer_.SendTo(chunk, port_) == static_cast<int>(chunk.size());
  }

 private:
  Script script_;
  Probe sock_;
  Plain peer_ = PlainUdp();
  std::uint16_t port_ = 0;
  bool ok_ = false;
};

// Each chunk is one write on a stream, sent only once the previous one is queued, so that every
// receive takes exactly one write.
class StreamFeeder : public Feeder {
 public:
  StreamFeeder() : sock_(script_) { ok_ = Serve(sock_, &peer_); }
  bool Ok() const { return ok_; }
  MySocket& Sock() override { return sock_; }

 protected:
  bool Send(const std::string& chunk) override { return peer_.SendAll(chunk); }

 private:
  Script script_;
  Probe sock_;
  Plain peer_;
  bool ok_ = false;
};

std::unique_ptr<Feeder> MakeFeeder(bool stream) {
  if (stream) {
    auto f = std::make_unique<StreamFeeder>();
    return f->Ok() ? std::move(f) : nullptr;
  }
  auto f = std::make_unique<DatagramFeeder>();
  return f->Ok() ? std::move(f) : nullptr;
}

void ExpectCounters(MySocket& sock, const Model& model, const std::string& where) {
  EXPECT_EQ(sock.GetDataSize(), model.DataSize()) << where;
  EXPECT_EQ(sock.GetNumPackets(), model.NumPackets()) << where;
  EXPECT_EQ(sock.GetPacketSize(), model.PacketSize()) << where;
}

// Runs ops against the socket and the model side by side. Ops: F feed the next chunk, L
// ReadString, P GetPacket, digits 1-9 Read that many bytes, A Read everything, 0/1/2/7 after
// E set the line terminator.
void RunOps(Feeder& feeder, const std::vector<std::string>& chunks, const std::string& ops) {
  MySocket& sock = feeder.Sock();
  Model model;
  std::size_t next = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const char op = ops[i];
    const std::string where = "op " + std::to_string(i) + " '" + op + "' of " + ops;
    if (op == 'F') {
      ASSERT_LT(next, chunks.size()) << where;
      ASSERT_TRUE(feeder.Feed(chunks[next])) << where;
      model.Add(chunks[next]);
      ++next;
    } else if (op == 'L') {
      std::string got = "stale";
      std::string want;
      const bool expected = model.ReadString(&want);
      EXPECT_EQ(sock.ReadString(got), expected) << where;
      EXPECT_EQ(got, want) << where;
    } else if (op == 'P') {
      unsigned char* data = nullptr;
      int length = -1;
      std::string want;
      const bool expected = model.GetPacket(&want);
      ASSERT_EQ(sock.GetPacket(data, &length), expected) << where;
      if (expected) {
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(length)),
                  want)
            << where;
        // The host owns the array now and releases it as an array.
        delete[] data;
      }
    } else if (op == 'A' || (op >= '1' && op <= '9')) {
      const int n = op == 'A' ? 4096 : op - '0';
      std::vector<unsigned char> buffer(static_cast<std::size_t>(n));
      const std::string want = model.Read(static_cast<std::size_t>(n));
      const int got = sock.Read(buffer.data(), n);
      ASSERT_EQ(got, static_cast<int>(want.size())) << where;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), static_cast<std::size_t>(got)),
                want)
          << where;
    } else if (op == 'E') {
      ++i;
      ASSERT_LT(i, ops.size());
      const int eol = ops[i] - '0';
      sock.SetEolFormat(static_cast<MySocket::eolFormat>(eol));
      model.SetEol(eol);
    } else {
      FAIL() << "bad op " << op;
    }
    ExpectCounters(sock, model, where);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

std::vector<std::string> Split(const std::string& s, const std::vector<std::size_t>& sizes) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t i = 0; at < s.size(); ++i) {
    std::size_t n = sizes.empty() ? s.size() : sizes[i % sizes.size()];
    out.push_back(s.substr(at, n));
    at += n;
  }
  return out;
}

// --- Cases with literal expectations -------------------------------------------------------

class SocketReaders : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    feeder_ = MakeFeeder(GetParam());
    ASSERT_NE(feeder_, nullptr);
  }
  MySocket& Sock() { return feeder_->Sock(); }
  void Feed(const std::string& chunk) { ASSERT_TRUE(feeder_->Feed(chunk)); }

  std::unique_ptr<Feeder> feeder_;
};

TEST_P(SocketReaders, PartialReadLeavesTheRestOfThePacket) {
  Feed("hello");
  unsigned char buffer[8] = {};
  EXPECT_EQ(Sock().Read(buffer, 3), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "hel");
  EXPECT_EQ(Sock().GetPacketSize(), 2);
  EXPECT_EQ(Sock().GetDataSize(), 2);
  EXPECT_EQ(Sock().GetNumPackets(), 1);
  // A read of exactly the rest removes the packet.
  EXPECT_EQ(Sock().Read(buffer, 2), 2);
  EXPECT_EQ(Sock().GetNumPackets(), 0);
  EXPECT_EQ(Sock().GetDataSize(), 0);
}

TEST_P(SocketReaders, ReadRefusesMissingBufferOrLength) {
  Feed("abc");
  unsigned char buffer[4];
  EXPECT_EQ(Sock().Read(nullptr, 3), 0);
  EXPECT_EQ(Sock().Read(buffer, 0), 0);
  EXPECT_EQ(Sock().Read(buffer, -1), 0);
  EXPECT_EQ(Sock().ReadData(buffer, 0), 0u);
  EXPECT_EQ(Sock().GetDataSize(), 3);
  EXPECT_EQ(Sock().ReadData(buffer, 4), 3u);
}

TEST_P(SocketReaders, LineOverThreePacketsLeavesTheTail) {
  Feed("ab");
  Feed("c\r");
  Feed("\nxy");
  std::string line;
  ASSERT_TRUE(Sock().ReadString(line));
  EXPECT_EQ(line, "abc\r\n");
  EXPECT_EQ(Sock().GetNumPackets(), 1);
  EXPECT_EQ(Sock().GetDataSize(), 2);
  EXPECT_EQ(Sock().GetPacketSize(), 2);
}

TEST_P(SocketReaders, NoDelimiterConsumesNothing) {
  Feed("abc");
  std::string line = "stale";
  EXPECT_FALSE(Sock().ReadString(line));
  EXPECT_EQ(line, "");
  EXPECT_EQ(Sock().GetDataSize(), 3);
  // The line completes later; the earlier poll must not have lost or doubled anything.
  Feed("d\ne");
  ASSERT_TRUE(Sock().ReadString(line));
  EXPECT_EQ(line, "abcd\n");
  EXPECT_EQ(Sock().GetDataSize(), 1);
}

TEST_P(SocketReaders, BareLfEndsALineInCrLfMode) {
  Feed("ab\n");
  std::string line;
  ASSERT_TRUE(Sock().ReadString(line));
  EXPECT_EQ(line, "ab\n");
}

TEST_P(SocketReaders, NulInsideALineStaysInTheString) {
  for (auto eol : {MySocket::eolCrLf, MySocket::eolLf}) {
    Sock().SetEolFormat(eol);
    Feed(std::string("a\0b\r\n", 5));
    std::string line;
    ASSERT_TRUE(Sock().ReadString(line));
    EXPECT_EQ(line, std::string("a\0b\r\n", 5));
    EXPECT_EQ(Sock().GetDataSize(), 0);
  }
}

TEST_P(SocketReaders, NulModeConsumesTheNulButLeavesItOutOfTheText) {
  Sock().SetEolFormat(MySocket::eolNull);
  Feed(std::string("abc\0def", 7));
  std::string line;
  ASSERT_TRUE(Sock().ReadString(line));
  EXPECT_EQ(line, "abc");
  EXPECT_EQ(line.size(), 3u);
  EXPECT_EQ(Sock().GetDataSize(), 3);
  EXPECT_FALSE(Sock().ReadString(line));
  unsigned char rest[3];
  ASSERT_EQ(Sock().Read(rest, 3), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rest), 3), "def");
}

TEST_P(SocketReaders, GetPacketAfterPartialReadHandsOutOnlyTheUnreadBytes) {
  Feed("0123456789");
  Feed("tail");
  unsigned char buffer[4];
  ASSERT_EQ(Sock().Read(buffer, 4), 4);
  unsigned char* data = nullptr;
  int length = 0;
  ASSERT_TRUE(Sock().GetPacket(data, &length));
  ASSERT_EQ(length, 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 6), "456789");
  delete[] data;
  EXPECT_EQ(Sock().GetDataSize(), 4);
  // A partly consumed line head, likewise.
  std::string line;
  Sock().SetEolFormat(MySocket::eolLf);
  ASSERT_TRUE(feeder_->Feed("x\nrest"));
  ASSERT_TRUE(Sock().GetPacket(data, &length));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 4), "tail");
  delete[] data;
  ASSERT_TRUE(Sock().ReadString(line));
  EXPECT_EQ(line, "x\n");
  ASSERT_TRUE(Sock().GetPacket(data, &length));
  ASSERT_EQ(length, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 4), "rest");
  delete[] data;
  EXPECT_FALSE(Sock().GetPacket(data, &length));
  EXPECT_EQ(Sock().GetPacketSize(), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, SocketReaders, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Stream" : "Datagram";
                         });

// --- One byte stream, many chunkings: every reader's result is the model's -----------------

const std::string& Stream() {
  static const std::string s("ab\r\ncd\nef\0gh\r\n\r\n\n\0\0ij\rk\nlmn\0op", 30);
  return s;
}

struct Chunking {
  const char* name;
  std::vector<std::size_t> sizes;  // repeated; empty: one chunk
};

void PrintTo(const Chunking& c, std::ostream* os) { *os << c.name; }

std::vector<Chunking> Chunkings() {
  return {{"Whole", {}},
          {"Bytes", {1}},
          {"Pairs", {2}},
          {"Threes", {3}},
          {"Sevens", {7}},
          {"OneThenRest", {1, 29}},
          {"Uneven", {5, 1, 4, 2, 9}},
          {"AtCrLf", {3, 1, 3}},
          {"LongShort", {11, 1}}};
}

struct Drain {
  const char* name;
  const char* ops;  // after every chunk has been fed, see RunOps
};

class SocketChunkings : public ::testing::TestWithParam<std::tuple<Chunking, int>> {};

// Everything is queued first, then drained line by line in each mode, the rest read as bytes.
TEST_P(SocketChunkings, LinesAndBytesDoNotDependOnTheChunking) {
  const Chunking& chunking = std::get<0>(GetParam());
  const int eol = std::get<1>(GetParam());
  auto feeder = MakeFeeder(false);
  ASSERT_NE(feeder, nullptr);
  const std::vector<std::string> chunks = Split(Stream(), chunking.sizes);
  std::string ops = "E" + std::to_string(eol);
  ops += std::string(chunks.size(), 'F');
  ops += "LLLLLLLLLLLLA";
  RunOps(*feeder, chunks, ops);
}

// Lines polled while their chunks arrive, mixed with byte reads and whole-packet takes.
TEST_P(SocketChunkings, PollingWhileChunksArriveMatchesTheModel) {
  const Chunking& chunking = std::get<0>(GetParam());
  const int eol = std::get<1>(GetParam());
  auto feeder = MakeFeeder(false);
  ASSERT_NE(feeder, nullptr);
  const std::vector<std::string> chunks = Split(Stream(), chunking.sizes);
  // A pseudo-random but fixed mix, with a feed whenever the queue may run dry.
  std::string ops = "E" + std::to_string(eol);
  unsigned seed = 12345u + static_cast<unsigned>(chunks.size()) * 31u + static_cast<unsigned>(eol);
  std::size_t fed = 0;
  const char kinds[] = "LLLL12P3L";
  while (fed < chunks.size()) {
    ops += 'F';
    ++fed;
    seed = seed * 1103515245u + 12345u;
    const int polls = 1 + static_cast<int>((seed >> 16) % 3);
    for (int i = 0; i < polls; ++i) {
      seed = seed * 1103515245u + 12345u;
      ops += kinds[(seed >> 16) % (sizeof kinds - 1)];
    }
  }
  ops += "LLLLLLLLA";
  RunOps(*feeder, chunks, ops);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SocketChunkings,
    ::testing::Combine(::testing::ValuesIn(Chunkings()), ::testing::Values(0, 1, 2, 7)),
    [](const ::testing::TestParamInfo<std::tuple<Chunking, int>>& info) {
      const int eol = std::get<1>(info.param);
      const char* mode = eol == 0 ? "Nul" : eol == 1 ? "CrLf" : eol == 2 ? "Lf" : "Other";
      return std::string(std::get<0>(info.param).name) + "_" + mode;
    });

// Scripted sequences that pin the line scan's resumption against other readers and a change
// of terminator between two polls.
struct ReaderScript {
  const char* name;
  std::vector<std::string> chunks;
  const char* ops;
};

void PrintTo(const ReaderScript& s, std::ostream* os) { *os << s.name; }

class SocketReaderScripts : public ::testing::TestWithParam<std::tuple<ReaderScript, bool>> {};

TEST_P(SocketReaderScripts, MatchTheModel) {
  const ReaderScript& s = std::get<0>(GetParam());
  auto feeder = MakeFeeder(std::get<1>(GetParam()));
  ASSERT_NE(feeder, nullptr);
  RunOps(*feeder, s.chunks, s.ops);
}

const std::vector<ReaderScript>& ReaderScripts() {
  static const std::vector<ReaderScript> scripts = {
      // A poll that found no line, then a Read that eats into the scanned bytes.
      {"PollThenReadIntoScanned", {"abcd", "ef", "g\nh"}, "FLFL2LFLA"},
      // A poll, then GetPacket takes the packet the scan stopped in.
      {"PollThenGetPacket", {"abc", "de", "f\n", "g\n"}, "FFLPFLFLL"},
      // A poll over several packets, then Read takes exactly the first one.
      {"PollThenReadWholeHead", {"ab", "cd", "ef", "\n"}, "FFFL2FLA"},
      // The terminator changes between two polls over the same bytes.
      {"ModeChangeBetweenPolls",
       {std::string("ab\0cd", 5), "ef\n", std::string("\0", 1)},
       "FLE0LE1FLE0FLLA"},
      // Packets queued after a poll, a line then ending in the newest one.
      {"PollManyTimes", {"a", "b", "c", "d", "\n", "e"}, "FLFLFLFLFLFLLA"},
      // GetPacketSize between polls moves nothing.
      {"PacketSizeBetweenPolls", {"xy", "z", "\nw"}, "FLFLFLPL"},
      // Reads that empty the queue and a line starting in a fresh packet.
      {"EmptyThenNewLine", {"a\n", "bc", "\n"}, "FLLFAFLL"},
  };
  return scripts;
}

INSTANTIATE_TEST_SUITE_P(Scripts, SocketReaderScripts,
                         ::testing::Combine(::testing::ValuesIn(ReaderScripts()),
                                            ::testing::Values(false, true)),
                         [](const ::testing::TestParamInfo<std::tuple<ReaderScript, bool>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_Stream" : "_Datagram");
                         });

// --- Readers while the read thread appends -------------------------------------------------

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  unsigned x = 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// The peer writes in uneven pieces while the host drains, so appends at the tail race the
// host's removals at the head.
void WritePieces(Plain* peer, const std::string* data, std::atomic<bool>* ok) {
  std::size_t at = 0;
  unsigned x = 7;
  while (at < data->size()) {
    x = x * 1103515245u + 12345u;
    std::size_t n = std::min<std::size_t>(1 + (x >> 16) % 3000, data->size() - at);
    if (!peer->SendAll(data->data() + at, static_cast<int>(n))) {
      *ok = false;
      return;
    }
    at += n;
  }
}

enum class Drainer { kRead, kGetPacket, kMixed };

const char* NameOf(Drainer d) {
  return d == Drainer::kRead ? "Read" : d == Drainer::kGetPacket ? "GetPacket" : "Mixed";
}

void PrintTo(Drainer d, std::ostream* os) { *os << NameOf(d); }

class SocketReadersRace : public ServedSocket, public ::testing::WithParamInterface<Drainer> {};

TEST_P(SocketReadersRace, DrainWhileReadThreadAppends) {
  const std::string data = Pattern(2 * 1024 * 1024);
  std::atomic<bool> ok{true};
  std::thread writer(WritePieces, &peer, &data, &ok);
  std::string got;
  got.reserve(data.size());
  unsigned char buffer[777];
  unsigned turn = 0;
  const auto deadline = std::chrono::steady_clock::now() + Ms(60000);
  while (got.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
    const bool packet =
        GetParam() == Drainer::kGetPacket || (GetParam() == Drainer::kMixed && (++turn % 3) == 0);
    if (packet) {
      unsigned char* p = nullptr;
      int length = 0;
      if (sock.GetPacket(p, &length)) {
        got.append(reinterpret_cast<char*>(p), static_cast<std::size_t>(length));
        delete[] p;
        continue;
      }
    } else {
      const int n = sock.Read(buffer, 1 + static_cast<int>(turn++ % sizeof buffer));
      if (n > 0) {
        got.append(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n));
        continue;
      }
    }
    std::this_thread::yield();
  }
  writer.join();
  EXPECT_TRUE(ok.load());
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "bytes reordered or corrupted";
  EXPECT_EQ(sock.GetDataSize(), 0);
}

INSTANTIATE_TEST_SUITE_P(Drainers, SocketReadersRace,
                         ::testing::Values(Drainer::kRead, Drainer::kGetPacket, Drainer::kMixed),
                         [](const ::testing::TestParamInfo<Drainer>& info) {
                           return std::string(NameOf(info.param));
                         });

class SocketReadersLineRace : public ServedSocket {};

TEST_F(SocketReadersLineRace, ReadStringPollsWhileLinesArriveInPieces) {
  std::string data;
  const int lines = 20000;
  for (int i = 0; i < lines; ++i) {
    std::string line = "line " + std::to_string(i);
    line.resize(30, '.');
    data += line + "\r\n";
  }
  std::atomic<bool> ok{true};
  std::thread writer(WritePieces, &peer, &data, &ok);
  int next = 0;
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + Ms(60000);
  while (next < lines && std::chrono::steady_clock::now() < deadline) {
    if (!sock.ReadString(line)) {
      std::this_thread::yield();
      continue;
    }
    std::string want = "line " + std::to_string(next);
    want.resize(30, '.');
    want += "\r\n";
    if (line != want) {
      ADD_FAILURE() << "line " << next << ": got '" << line << "'";
      break;
    }
    ++next;
  }
  writer.join();
  EXPECT_TRUE(ok.load());
  EXPECT_EQ(next, lines);
  EXPECT_EQ(sock.GetDataSize(), 0);
}

// More than 2 GiB queued unread: the byte count saturates instead of going negative, a line
// scan over all of it finds nothing and consumes nothing, and the count is exact again once
// the host has read below 2 GiB.
TEST(SocketReadersLarge, CountsStayTruePastTwoGigabytes) {
  if (sizeof(void*) < 8) GTEST_SKIP() << "a 32-bit process cannot hold 2 GiB of queued data";
  QuietHost sock;
  Plain peer;
  ASSERT_TRUE(Serve(sock, &peer));
  sock.SetBufferSize(256 * 1024);
  ASSERT_TRUE(sock.SetReceiveLimit(0));
  const long long total = (2LL << 30) + (3 << 20);
  std::thread writer([&] {
    const std::string block(1 << 20, 'x');
    for (long long sent = 0; sent < total; sent += static_cast<long long>(block.size()))
      if (!peer.SendAll(block)) return;
  });
  // A count that wrapped around shows as negative.
  Eventually([&] { return sock.GetDataSize() == INT_MAX || sock.GetDataSize() < 0; }, 120000);
  writer.join();
  ASSERT_EQ(sock.GetDataSize(), INT_MAX);
  std::string line;
  EXPECT_FALSE(sock.ReadString(line));
  EXPECT_EQ(sock.GetDataSize(), INT_MAX);

  // Every byte must have arrived before the exact count can be checked.
  long long left = total;
  ASSERT_TRUE(Eventually([&] {
    unsigned char* data = nullptr;
    int length = 0;
    while (left > INT_MAX && sock.GetPacket(data, &length)) {
      left -= length;
      delete[] data;
    }
    return left <= INT_MAX && sock.GetDataSize() == left;
  })) << "left "
      << left << ", counted " << sock.GetDataSize();
  unsigned char buffer[4096];
  EXPECT_EQ(sock.Read(buffer, sizeof buffer), static_cast<int>(sizeof buffer));
  EXPECT_EQ(sock.GetDataSize(), left - static_cast<long long>(sizeof buffer));
}

}  // namespace
