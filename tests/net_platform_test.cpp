// The sockets, threads and lock of the platform layer, against real loopback sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "support/hosts_file.h"
#include "support/replay_files.h"
#include "support/time_bounds.h"

namespace {

namespace p = Orvanta::OvComm::platform;

using Orvanta::OvComm::kErrAddressInUse;
using Orvanta::OvComm::kErrConnRefused;
using Orvanta::OvComm::kErrInterrupted;
using Orvanta::OvComm::kErrMessageSize;

const std::atomic<bool> kNever{false};

p::SocketAddress Loopback(std::uint16_t net_port = 0) {
  p::SocketAddress address{};
  address.family = p::kFamilyIPv4;
  address.port = net_port;
  address.address = p::HostToNet32(0x7F000001);
  return address;
}

// Owns one socket for the length of a test.
class Sock {
 public:
  Sock() = default;
  explicit Sock(p::NativeSocket s) : s_(s) {}
  explicit Sock(p::SocketKind kind) {
    int error = 0;
    s_ = p::SocketOpen(kind, &error);
    EXPECT_NE(s_, p::kNoSocket) << "error " << error;
  }
  Sock(Sock&& other) noexcept : s_(std::exchange(other.s_, p::kNoSocket)) {}
  Sock& operator=(Sock&& other) noexcept {
    Reset();
    s_ = std::exchange(other.s_, p::kNoSocket);
    return *this;
  }
  ~Sock() { Reset(); }
  p::NativeSocket Get() const { return s_; }
  void Reset() {
    if (s_ != p::kNoSocket) p::SocketClose(s_);
    s_ = p::kNoSocket;
  }

 private:
  p::NativeSocket s_ = p::kNoSocket;
};

p::SocketAddress LocalName(const Sock& s) {
  p::SocketAddress address{};
  EXPECT_EQ(p::SocketLocalName(s.Get(), &address), 0);
  return address;
}

Sock Listener(int backlog = 4) {
  Sock s(p::SocketKind::kStream);
  EXPECT_EQ(p::SocketPrepareListener(s.Get()), 0);
  EXPECT_EQ(p::SocketBind(s.Get(), Loopback()), 0);
  EXPECT_EQ(p::SocketListen(s.Get(), backlog), 0);
  return s;
}

Sock BoundDatagram() {
  Sock s(p::SocketKind::kDatagram);
  EXPECT_EQ(p::SocketBind(s.Get(), Loopback()), 0);
  return s;
}

struct Pair {
  Sock client;
  Sock served;
};

Pair Connected() {
  Sock listener = Listener();
  Pair pair{Sock(p::SocketKind::kStream), Sock()};
  EXPECT_EQ(p::SocketConnect(pair.client.Get(), LocalName(listener), kNever), 0);
  p::SocketAddress from{};
  int error = 0;
  pair.served = Sock(p::SocketAccept(listener.Get(), &from, kNever, &error));
  EXPECT_NE(pair.served.Get(), p::kNoSocket) << "error " << error;
  EXPECT_EQ(from.port, LocalName(pair.client).port);
  return pair;
}

// Runs a body on a thread of the layer under test, so that a body that hangs fails the test
// instead of hanging it.
class Worker {
 public:
  explicit Worker(std::function<void()> body) : body_(std::move(body)) {
    thread_ = p::ThreadStart(Run, this);
    EXPECT_NE(thread_, nullptr);
  }
  ~Worker() {
    // Only after a failure: the body may still use what the test is about to release.
    if (thread_ && !p::ThreadWait(thread_, 30000)) p::ThreadAbandon(thread_);
  }
  bool Done() const { return done_.load(); }
  // Waits up to ms, scaled as every bound of the tests (a call that has not returned within
  // kQuickMs hangs).
  bool Wait(int ms) {
    if (thread_ && p::ThreadWait(thread_, static_cast<unsigned>(ovtest::Ms(ms).count())))
      thread_ = nullptr;
    return thread_ == nullptr;
  }

 private:
  static void Run(void* self) {
    auto* worker = static_cast<Worker*>(self);
    worker->body_();
    worker->done_.store(true);
  }
  std::function<void()> body_;
  std::atomic<bool> done_{false};
  p::ThreadHandle thread_ = nullptr;
};

class NetPlatform : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(p::NetStartup(), 0); }
};

