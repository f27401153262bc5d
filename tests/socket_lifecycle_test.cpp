// MySocket's life: construction, Create and Disconnect with their error numbers, set-ups made
// again while an old worker ends, and destruction while workers are blocked.
#include <gtest/gtest.h>
#include <ovcomm/MySocket.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#include "support/names.h"
#include "support/socket_peer.h"
#include "support/socket_probe.h"

namespace {

using namespace ovtest;

// A copy would share the socket, the workers and the queued packets.
static_assert(!std::is_copy_constructible<MySocket>::value, "MySocket must not be copyable");
static_assert(!std::is_copy_assignable<MySocket>::value, "MySocket must not be assignable");

using Clock = std::chrono::steady_clock;

long long ElapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// A bound TCP port nobody listens on: connecting to it is refused.
struct RefusingPort {
  Plain holder = Plain::Tcp();
  std::uint16_t port = 0;
  RefusingPort() {
    if (holder.Bind("127.0.0.1", 0)) port = holder.LocalPort();
  }
};

// A listener whose only backlog slot a filler connection holds, so that a further loopback
// connect stays unanswered.
struct StuckListener {
  Plain listener = Plain::Tcp();
  Plain filler = Plain::Tcp();
  std::uint16_t port = 0;
  StuckListener() {
    if (listener.Bind("127.0.0.1", 0) && listener.Listen(0) && filler.Connect(listener.LocalPort()))
      port = listener.LocalPort();
  }
};

TEST(SocketLifecycle, NewObjectHasNoSocketAndReadersFindNothing) {
  Script script;
  Probe sock(script);
  EXPECT_EQ(sock.GetSocketState(), kStateClosed);
  EXPECT_EQ(sock.GetSocketType(), kSocketTcp);
  EXPECT_EQ(sock.GetType(), kPortSocket);
  EXPECT_EQ(sock.GetLastError(), 0);
  EXPECT_FALSE(sock.IsOpen());
  EXPECT_EQ(sock.GetDataSize(), 0);
  EXPECT_EQ(sock.GetNumPackets(), 0);
  EXPECT_EQ(sock.GetPacketSize(), 0);
  unsigned char buffer[4];
  EXPECT_EQ(sock.Read(buffer, sizeof buffer), 0);
  EXPECT_EQ(sock.ReadData(buffer, sizeof buffer), 0u);
  std::string line = "stale";
  EXPECT_FALSE(sock.ReadString(line));
  EXPECT_EQ(line, "");
  unsigned char* data = buffer;
  int length = 77;
  EXPECT_FALSE(sock.GetPacket(data, &length));
  EXPECT_EQ(data, buffer);
  EXPECT_EQ(length, 77);
}

// A number as a test name may hold it.
std::string NameOf(int v) {
  if (v == INT_MIN) return "Min";
  return v < 0 ? "Minus" + std::to_string(-v) : std::to_string(v);
}

struct BadCreate {
  int type;
  int size;
};

void PrintTo(const BadCreate& c, std::ostream* os) {
  *os << "type " << c.type << ", size " << c.size;
}

class SocketCreateRefused : public ::testing::TestWithParam<BadCreate> {};

TEST_P(SocketCreateRefused, FailsWith10022AndMakesNoSocket) {
  Script script;
  Probe sock(script);
  EXPECT_FALSE(sock.Create(GetParam().type, GetParam().size));
  EXPECT_EQ(sock.GetLastError(), 10022);
  EXPECT_EQ(sock.GetSocketState(), kStateClosed);
  // No socket was left behind (that would give 10013), and the failure's number stays.
  EXPECT_TRUE(sock.Create(kSocketTcp, 0));
  EXPECT_EQ(sock.GetSocketState(), kStateCreated);
  EXPECT_EQ(sock.GetLastError(), 10022);
}

INSTANTIATE_TEST_SUITE_P(Cases, SocketCreateRefused,
                         ::testing::Values(BadCreate{3, 0}, BadCreate{0, 0}, BadCreate{-1, 0},
                                           BadCreate{kSocketTcp, -1}, BadCreate{kSocketUdp, -5},
                                           BadCreate{kSocketTcp, INT_MIN}),
                         [](const ::testing::TestParamInfo<BadCreate>& info) {
                           return "Type" + NameOf(info.param.type) + "Size" +
                                  NameOf(info.param.size);
                         });

TEST(SocketLifecycle, SecondCreateFailsWith10013AndKeepsTheFirstSocket) {
  Script script;
  Probe sock(script);
  ASSERT_TRUE(sock.Create(kSocketUdp, 0));
  EXPECT_FALSE(sock.Create(kSocketTcp, 0));
  EXPECT_EQ(sock.GetLastError(), 10013);
  EXPECT_EQ(sock.GetSocketType(), kSocketUdp);
  EXPECT_EQ(sock.GetSocketState(), kStateCreated);
  // The first (datagram) socket still serves.
  unsigned port = AcceptOnFreePort(sock, true);
  ASSERT_NE(port, 0u);
  Plain peer = PlainUdp();
  ASSERT_EQ(peer.SendTo("still here", static_cast<std::uint16_t>(port)), 10);
  EXPECT_EQ(ReadUntil(sock, 10), "still here");
}

TEST(SocketLifecycle, DisconnectWithoutSocketChangesNothing) {
  Script script;
  Probe sock(script);
  EXPECT_FALSE(sock.Create(3, 0));
  sock.Disconnect();
  EXPECT_EQ(sock.GetLastError(), 10022);
  EXPECT_EQ(sock.GetSocketState(), kStateClosed);
  EXPECT_EQ(sock.GetSocketType(), kSocketTcp);
}

TEST(SocketLifecycle, DisconnectOfCreatedSocketClearsStateAndError) {
  Script script;
  Probe sock(script);
  ASSERT_TRUE(sock.Create(kSocketTcp, 0));
  EXPECT_FALSE(sock.Connect("127.0.0.1", 65536));
  EXPECT_EQ(sock.GetLastError(), 10022);
  sock.Disconnect();
  EXPECT_EQ(sock.GetSocketState(), kStateClosed);
  EXPECT_EQ(sock.GetLastError(), 0);
  EXPECT_FALSE(sock.IsOpen());
  // The socket is gone: Create makes a new one instead of failing with 10013.
  EXPECT_TRUE(sock.Create(kSocketUdp, 0));
  EXPECT_EQ(sock.GetSocketType(), kSocketUdp);
}

TEST(SocketLifecycle, ConnectAndAcceptWithoutSocketFailWith10038) {
  Script script;
  Probe sock(script);
  EXPECT_FALSE(sock.Connect("127.0.0.1", 80));
  EXPECT_EQ(sock.GetLastError(), 10038);
  EXPECT_FALSE(sock.Accept(0, 1));
  EXPECT_EQ(sock.GetLastError(), 10038);
  EXPECT_EQ(sock.GetSocketState(), kStateClosed);
  EXPECT_EQ(script.Count(Hook::kConnect), 0);
}

class SocketPortCheck : public ::testing::TestWithParam<int> {};

TEST_P(SocketPortCheck, PortAbove65535FailsWith10022AndStartsNothing) {
  Script script;
  Probe sock(script);
  ASSERT_TRUE(sock.Create(GetParam(), 0));
  EXPECT_FALSE(sock.Connect("127.0.0.1", 65536));
  EXPECT_EQ(sock.GetLastError(), 10022);
  EXPECT_FALSE(sock.Accept(65536, 1));
  EXPECT_EQ(sock.GetLastError(), 10022);
  EXPECT_FALSE(sock.Accept(0xFFFFFFFFu, 1));
  EXPECT_EQ(sock.GetLastError(), 10022);
  EXPECT_EQ(sock.GetSocketState(), kStateCreated);
  std::this_thread::sleep_for(Ms(200));
  EXPECT_EQ(script.Calls().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(StreamAndDatagram, SocketPortCheck,
                         ::testing::Values(kSocketTcp, kSocketUdp),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == kSocketTcp ? "Stream" : "Datagram";
                         });

TEST(SocketLifecycle, SendBeforeConnectFailsWith10057) {
  Script script;
  Probe sock(script);
  const unsigned char byte = 'x';
  EXPECT_EQ(sock.Send(&byte, 1), -1);
  EXPECT_EQ(sock.GetLastError(), 10057);
  for (int type : {kSocketTcp, kSocketUdp}) {
    sock.Disconnect();
    ASSERT_TRUE(sock.Create(type, 0));
    EXPECT_EQ(sock.Send(&byte, 1), -1) << "type " << type;
    EXPECT_EQ(sock.GetLastError(), 10057);
    EXPECT_EQ(sock.SendLine("x"), -1);
    EXPECT_EQ(sock.WriteData(&byte, 1), 0xFFFFFFFFu);
  }
}

// --- Buffer sizes ---------------------------------------------------------------------------

struct BufferCase {
  int type;
  int createSize;
  int laterSize;  // passed to SetBufferSize before the worker starts, 0 for none
  int expected;
};

void PrintTo(const BufferCase& c, std::ostream* os) {
  *os << "type " << c.type << ", created with " << c.createSize << ", then " << c.laterSize
      << ": chunks of " << c.expected;
}

class SocketBufferSize : public ::testing::TestWithParam<BufferCase> {};

// The receive buffer size bounds every chunk: a datagram of exactly that size arrives whole, one
// byte more is too long; a stream never delivers more than that per chunk.
TEST_P(SocketBufferSize, BoundsEveryReceivedChunk) {
  const BufferCase c = GetParam();
  Script script;
  Probe sock(script);
  ASSERT_TRUE(sock.Create(c.type, c.createSize));
  sock.SetBufferSize(0);
  sock.SetBufferSize(-5);
  if (c.laterSize != 0) sock.SetBufferSize(c.laterSize);
  if (c.type == kSocketUdp) {
    unsigned port = AcceptOnFreePort(sock, true);
    ASSERT_NE(port, 0u);
    Plain peer = PlainUdp();
    const std::string full(static_cast<std::size_t>(c.expected), 'f');
    ASSERT_EQ(peer.SendTo(full, static_cast<std::uint16_t>(port)), c.expected);
    ASSERT_TRUE(script.WaitFor(Hook::kReceiveData));
    EXPECT_EQ(script.Calls(Hook::kReceiveData)[0].value, c.expected);
    ASSERT_EQ(peer.SendTo(full + "g", static_cast<std::uint16_t>(port)), c.expected + 1);
    ASSERT_TRUE(script.WaitFor(Hook::kClose));
    EXPECT_EQ(sock.GetLastError(), 10040);
    EXPECT_EQ(sock.GetDataSize(), c.expected);
  } else {
    Plain peer;
    Plain served;
    ASSERT_TRUE(MakeTcpPair(&peer, &served));
    sock.AcceptServiceSocket(served.Release());
    std::string bulk(65536, '\0');
    for (std::size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<char>(i * 7 + 3);
    ASSERT_TRUE(peer.SendAll(bulk));
    ASSERT_TRUE(Eventually([&] { return sock.GetDataSize() == 65536; }));
    int largest = 0;
    for (const Call& call : script.Calls(Hook::kReceiveData))
      largest = std::max(largest, call.value);
    EXPECT_EQ(largest, c.expected);
    EXPECT_EQ(ReadAll(sock), bulk);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SocketBufferSize,
    ::testing::Values(BufferCase{kSocketTcp, 0, 0, 1024}, BufferCase{kSocketTcp, 100, 0, 100},
                      BufferCase{kSocketTcp, 0, 3000, 3000}, BufferCase{kSocketUdp, 0, 0, 2048},
                      BufferCase{kSocketUdp, 500, 0, 500}, BufferCase{kSocketUdp, 0, 700, 700}),
    [](const ::testing::TestParamInfo<BufferCase>& info) {
      const BufferCase& c = info.param;
      return std::string(c.type == kSocketTcp ? "Stream" : "Datagram") + "Created" +
             NameOf(c.createSize) + "Set" + NameOf(c.laterSize);
    });

// --- Queued packets at Create, Disconnect and destruction ----------------------------------

TEST(SocketLifecycle, DisconnectKeepsQueuedDataAndCreateReleasesIt) {
  Script script;
  auto* sock = new Probe(script, Teardown::kLeaveToMySocket);
  ASSERT_TRUE(sock->Create(kSocketUdp, 0));
  unsigned port = AcceptOnFreePort(*sock, true);
  ASSERT_NE(port, 0u);
  Plain peer = PlainUdp();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(peer.SendTo("12345", static_cast<std::uint16_t>(port)), 5);
  ASSERT_TRUE(Eventually([&] { return sock->GetNumPackets() == 5; }));
  // A partly read head still counts as queued and must be released too.
  unsigned char two[2];
  ASSERT_EQ(sock->Read(two, 2), 2);

  sock->Disconnect();
  ASSERT_TRUE(script.WaitFor(Hook::kClose));
  EXPECT_EQ(sock->GetDataSize(), 23);
  EXPECT_EQ(sock->GetNumPackets(), 5);

  ASSERT_TRUE(sock->Create(kSocketUdp, 0));
  EXPECT_EQ(sock->GetDataSize(), 0);
  EXPECT_EQ(sock->GetNumPackets(), 0);
  EXPECT_EQ(sock->GetPacketSize(), 0);

  // Destruction with packets still queued releases their arrays (the leak check sees to it).
  port = AcceptOnFreePort(*sock, true);
  ASSERT_NE(port, 0u);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(peer.SendTo("abc", static_cast<std::uint16_t>(port)), 3);
  ASSERT_TRUE(Eventually([&] { return sock->GetNumPackets() == 3; }));
  ASSERT_EQ(sock->Read(two, 1), 1);
  sock->Disconnect();
  ASSERT_TRUE(script.WaitFor(Hook::kClose, 2));
  delete sock;
}

// --- Workers ending: Disconnect and destruction during blocked calls ----------------------

enum class Receiver { kServedStream, kDatagramServer, kDatagramClient };

const char* NameOf(Receiver r) {
  return r == Receiver::kServedStream     ? "ServedStream"
         : r == Receiver::kDatagramServer ? "DatagramServer"
                                          : "DatagramClient";
}

void PrintTo(Receiver r, std::ostream* os) { *os << NameOf(r); }

// Makes sock receive from peer and waits until one chunk has come through, so that the read
// thread is back in its receive loop. Only a stream peer can see the socket end. A datagram
// socket's port goes to *port when asked for.
void StartReceiving(Receiver kind, Probe& sock, Script& script, Plain* peer,
                    std::uint16_t* sockPort = nullptr) {
  if (kind == Receiver::kServedStream) {
    ASSERT_TRUE(Serve(sock, peer));
    ASSERT_TRUE(peer->SendAll("x"));
  } else if (kind == Receiver::kDatagramServer) {
    ASSERT_TRUE(sock.Create(kSocketUdp, 0));
    const unsigned port = AcceptOnFreePort(sock, true);
    ASSERT_NE(port, 0u);
    *peer = PlainUdp();
    ASSERT_EQ(peer->SendTo("x", static_cast<std::uint16_t>(port)), 1);
    if (sockPort) *sockPort = static_cast<std::uint16_t>(port);
  } else {
    *peer = PlainUdp();
    ASSERT_TRUE(sock.Create(kSocketUdp, 0));
    ASSERT_TRUE(sock.Connect("127.0.0.1", peer->LocalPort()));
    ASSERT_EQ(sock.Send(std::string("hi")), 2);
    char buffer[8];
    std::uint16_t port = 0;
    ASSERT_EQ(peer->RecvFrom(buffer, sizeof buffer, kEventMs, &port), 2);
    ASSERT_EQ(peer->SendTo("x", port), 1);
    if (sockPort) *sockPort = port;
  }
  ASSERT_TRUE(script.WaitFor(Hook::kReceived));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // back inside its receive
}

class SocketBlockedReceive : public ::testing::TestWithParam<Receiver> {};

TEST_P(SocketBlockedReceive, DisconnectEndsTheReadThreadWithOnClose0) {
  Script script;
  Probe sock(script);
  Plain peer;
  StartReceiving(GetParam(), sock, script, &peer);
  if (HasFatalFailure()) return;

  const auto start = Clock::now();
  sock.Disconnect();
  EXPECT_EQ(sock.GetSocketState(), kStateClosed);
  ASSERT_TRUE(script.WaitFor(Hook::kClose, 1, kQuickMs)) << "read thread did not end";
  EXPECT_LT(ElapsedMs(start), Ms(kQuickMs).count());
  const Call close = script.Calls(Hook::kClose)[0];
  EXPECT_EQ(close.value, kCloseEnded);
  EXPECT_EQ(close.thread, script.Calls(Hook::kReceived)[0].thread);
  EXPECT_NE(close.thread, std::this_thread::get_id());
  EXPECT_EQ(sock.GetSocketState(), kStateClosed);
  if (GetParam() == Receiver::kServedStream) {
    char byte;
    EXPECT_LE(peer.Recv(&byte, 1, kEventMs), 0) << "the connection was not closed";
  }
}

TEST_P(SocketBlockedReceive, DestroyReturnsQuicklyWithoutHostHooks) {
  Script script;
  auto* sock = new Probe(script, Teardown::kLeaveToMySocket);
  Plain peer;
  StartReceiving(GetParam(), *sock, script, &peer);
  if (HasFatalFailure()) {
    delete sock;
    return;
  }

  const auto start = Clock::now();
  delete sock;
  EXPECT_LT(ElapsedMs(start), Ms(kQuickMs).count());
  // The read thread's OnClose during destruction reaches MySocket's own hook, not the host's.
  EXPECT_EQ(script.Count(Hook::kClose), 0);
  if (GetParam() == Receiver::kServedStream) {
    char byte;
    EXPECT_LE(peer.Recv(&byte, 1, kEventMs), 0);
  }
}

// Outlives the host object, to see what its hooks did after its destructor's wait returned.
struct Witness {
  std::atomic<bool> returned{false};
  std::atomic<bool> ended{false};
  std::atomic<int> lateHooks{0};
};

// A host whose hooks write its own members, and whose destructor waits for the workers first,
// as the header tells hosts to.
class MemberTouchingHost : public Probe {
 public:
  MemberTouchingHost(Script& script, Witness& witness)
      : Probe(script, Teardown::kLeaveToMySocket), witness_(witness) {}
  ~MemberTouchingHost() override {
    witness_.ended = DisconnectAndWait();
    witness_.returned = true;
    // Any hook still to come would run from here on, into members about to be destroyed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  bool OnReceive(unsigned char* data, int length) override {
    Touch();
    return Probe::OnReceive(data, length);
  }
  void OnReceive() override {
    Touch();
    Probe::OnReceive();
  }
  void OnClose(int reason) override {
    Touch();
    Probe::OnClose(reason);
  }

 private:
  void Touch() {
    if (witness_.returned) ++witness_.lateHooks;
    scratch_.assign(256, 'h');
  }
  Witness& witness_;
  std::string scratch_;
};

// Destroyed while the peer keeps sending: once DisconnectAndWait has returned, no worker is in
// a hook or enters one, so the host's members are never touched after their destruction (the
// sanitizers watch the rest, the vptr the base destructor rewrites included).
TEST_P(SocketBlockedReceive, DisconnectAndWaitInTheDestructorLeavesNoHookRunning) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Script script;
    Witness witness;
    auto* sock = new MemberTouchingHost(script, witness);
    Plain peer;
    std::uint16_t port = 0;
    StartReceiving(GetParam(), *sock, script, &peer, &port);
    if (HasFatalFailure()) {
      delete sock;
      return;
    }
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      const std::string chunk(512, 'd');
      for (int i = 0; i < 100000 && !stop; ++i) {
        const bool sent = GetParam() == Receiver::kServedStream ? peer.SendAll(chunk)
                                                                : peer.SendTo(chunk, port) > 0;
        if (!sent) break;
      }
    });
    ASSERT_TRUE(script.WaitFor(Hook::kReceived, 3));
    const auto start = Clock::now();
    delete sock;
    EXPECT_LT(ElapsedMs(start), Ms(kQuickMs).count());
    stop = true;
    writer.join();
    EXPECT_TRUE(witness.ended.load());
    EXPECT_EQ(witness.lateHooks.load(), 0);
  }
}