// A call blocked on a socket, the sockets it needs, and the socket to wake.
struct Blocked {
  std::vector<Sock> sockets;
  p::NativeSocket target = p::kNoSocket;
  p::NativeSocket peer = p::kNoSocket;  // the other end of a connection, told of the wake
  std::function<int(const std::atomic<bool>&)> call;  // returns the call's error, 0 if none
};

struct WakeCase {
  const char* name;
  Blocked (*make)();
};

void PrintTo(const WakeCase& c, std::ostream* os) { *os << c.name; }

Blocked BlockedReceive() {
  Pair pair = Connected();
  Blocked blocked;
  blocked.target = pair.client.Get();
  blocked.peer = pair.served.Get();
  blocked.call = [s = blocked.target](const std::atomic<bool>& cancelled) {
    char buffer[64];
    int error = 0;
    return p::SocketReceive(s, buffer, sizeof buffer, cancelled, &error) < 0 ? error : 0;
  };
  blocked.sockets.push_back(std::move(pair.client));
  blocked.sockets.push_back(std::move(pair.served));
  return blocked;
}

Blocked BlockedReceiveFrom() {
  Blocked blocked;
  blocked.sockets.push_back(BoundDatagram());
  blocked.target = blocked.sockets[0].Get();
  blocked.call = [s = blocked.target](const std::atomic<bool>& cancelled) {
    char buffer[64];
    p::SocketAddress from{};
    int error = 0;
    return p::SocketReceiveFrom(s, buffer, sizeof buffer, &from, cancelled, &error) < 0 ? error : 0;
  };
  return blocked;
}

Blocked BlockedAccept() {
  Blocked blocked;
  blocked.sockets.push_back(Listener());
  blocked.target = blocked.sockets[0].Get();
  blocked.call = [s = blocked.target](const std::atomic<bool>& cancelled) {
    p::SocketAddress from{};
    int error = 0;
    p::NativeSocket accepted = p::SocketAccept(s, &from, cancelled, &error);
    if (accepted == p::kNoSocket) return error;
    p::SocketClose(accepted);
    return 0;
  };
  return blocked;
}

// A listener with a backlog of 0 holds one connection nobody accepts and ignores the next
// one's SYN, so a second loopback connect never completes.
Blocked BlockedConnect() {
  Blocked blocked;
  blocked.sockets.push_back(Listener(0));
  p::SocketAddress to = LocalName(blocked.sockets[0]);
  blocked.sockets.emplace_back(p::SocketKind::kStream);
  EXPECT_EQ(p::SocketConnect(blocked.sockets[1].Get(), to, kNever), 0);
  // The filler's last ACK must be queued before the next SYN arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  blocked.sockets.emplace_back(p::SocketKind::kStream);
  blocked.target = blocked.sockets[2].Get();
  blocked.call = [s = blocked.target, to](const std::atomic<bool>& cancelled) {
    return p::SocketConnect(s, to, cancelled);
  };
  return blocked;
}

class SocketWakeEnds : public NetPlatform, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(SocketWakeEnds, ABlockedCallWithoutClosingTheSocket) {
  Blocked blocked = GetParam().make();
  ASSERT_NE(blocked.target, p::kNoSocket);
  std::atomic<bool> cancelled{false};
  int error = -1;
  Worker worker([&] { error = blocked.call(cancelled); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(worker.Done()) << "the call did not block";
  cancelled.store(true);
  p::SocketWake(blocked.target);
  ASSERT_TRUE(worker.Wait(ovtest::kQuickMs)) << "the call did not return after SocketWake";
  EXPECT_EQ(error, kErrInterrupted);
  // The handle is still ours: a call that starts now returns at once, with the same error.
  error = blocked.call(cancelled);
  EXPECT_EQ(error, kErrInterrupted);

  if (blocked.peer == p::kNoSocket) return;
  // The peer sees the connection end at once, not only when the handle is finally closed.
  std::atomic<bool> peer_cancelled{false};
  int peer_result = -2;
  Worker peer([&] {
    char byte;
    int peer_error = 0;
    peer_result = p::SocketReceive(blocked.peer, &byte, 1, peer_cancelled, &peer_error);
  });
  if (!peer.Wait(ovtest::kQuickMs)) {
    peer_cancelled.store(true);
    p::SocketWake(blocked.peer);
    ADD_FAILURE() << "the peer was not told";
  }
  ASSERT_TRUE(peer.Wait(ovtest::kQuickMs));
  EXPECT_EQ(peer_result, 0);
}

INSTANTIATE_TEST_SUITE_P(Calls, SocketWakeEnds,
                         ::testing::Values(WakeCase{"Receive", BlockedReceive},
                                           WakeCase{"ReceiveFrom", BlockedReceiveFrom},
                                           WakeCase{"Accept", BlockedAccept},
                                           WakeCase{"ConnectThatNeverCompletes", BlockedConnect}),
                         [](const auto& info) { return std::string(info.param.name); });

// Datagrams of these sizes into a 64-byte buffer: those that fit arrive whole, longer ones fail
// with 10040 and are dropped, and the next datagram arrives as sent.
class DatagramSize : public NetPlatform, public ::testing::WithParamInterface<int> {};

TEST_P(DatagramSize, ArrivesWholeOrFailsWithoutCuttingTheNextOne) {
  constexpr int kBuffer = 64;
  const int size = GetParam();
  Sock receiver = BoundDatagram();
  Sock sender = BoundDatagram();
  p::SocketAddress to = LocalName(receiver);
  std::vector<unsigned char> datagram(size);
  for (int i = 0; i < size; ++i) datagram[i] = static_cast<unsigned char>(i * 7 + 1);
  int error = 0;
  ASSERT_EQ(p::SocketSendTo(sender.Get(), datagram.data(), size, to, &error), size) << error;
  ASSERT_EQ(p::SocketSendTo(sender.Get(), "next", 4, to, &error), 4) << error;

  unsigned char buffer[kBuffer + 16];
  std::memset(buffer, 0xEE, sizeof buffer);
  p::SocketAddress from{};
  int n = p::SocketReceiveFrom(receiver.Get(), buffer, kBuffer, &from, kNever, &error);
  if (size <= kBuffer) {
    ASSERT_EQ(n, size);
    EXPECT_TRUE(size == 0 || std::memcmp(buffer, datagram.data(), size) == 0);
    EXPECT_EQ(from.port, LocalName(sender).port);
    EXPECT_EQ(from.address, p::HostToNet32(0x7F000001));
  } else {
    EXPECT_EQ(n, -1);
    EXPECT_EQ(error, kErrMessageSize);
  }
  EXPECT_EQ(buffer[kBuffer], 0xEE) << "wrote past the length given";

  n = p::SocketReceiveFrom(receiver.Get(), buffer, kBuffer, &from, kNever, &error);
  ASSERT_EQ(n, 4) << "error " << error;
  EXPECT_EQ(std::memcmp(buffer, "next", 4), 0);
  EXPECT_EQ(from.port, LocalName(sender).port);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DatagramSize, ::testing::Values(0, 1, 63, 64, 65, 4000),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Bytes" + std::to_string(info.param);
                         });

TEST_F(NetPlatform, ConnectToAPortNobodyListensOnIsRefused) {
  Sock bound(p::SocketKind::kStream);  // holds the port so no one else can listen on it
  ASSERT_EQ(p::SocketBind(bound.Get(), Loopback()), 0);
  Sock client(p::SocketKind::kStream);
  EXPECT_EQ(p::SocketConnect(client.Get(), LocalName(bound), kNever), kErrConnRefused);
}

// A connect that stayed non-blocking would make one large send return short.
TEST_F(NetPlatform, ConnectLeavesTheSocketBlocking) {
  Pair pair = Connected();
  const int size = 32 << 20;  // more than the loopback buffers of both ends hold
  std::vector<char> data(size, 'x');
  std::atomic<bool> cancelled{false};
  int received = 0;
  Worker reader([&] {
    std::vector<char> buffer(1 << 16);
    int error = 0;
    while (received < size) {
      int n = p::SocketReceive(pair.served.Get(), buffer.data(), static_cast<int>(buffer.size()),
                               cancelled, &error);
      if (n <= 0) break;
      received += n;
    }
  });
  int error = 0;
  EXPECT_EQ(p::SocketSend(pair.client.Get(), data.data(), size, &error), size) << error;
  if (!reader.Wait(ovtest::kEventMs)) {
    cancelled.store(true);
    p::SocketWake(pair.served.Get());
    ASSERT_TRUE(reader.Wait(ovtest::kQuickMs));
  }
  EXPECT_EQ(received, size);
}

// A send into a connection the peer has reset fails with an error instead of raising SIGPIPE,
// which would end the process.
TEST_F(NetPlatform, SendToAClosedPeerFailsWithoutSignal) {
  Pair pair = Connected();
  pair.served.Reset();
  int n = 0;
  int error = 0;
  for (int attempt = 0; attempt < 200 && n >= 0; ++attempt) {
    n = p::SocketSend(pair.client.Get(), "data", 4, &error);
    if (n >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(n, -1) << "every send succeeded";
  EXPECT_TRUE(error == 10053 || error == 10054 || error == 10058) << error;
}

// After a graceful close the peer reads everything that was sent, then an orderly end: the
// linger settings must not turn the close into a reset that discards data.
TEST_F(NetPlatform, CloseWithoutLingerStillDeliversEverything) {
  Pair pair = Connected();
  ASSERT_EQ(p::SocketSetNoLinger(pair.client.Get()), 0);
  const int size = 48 << 10;
  std::vector<char> data(size, 'y');
  int error = 0;
  ASSERT_EQ(p::SocketSend(pair.client.Get(), data.data(), size, &error), size) << error;
  pair.client.Reset();
  int received = 0;
  int n = 0;
  char buffer[4096];
  for (int calls = 0; calls < 10000; ++calls) {
    n = p::SocketReceive(pair.served.Get(), buffer, sizeof buffer, kNever, &error);
    if (n <= 0) break;
    received += n;
  }
  EXPECT_EQ(n, 0) << "error " << error;
  EXPECT_EQ(received, size);
}

TEST_F(NetPlatform, ListenerBindsItsPortAgainAtOnceButNeverTakesOneInUse) {
  Sock listener = Listener();
  p::SocketAddress address = LocalName(listener);
  {
    // Our side closes first, so the port keeps a connection in TIME_WAIT.
    Pair pair{Sock(p::SocketKind::kStream), Sock()};
    ASSERT_EQ(p::SocketConnect(pair.client.Get(), address, kNever), 0);
    p::SocketAddress from{};
    int error = 0;
    pair.served = Sock(p::SocketAccept(listener.Get(), &from, kNever, &error));
    ASSERT_NE(pair.served.Get(), p::kNoSocket) << error;
    pair.served.Reset();
    char byte;
    EXPECT_EQ(p::SocketReceive(pair.client.Get(), &byte, 1, kNever, &error), 0);
  }

  Sock thief(p::SocketKind::kStream);
  ASSERT_EQ(p::SocketPrepareListener(thief.Get()), 0);
  EXPECT_EQ(p::SocketBind(thief.Get(), address), kErrAddressInUse);

  listener.Reset();
  Sock again(p::SocketKind::kStream);
  ASSERT_EQ(p::SocketPrepareListener(again.Get()), 0);
  EXPECT_EQ(p::SocketBind(again.Get(), address), 0);
  EXPECT_EQ(p::SocketListen(again.Get(), 4), 0);
}

TEST_F(NetPlatform, PeerNameIsTheOtherEnd) {
  Pair pair = Connected();
  p::SocketAddress peer{};
  ASSERT_EQ(p::SocketPeerName(pair.served.Get(), &peer), 0);
  p::SocketAddress client = LocalName(pair.client);
  EXPECT_EQ(peer.family, p::kFamilyIPv4);
  EXPECT_EQ(peer.port, client.port);
  EXPECT_EQ(peer.address, p::HostToNet32(0x7F000001));

  Sock unconnected(p::SocketKind::kStream);
  EXPECT_EQ(p::SocketPeerName(unconnected.Get(), &peer), 10057);  // WSAENOTCONN
}

TEST_F(NetPlatform, ResolvesNumericText) {
  std::uint32_t address = 0;
  ASSERT_EQ(p::ResolveIPv4("127.0.0.1", &address), 0);
  EXPECT_EQ(address, p::HostToNet32(0x7F000001));
}

TEST_F(NetPlatform, ResolvesLocalhost) {
  if (!ovtest::HostsFileNames("localhost"))
    GTEST_SKIP() << "localhost is not answered by the hosts file first: the lookup could "
                    "leave the machine";
  std::uint32_t address = 0;
  ASSERT_EQ(p::ResolveIPv4("localhost", &address), 0);
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&address)[0], 127);
}

// The guard of the name lookups above: only a resolver that asks the hosts file first, and a
// hosts file that maps the name to the address, let a test resolve a name.
TEST(HostsFileGuard, ResolverMustAskTheHostsFileFirst) {
  struct Case {
    const char* name;
    const char* nsswitch;  // nullptr: no file
    bool first;
  } cases[] = {
      {"FilesThenDns", "passwd: files\nhosts:          files dns\n", true},
      {"FilesOnly", "hosts: files", true},
      {"ActionAfterFiles", "hosts: files [NOTFOUND=return] dns\n", true},
      {"NoSpaceAfterColon", "hosts:files dns\n", true},
      {"TrailingComment", "hosts: files dns # the hosts file first\n", true},
      {"DnsFirst", "hosts: dns files\n", false},
      {"AnotherServiceFirst", "hosts: resolve [!UNAVAIL=return] files dns\n", false},
      {"OnlyACommentSaysFiles", "#hosts: files dns\nhosts: dns files\n", false},
      {"NoSources", "hosts:\n", false},
      {"NoHostsLine", "passwd: files\ngroup: files\n", false},
      {"EmptyFile", "", false},
      {"NoFile", nullptr, false},
  };
  ovtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(std::string(c.name) + ".conf");
    if (c.nsswitch) ovtest::WriteFile(path, c.nsswitch);
    EXPECT_EQ(ovtest::HostsFileAskedFirst(path.c_str()), c.first);
  }
}