TEST(SocketLifecycle, DisconnectAndWaitFromOwnHookFailsWith10036WithoutWaiting) {
  std::atomic<int> result{-1};
  std::atomic<int> error{0};
  Script script;
  script.onClose = [&](MySocket& s, int) {
    result = s.DisconnectAndWait() ? 1 : 0;
    error = s.GetLastError();
  };
  Probe sock(script);
  Plain peer;
  ASSERT_TRUE(Serve(sock, &peer));
  peer.Close();
  ASSERT_TRUE(script.WaitFor(Hook::kClose, 1, kQuickMs)) << "the hook waited for itself";
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(error.load(), 10036);
  EXPECT_TRUE(sock.DisconnectAndWait());
  EXPECT_EQ(sock.GetSocketState(), kStateClosed);
}

INSTANTIATE_TEST_SUITE_P(Receivers, SocketBlockedReceive,
                         ::testing::Values(Receiver::kServedStream, Receiver::kDatagramServer,
                                           Receiver::kDatagramClient),
                         [](const ::testing::TestParamInfo<Receiver>& info) {
                           return std::string(NameOf(info.param));
                         });

TEST(SocketLifecycle, DisconnectDuringBlockedAcceptEndsAcceptThreadWithoutHook) {
  Script script;
  Probe sock(script);
  ASSERT_TRUE(sock.Create(kSocketTcp, 0));
  unsigned port = AcceptOnFreePort(sock, false);
  ASSERT_NE(port, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const auto start = Clock::now();
  sock.Disconnect();
  EXPECT_EQ(sock.GetSocketState(), kStateClosed);
  // A set-up waits for the old accept thread, so this returns once it has ended; the same port
  // binds again at once.
  ASSERT_TRUE(sock.Create(kSocketTcp, 0));
  ASSERT_TRUE(sock.Accept(port, 8)) << sock.GetLastError();
  EXPECT_LT(ElapsedMs(start), Ms(kQuickMs).count());
  EXPECT_EQ(script.Calls().size(), 0u);

  Plain client = Plain::Tcp();
  ASSERT_TRUE(client.Connect(static_cast<std::uint16_t>(port)));
  ASSERT_TRUE(script.WaitFor(Hook::kAccept));
  sock.Disconnect();
  ASSERT_TRUE(sock.Create(kSocketTcp, 0));
  EXPECT_EQ(script.Count(Hook::kClose), 0);
  EXPECT_EQ(script.Count(Hook::kAccept), 1);
}

TEST(SocketLifecycle, DestroyDuringBlockedAcceptReturnsQuickly) {
  Script script;
  auto* sock = new Probe(script, Teardown::kLeaveToMySocket);
  ASSERT_TRUE(sock->Create(kSocketTcp, 0));
  ASSERT_NE(AcceptOnFreePort(*sock, false), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto start = Clock::now();
  delete sock;
  EXPECT_LT(ElapsedMs(start), Ms(kQuickMs).count());
  EXPECT_EQ(script.Calls().size(), 0u);
}

TEST(SocketLifecycle, DisconnectDuringConnectThatNeverCompletesEndsReadThread) {
  StuckListener stuck;
  ASSERT_NE(stuck.port, 0);
  Script script;
  Probe sock(script);
  ASSERT_TRUE(sock.Create(kSocketTcp, 0));
  ASSERT_TRUE(sock.Connect("127.0.0.1", stuck.port));
  std::this_thread::sleep_for(Ms(300));
  ASSERT_EQ(script.Count(Hook::kConnect), 0) << "the connect was answered: backlog not full";

  const auto start = Clock::now();
  sock.Disconnect();
  ASSERT_TRUE(script.WaitFor(Hook::kConnect, 1, kQuickMs)) << "read thread still connecting";
  EXPECT_LT(ElapsedMs(start), Ms(kQuickMs).count());
  EXPECT_NE(script.Calls(Hook::kConnect)[0].value, 0);
  EXPECT_NE(script.Calls(Hook::kConnect)[0].thread, std::this_thread::get_id());
  // A failed connection ends the worker without OnClose.
  ASSERT_TRUE(sock.Create(kSocketTcp, 0));
  EXPECT_EQ(script.Count(Hook::kClose), 0);
  EXPECT_EQ(sock.GetSocketState(), kStateCreated);
}

TEST(SocketLifecycle, DestroyDuringConnectThatNeverCompletesReturnsQuickly) {
  StuckListener stuck;
  ASSERT_NE(stuck.port, 0);
  Script script;
  auto* sock = new Probe(script, Teardown::kLeaveToMySocket);
  ASSERT_TRUE(sock->Create(kSocketTcp, 0));
  ASSERT_TRUE(sock->Connect("127.0.0.1", stuck.port));
  std::this_thread::sleep_for(Ms(300));
  ASSERT_EQ(script.Count(Hook::kConnect), 0) << "the connect was answered: backlog not full";
  const auto start = Clock::now();
  delete sock;
  EXPECT_LT(ElapsedMs(start), Ms(kQuickMs).count());
  EXPECT_EQ(script.Count(Hook::kConnect), 0);
}

// A hook that does not return: destruction gives up after its bounded waits, and the worker,
// once its hook finally returns, touches nothing of the released object (the address
// sanitizer would see it).
TEST(SocketLifecycle, DestroyDuringBlockedHookReturnsAfterBoundedWaits) {
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
    bool returned = false;
  };
  auto gate = std::make_shared<Gate>();
  Script script;
  script.onReceived = [gate](MySocket&) {
    std::unique_lock<std::mutex> lock(gate->m);
    if (gate->entered) return;
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait_for(lock, std::chrono::seconds(60), [&] { return gate->open; });
    gate->returned = true;
    gate->cv.notify_all();
  };
  auto* sock = new Probe(script, Teardown::kLeaveToMySocket);
  Plain peer;
  ASSERT_TRUE(Serve(*sock, &peer));
  ASSERT_TRUE(peer.SendAll("x"));
  {
    std::unique_lock<std::mutex> lock(gate->m);
    ASSERT_TRUE(gate->cv.wait_for(lock, Ms(kEventMs), [&] { return gate->entered; }));
  }

  const auto start = Clock::now();
  delete sock;
  const long long took = ElapsedMs(start);
  EXPECT_LT(took, Ms(20000).count()) << "destruction waited without bound";
  {
    std::lock_guard<std::mutex> lock(gate->m);
    EXPECT_FALSE(gate->returned);
  }
  // The socket was closed first, so the peer sees the end even though the worker is stuck.
  char byte;
  EXPECT_LE(peer.Recv(&byte, 1, kEventMs), 0);

  const std::size_t callsBefore = script.Calls().size();
  {
    std::unique_lock<std::mutex> lock(gate->m);
    gate->open = true;
    gate->cv.notify_all();
    ASSERT_TRUE(gate->cv.wait_for(lock, Ms(kEventMs), [&] { return gate->returned; }));
  }
  // Give the worker time to run to its end. The only record is the one the returning hook
  // itself made; no host hook may run after destruction.
  std::this_thread::sleep_for(Ms(500));
  const std::vector<Call> calls = script.Calls();
  ASSERT_EQ(calls.size(), callsBefore + 1) << "a host hook ran after destruction";
  EXPECT_EQ(calls.back().hook, Hook::kReceived);
}

// --- Set-ups again: after Disconnect, and from inside the object's own hooks ---------------

// After Disconnect the platform may hand the next socket the same handle value while the old
// read thread is still between two calls; the old worker must neither receive from nor close
// the new socket, and the object must never have two read threads.
TEST(SocketLifecycle, ReconnectRightAfterDisconnectWhileOldReadThreadEnds) {
  Plain listener = PlainListener();
  ASSERT_TRUE(listener.Valid());
  const std::uint16_t port = listener.LocalPort();
  Script script;
  Probe sock(script);
  const int rounds = 20;
  for (int k = 0; k < rounds; ++k) {
    SCOPED_TRACE("round " + std::to_string(k));
    ASSERT_TRUE(sock.Create(kSocketTcp, 0)) << sock.GetLastError();
    // Create waited for the previous read thread, whose last hook call was OnClose.
    ASSERT_EQ(script.Count(Hook::kClose), k);
    ASSERT_TRUE(sock.Connect("127.0.0.1", port));
    Plain conn = listener.Accept(kEventMs);
    ASSERT_TRUE(conn.Valid());
    ASSERT_TRUE(script.WaitFor(Hook::kConnect, k + 1));
    ASSERT_EQ(script.Calls(Hook::kConnect)[static_cast<std::size_t>(k)].value, 0);

    const std::string tag = "tag " + std::to_string(k) + "\n";
    ASSERT_TRUE(conn.SendAll(tag));
    std::string line;
    ASSERT_TRUE(Eventually([&] { return sock.ReadString(line); }));
    EXPECT_EQ(line, tag);
    EXPECT_EQ(sock.GetDataSize(), 0);
    const std::string ack = "ack " + std::to_string(k);
    ASSERT_EQ(sock.SendLine(ack), static_cast<int>(ack.size()) + 2);
    EXPECT_EQ(conn.RecvExact(ack.size() + 2, kEventMs), ack + "\r\n");

    sock.Disconnect();
    char byte;
    EXPECT_LE(conn.Recv(&byte, 1, kEventMs), 0);
  }
  ASSERT_TRUE(script.WaitFor(Hook::kClose, rounds));
  const std::vector<Call> connects = script.Calls(Hook::kConnect);
  const std::vector<Call> closes = script.Calls(Hook::kClose);
  ASSERT_EQ(connects.size(), static_cast<std::size_t>(rounds));
  ASSERT_EQ(closes.size(), static_cast<std::size_t>(rounds));
  for (int k = 0; k < rounds; ++k) {
    EXPECT_EQ(closes[static_cast<std::size_t>(k)].value, kCloseEnded);
    EXPECT_EQ(closes[static_cast<std::size_t>(k)].thread,
              connects[static_cast<std::size_t>(k)].thread);
  }
}

// The datagram form: the first Send after each Connect starts a read thread, which must wait
// for the previous socket's one, and each reply reaches only the socket it was sent to.
TEST(SocketLifecycle, DatagramReconnectRightAfterDisconnectWhileOldReadThreadEnds) {
  Plain peer = PlainUdp();
  ASSERT_TRUE(peer.Valid());
  Script script;
  Probe sock(script);
  const int rounds = 20;
  for (int k = 0; k < rounds; ++k) {
    SCOPED_TRACE("round " + std::to_string(k));
    ASSERT_TRUE(sock.Create(kSocketUdp, 0)) << sock.GetLastError();
    ASSERT_EQ(script.Count(Hook::kClose), k);
    ASSERT_TRUE(sock.Connect("127.0.0.1", peer.LocalPort()));
    const std::string hello = "hello " + std::to_string(k);
    ASSERT_EQ(sock.Send(hello), static_cast<int>(hello.size()));
    char buffer[64];
    std::uint16_t from = 0;
    const int n = peer.RecvFrom(buffer, sizeof buffer, kEventMs, &from);
    ASSERT_EQ(std::string(buffer, static_cast<std::size_t>(std::max(n, 0))), hello);
    const std::string tag = "tag " + std::to_string(k);
    ASSERT_EQ(peer.SendTo(tag, from), static_cast<int>(tag.size()));
    EXPECT_EQ(ReadUntil(sock, tag.size()), tag);
    sock.Disconnect();
  }
  ASSERT_TRUE(script.WaitFor(Hook::kClose, rounds));
  const std::vector<Call> data = script.Calls(Hook::kReceiveData);
  const std::vector<Call> closes = script.Calls(Hook::kClose);
  ASSERT_EQ(data.size(), static_cast<std::size_t>(rounds));
  ASSERT_EQ(closes.size(), static_cast<std::size_t>(rounds));
  for (int k = 0; k < rounds; ++k) {
    EXPECT_EQ(closes[static_cast<std::size_t>(k)].value, kCloseEnded);
    EXPECT_EQ(closes[static_cast<std::size_t>(k)].thread, data[static_cast<std::size_t>(k)].thread);
  }
}

TEST(SocketLifecycle, CreateFromOwnOnCloseFailsWith10036InsteadOfDeadlocking) {
  std::atomic<int> result{-1};
  std::atomic<int> error{0};
  Script script;
  script.onClose = [&](MySocket& s, int) {
    result = s.Create(kSocketTcp, 0) ? 1 : 0;
    error = s.GetLastError();
  };
  // Bounded teardown even if the set-up inside the hook hung.
  Probe sock(script, Teardown::kLeaveToMySocket);
  Plain peer;
  ASSERT_TRUE(Serve(sock, &peer));
  peer.Close();
  ASSERT_TRUE(script.WaitFor(Hook::kClose)) << "OnClose never finished: Create deadlocked";
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(error.load(), 10036);
  // From the host's own thread the set-up waits for the worker and succeeds.
  EXPECT_TRUE(sock.Create(kSocketTcp, 0));
  EXPECT_EQ(sock.GetSocketState(), kStateCreated);
}

TEST(SocketLifecycle, ConnectFromOwnOnConnectAfterRefusalFailsWith10036) {
  RefusingPort refusing;
  ASSERT_NE(refusing.port, 0);
  Plain listener = PlainListener();
  std::atomic<int> result{-1};
  std::atomic<int> error{0};
  Script script;
  const std::uint16_t good = listener.LocalPort();
  script.onConnect = [&](MySocket& s, int e) {
    if (e == 0) return;
    result = s.Connect("127.0.0.1", good) ? 1 : 0;
    error = s.GetLastError();
  };
  // Bounded teardown even if the set-up inside the hook hung.
  Probe sock(script, Teardown::kLeaveToMySocket);
  ASSERT_TRUE(sock.Create(kSocketTcp, 0));
  ASSERT_TRUE(sock.Connect("127.0.0.1", refusing.port));
  ASSERT_TRUE(script.WaitFor(Hook::kConnect)) << "OnConnect never finished: Connect deadlocked";
  EXPECT_EQ(script.Calls(Hook::kConnect)[0].value, 10061);
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(error.load(), 10036);
  EXPECT_EQ(sock.GetSocketState(), kStateCreated);
}

// A served connection that the peer ends finishes its read thread by itself; serving the next
// connection on the same object must not keep the ended thread's resources.
TEST(SocketLifecycle, ReadThreadsThatEndByThemselvesAreReleased) {
  Script script;
  Probe sock(script);
  const int rounds = 100;
  long long before = -1;
  for (int k = 0; k < rounds; ++k) {
    Plain peer;
    ASSERT_TRUE(Serve(sock, &peer)) << "round " << k;
    peer.Close();
    ASSERT_TRUE(script.WaitFor(Hook::kClose, k + 1)) << "round " << k;
    // Measured once the first few threads have warmed the platform's caches.
    if (k == 9) before = ProcessFootprint();
  }
  ASSERT_TRUE(sock.Create(kSocketTcp, 0));  // waits for the last read thread
  const long long after = ProcessFootprint();
  if (before < 0 || after < 0) GTEST_SKIP() << "no footprint on this platform";
  // A kept thread adds at least its stack and guard mappings; allow less than one per round for
  // the sanitizers' own per-thread bookkeeping.
  EXPECT_LT(after - before, rounds - 10) << "from " << before << " to " << after;
}

// --- Host hooks that throw -----------------------------------------------------------------

TEST(SocketLifecycle, HookExceptionsCountAsTheDefaultResult) {
  Script script;
  script.onConnect = [](MySocket&, int) { throw std::runtime_error("connect"); };
  script.onData = [](MySocket&, unsigned char*, int) -> bool { throw std::runtime_error("data"); };
  script.onReceived = [](MySocket&) { throw 42; };
  script.onClose = [](MySocket&, int) { throw std::runtime_error("close"); };
  Probe client(script);
  Plain listener = PlainListener();
  ASSERT_TRUE(client.Create(kSocketTcp, 0));
  ASSERT_TRUE(client.Connect("127.0.0.1", listener.LocalPort()));
  Plain conn = listener.Accept(kEventMs);
  ASSERT_TRUE(conn.Valid());
  ASSERT_TRUE(Eventually([&] { return client.GetSocketState() == kStateConnected; }));
  // OnReceive(data, length) threw: the chunk is queued as if it had returned false.
  ASSERT_TRUE(conn.SendAll("one"));
  EXPECT_EQ(ReadUntil(client, 3), "one");
  ASSERT_TRUE(conn.SendAll("two"));
  EXPECT_EQ(ReadUntil(client, 3), "two");
  conn.Close();
  ASSERT_TRUE(Eventually([&] { return client.GetSocketState() == kStateClosed; }));
  EXPECT_TRUE(client.Create(kSocketTcp, 0));

  // OnAccept threw: the connection is closed as by the default, and accepting goes on.
  Script listenScript;
  listenScript.onAccept = [](MySocket&, SocketHandle) -> bool { throw std::logic_error("accept"); };
  Probe server(listenScript);
  ASSERT_TRUE(server.Create(kSocketTcp, 0));
  unsigned port = AcceptOnFreePort(server, false);
  ASSERT_NE(port, 0u);
  for (int i = 0; i < 2; ++i) {
    Plain c = Plain::Tcp();
    ASSERT_TRUE(c.Connect(static_cast<std::uint16_t>(port)));
    char byte;
    EXPECT_LE(c.Recv(&byte, 1, kEventMs), 0);
  }
  EXPECT_EQ(listenScript.Count(Hook::kAccept), 2);
  EXPECT_EQ(server.GetSocketState(), kStateListening);
}

// --- Name resolution -----------------------------------------------------------------------

TEST(SocketLifecycle, UnresolvableNameFailsWithResolverErrorAndStartsNothing) {
  const int code = RunInIsolatedNetwork([] {
    Script script;
    Probe sock(script);
    if (!sock.Create(kSocketTcp, 0)) return 10;
    if (sock.Connect("no-such-host.invalid", 80)) return 11;
    const int error = sock.GetLastError();
    if (error < 11001 || error > 11004) return 12;
    if (sock.GetSocketState() != kStateCreated) return 13;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (script.Count(Hook::kConnect) != 0) return 14;
    return 0;
  });
  if (code == -1) GTEST_SKIP() << "needs root and network namespaces";
  EXPECT_EQ(code, 0) << "the isolated child failed at step " << code;
}

}  // namespace