TEST(HostsFileGuard, HostsFileMustMapTheNameToTheAddress) {
  struct Case {
    const char* name;
    const char* hosts;  // nullptr: no file
    bool maps;          // "localhost" to 127.0.0.1
  } cases[] = {
      {"Canonical", "127.0.0.1 localhost\n", true},
      {"Alias", "127.0.0.1\tbox  LocalHost # loopback\n", true},
      {"AmongOthers", "10.0.0.2 gateway\n127.0.0.1 localhost\n::1 localhost\n", true},
      {"OtherAddress", "127.0.1.1 localhost\n", false},
      {"IPv6Only", "::1 localhost ip6-localhost\n", false},
      {"CommentedOut", "# 127.0.0.1 localhost\n", false},
      {"LongerName", "127.0.0.1 localhost.localdomain\n", false},
      {"NameAsAddress", "localhost 127.0.0.1\n", false},
      {"NoFile", nullptr, false},
  };
  ovtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(std::string(c.name) + ".hosts");
    if (c.hosts) ovtest::WriteFile(path, c.hosts);
    EXPECT_EQ(ovtest::HostsFileMaps(path.c_str(), "localhost", "127.0.0.1"), c.maps);
  }
}

TEST(NetPlatformParse, ReadsDottedTextAsInetAddrDoes) {
  struct Case {
    const char* text;
    std::uint32_t host_order;
  } cases[] = {
      {"127.0.0.1", 0x7F000001}, {"10.1.2.3", 0x0A010203},        {"1.2.3", 0x01020003},
      {"0x7f.1", 0x7F000001},    {"255.255.255.255", 0xFFFFFFFF}, {"256.1.1.1", 0xFFFFFFFF},
      {"localhost", 0xFFFFFFFF}, {"1.2.3.4.5", 0xFFFFFFFF},
  };
  for (const Case& c : cases)
    EXPECT_EQ(p::ParseIPv4(c.text), p::HostToNet32(c.host_order)) << c.text;
  const std::uint16_t port = p::HostToNet16(0x1234);
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&port)[0], 0x12);
}

struct Counter {
  p::Lock lock;
  long value = 0;
};

void AddMany(void* counter) {
  auto* c = static_cast<Counter*>(counter);
  for (int i = 0; i < 20000; ++i) {
    p::LockGuard guard(c->lock);
    long seen = c->value;
    c->value = seen + 1;
  }
}

TEST(ThreadPlatform, LockKeepsIncrementsFromFourThreadsApart) {
  Counter counter;
  p::ThreadHandle threads[4];
  for (auto& t : threads) ASSERT_NE(t = p::ThreadStart(AddMany, &counter), nullptr);
  for (auto& t : threads)
    ASSERT_TRUE(p::ThreadWait(t, static_cast<unsigned>(ovtest::Ms(ovtest::kEventMs).count())));
  EXPECT_EQ(counter.value, 4 * 20000);
}

struct Gate {
  std::atomic<bool> open{false};
  std::atomic<bool> finished{false};
  std::atomic<std::uintptr_t> id{0};
  std::atomic<p::ThreadHandle> self{nullptr};
  std::atomic<int> self_wait{-1};
};

// Waits for the gate, bounded so that a broken test cannot leave it running for ever.
void WaitAtGate(void* gate) {
  auto* g = static_cast<Gate*>(gate);
  g->id.store(p::ThreadCurrentId());
  for (int i = 0; i < 1000 && !g->open.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (p::ThreadHandle self = g->self.load()) g->self_wait.store(p::ThreadWait(self, 10) ? 1 : 0);
  g->finished.store(true);
}

TEST(ThreadPlatform, WaitTimesOutWhileTheThreadRunsAndSucceedsOnceItEnds) {
  Gate gate;
  p::ThreadHandle thread = p::ThreadStart(WaitAtGate, &gate);
  ASSERT_NE(thread, nullptr);
  p::ThreadRaisePriority(thread);
  for (int wait = 0; wait < 2; ++wait) EXPECT_FALSE(p::ThreadWait(thread, 20));
  EXPECT_FALSE(gate.finished.load());
  gate.self.store(thread);
  gate.open.store(true);
  ASSERT_TRUE(p::ThreadWait(thread, static_cast<unsigned>(ovtest::Ms(ovtest::kEventMs).count())));
  EXPECT_TRUE(gate.finished.load());
  EXPECT_EQ(gate.self_wait.load(), 0) << "a thread waiting for itself must time out";
  EXPECT_NE(gate.id.load(), 0u);
  EXPECT_NE(gate.id.load(), p::ThreadCurrentId());
  EXPECT_NE(p::ThreadCurrentId(), 0u);
}

TEST(ThreadPlatform, AbandonedThreadRunsOn) {
  static Gate gate;  // outlives the test: the thread may still be ending afterwards
  p::ThreadHandle thread = p::ThreadStart(WaitAtGate, &gate);
  ASSERT_NE(thread, nullptr);
  p::ThreadAbandon(thread);
  gate.open.store(true);
  for (int i = 0; i < 1000 && !gate.finished.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(gate.finished.load());
}

}  // namespace

namespace {

// A receive that does not wait: what is there, would-block (10035) at once when nothing is,
// then an orderly end, and the cancel; the socket stays blocking for the waiting receive.
TEST_F(NetPlatform, ReceiveNowTakesOnlyWhatIsThere) {
  Pair pair = Connected();
  char buffer[64];
  int error = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(p::SocketReceiveNow(pair.served.Get(), buffer, sizeof buffer, kNever, &error), -1);
  EXPECT_EQ(error, Orvanta::OvComm::kErrWouldBlock);
  EXPECT_LT(std::chrono::steady_clock::now() - start, ovtest::Ms(ovtest::kQuickMs));

  ASSERT_EQ(p::SocketSend(pair.client.Get(), "abcdef", 6, &error), 6) << error;
  // Loopback hands the bytes over within moments; the first look may still come too early.
  int n = -1;
  for (int look = 0; look < 2000 && n < 0; ++look) {
    n = p::SocketReceiveNow(pair.served.Get(), buffer, 4, kNever, &error);
    if (n < 0) {
      ASSERT_EQ(error, Orvanta::OvComm::kErrWouldBlock);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ASSERT_EQ(n, 4);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_EQ(p::SocketReceiveNow(pair.served.Get(), buffer, sizeof buffer, kNever, &error), 2);
  EXPECT_EQ(std::string(buffer, 2), "ef");
  EXPECT_EQ(p::SocketReceiveNow(pair.served.Get(), buffer, sizeof buffer, kNever, &error), -1);
  EXPECT_EQ(error, Orvanta::OvComm::kErrWouldBlock);

  // Still blocking: a waiting receive gets a later send whole.
  Worker sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    int e = 0;
    p::SocketSend(pair.client.Get(), "g", 1, &e);
  });
  EXPECT_EQ(p::SocketReceive(pair.served.Get(), buffer, sizeof buffer, kNever, &error), 1);
  ASSERT_TRUE(sender.Wait(ovtest::kQuickMs));

  std::atomic<bool> cancelled{true};
  EXPECT_EQ(p::SocketReceiveNow(pair.served.Get(), buffer, sizeof buffer, cancelled, &error), -1);
  EXPECT_EQ(error, kErrInterrupted);

  pair.client.Reset();
  n = -1;
  for (int look = 0; look < 2000 && n < 0; ++look) {
    n = p::SocketReceiveNow(pair.served.Get(), buffer, sizeof buffer, kNever, &error);
    if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(n, 0) << "error " << error;
}

}  // namespace
