// MySocket over UDP against plain loopback peers: the datagram client (Connect, the first Send
// starting the read thread), the datagram server replying to the latest sender, datagrams that
// must not stop receiving, and the latest sender's address read while the read thread writes it.
#include <gtest/gtest.h>
#include <ovcomm/MySocket.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/names.h"
#include "support/socket_peer.h"
#include "support/socket_probe.h"

namespace {

using namespace ovtest;

// Receives one datagram on peer; "" when none came.
std::string Take(Plain& peer, std::uint16_t* from = nullptr, int ms = kEventMs) {
  char buffer[4096];
  const int n = peer.RecvFrom(buffer, sizeof buffer, ms, from);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

TEST(SocketUdpClient, OnConnectRunsInsideConnectOnTheCallersThread) {
  Plain peer = PlainUdp();
  ASSERT_TRUE(peer.Valid());
  Script script;
  Probe sock(script);
  ASSERT_TRUE(sock.Create(kSocketUdp, 0));
  ASSERT_TRUE(sock.Connect("127.0.0.1", peer.LocalPort()));
  // No waiting: the hook has run before Connect returned.
  ASSERT_EQ(script.Count(Hook::kConnect), 1);
  EXPECT_EQ(script.Calls(Hook::kConnect)[0].value, 0);
  EXPECT_EQ(script.Calls(Hook::kConnect)[0].thread, std::this_thread::get_id());
  EXPECT_EQ(sock.GetSocketState(), kStateConnected);
  EXPECT_TRUE(sock.IsOpen());
  // A datagram socket may Connect again while connected, and reports it again.
  ASSERT_TRUE(sock.Connect("127.0.0.1", peer.LocalPort()));
  ASSERT_EQ(script.Count(Hook::kConnect), 2);
  EXPECT_EQ(script.Calls(Hook::kConnect)[1].value, 0);
  EXPECT_EQ(script.Calls(Hook::kConnect)[1].thread, std::this_thread::get_id());
  EXPECT_FALSE(sock.Accept(0, 1));
  EXPECT_EQ(sock.GetLastError(), 10056);
}

TEST(SocketUdpClient, FirstSendStartsTheReadThreadAndRepliesArrive) {
  Plain peer = PlainUdp();
  Script script;
  Probe sock(script);
  ASSERT_TRUE(sock.Create(kSocketUdp, 0));
  ASSERT_TRUE(sock.Connect("127.0.0.1", peer.LocalPort()));
  EXPECT_EQ(sock.Send(std::string("hello")), 5);
  std::uint16_t port = 0;
  ASSERT_EQ(Take(peer, &port), "hello");
  ASSERT_NE(port, 0);

  ASSERT_EQ(peer.SendTo("r1", port), 2);
  ASSERT_TRUE(script.WaitFor(Hook::kReceived));
  EXPECT_EQ(ReadAll(sock), "r1");
  // Later sends find the read thread running and start no other.
  for (int i = 0; i < 3; ++i) {
    const std::string msg = "again " + std::to_string(i);
    EXPECT_EQ(sock.Send(msg), static_cast<int>(msg.size()));
    ASSERT_EQ(Take(peer), msg);
    ASSERT_EQ(peer.SendTo("r" + std::to_string(i + 2), port), 2);
  }
  ASSERT_TRUE(script.WaitFor(Hook::kReceived, 4));
  EXPECT_EQ(ReadAll(sock), "r2r3r4");

  const std::vector<Call> data = script.Calls(Hook::kReceiveData);
  ASSERT_EQ(data.size(), 4u);
  for (const Call& c : data) {
    EXPECT_EQ(c.thread, data[0].thread);
    EXPECT_NE(c.thread, std::this_thread::get_id());
  }
  // The host's Disconnect ends receiving with OnClose(0) and leaves the state at 0.
  sock.Disconnect();
  ASSERT_TRUE(script.WaitFor(Hook::kClose));
  EXPECT_EQ(script.Calls(Hook::kClose)[0].value, kCloseEnded);
  EXPECT_EQ(script.Calls(Hook::kClose)[0].thread, data[0].thread);
  EXPECT_EQ(sock.GetSocketState(), kStateClosed);
}

TEST(SocketUdpServer, RepliesGoToTheLatestSender) {
  Script script;
  Probe sock(script);
  ASSERT_TRUE(sock.Create(kSocketUdp, 0));
  const unsigned port16 = AcceptOnFreePort(sock, true);
  ASSERT_NE(port16, 0u);
  const auto port = static_cast<std::uint16_t>(port16);
  EXPECT_EQ(sock.GetSocketState(), kStateListening);
  EXPECT_FALSE(sock.IsOpen());
  Plain a = PlainUdp();
  Plain b = PlainUdp();

  // Nobody has sent yet: nothing to reply to.
  EXPECT_EQ(sock.Send(std::string("nobody")), 0);

  ASSERT_EQ(a.SendTo("from a", port), 6);
  ASSERT_TRUE(script.WaitFor(Hook::kReceived));
  EXPECT_EQ(sock.Send(std::string("to a")), 4);
  EXPECT_EQ(Take(a), "to a");

  ASSERT_EQ(b.SendTo("from b", port), 6);
  ASSERT_TRUE(script.WaitFor(Hook::kReceived, 2));
  EXPECT_EQ(sock.SendLine("to b"), 6);
  EXPECT_EQ(Take(b), "to b\r\n");
  EXPECT_TRUE(a.Quiet(100));
  EXPECT_TRUE(b.Quiet(0));
  EXPECT_EQ(ReadAll(sock), "from afrom b");
  EXPECT_NE(script.Calls(Hook::kReceived)[0].thread, std::this_thread::get_id());

  EXPECT_FALSE(sock.Accept(port, 1));
  EXPECT_EQ(sock.GetLastError(), 10056);
  EXPECT_FALSE(sock.Connect("127.0.0.1", port));
  EXPECT_EQ(sock.GetLastError(), 10056);

  sock.Disconnect();
  ASSERT_TRUE(script.WaitFor(Hook::kClose));
  EXPECT_EQ(script.Calls(Hook::kClose)[0].value, kCloseEnded);
  EXPECT_EQ(sock.GetSocketState(), kStateClosed);
}

// A datagram socket with a plain peer that can reach it: a server bound by Accept, or a client
// whose first Send told the peer its port.
class SocketUdpReceiving : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.Valid());
    ASSERT_TRUE(sock_.Create(kSocketUdp, 100));
    if (GetParam()) {
      const unsigned p = AcceptOnFreePort(sock_, true);
      ASSERT_NE(p, 0u);
      port_ = static_cast<std::uint16_t>(p);
      state_ = kStateListening;
    } else {
      ASSERT_TRUE(sock_.Connect("127.0.0.1", peer_.LocalPort()));
      ASSERT_EQ(sock_.Send(std::string("hi")), 2);
      ASSERT_EQ(Take(peer_, &port_), "hi");
      state_ = kStateConnected;
    }
    script_.Clear();
  }

  Script script_;
  Probe sock_{script_};
  Plain peer_ = PlainUdp();
  std::uint16_t port_ = 0;
  int state_ = kStateClosed;
};

TEST_P(SocketUdpReceiving, EmptyDatagramIsPassedOver) {
  ASSERT_EQ(peer_.SendTo("", 0, port_), 0);
  ASSERT_EQ(peer_.SendTo("x", port_), 1);
  ASSERT_TRUE(script_.WaitFor(Hook::kReceived));
  std::this_thread::sleep_for(Ms(50));
  EXPECT_EQ(script_.Count(Hook::kClose), 0);
  EXPECT_EQ(script_.Count(Hook::kReceiveData), 1);
  EXPECT_EQ(sock_.GetSocketState(), state_);
  EXPECT_EQ(sock_.GetNumPackets(), 1);
  EXPECT_EQ(ReadAll(sock_), "x");
}

TEST_P(SocketUdpReceiving, OversizedDatagramIsDroppedAndReceivingGoesOn) {
  ASSERT_EQ(peer_.SendTo(std::string(101, 'L'), port_), 101);
  ASSERT_TRUE(script_.WaitFor(Hook::kClose));
  const Call close = script_.Calls(Hook::kClose)[0];
  EXPECT_EQ(close.value, kCloseUdpReceive);
  EXPECT_NE(close.thread, std::this_thread::get_id());
  EXPECT_EQ(sock_.GetLastError(), 10040);
  EXPECT_EQ(sock_.GetSocketState(), state_);
  EXPECT_EQ(sock_.GetDataSize(), 0) << "a cut-short datagram was queued";

  ASSERT_EQ(peer_.SendTo(std::string(100, 'k'), port_), 100);
  ASSERT_TRUE(script_.WaitFor(Hook::kReceived));
  EXPECT_EQ(ReadAll(sock_), std::string(100, 'k'));
  EXPECT_EQ(script_.Calls(Hook::kReceived)[0].thread, close.thread);
  EXPECT_EQ(script_.Count(Hook::kClose), 1);
  // The reply goes back to the peer.
  EXPECT_EQ(sock_.Send(std::string("ok")), 2);
  EXPECT_EQ(Take(peer_), "ok");
}

// Somebody else's oversized datagram must not take away where replies go: a client keeps its
// Connect target, a server the latest sender that got through.
TEST_P(SocketUdpReceiving, StrangersOversizedDatagramKeepsTheDestination) {
  if (state_ == kStateListening) {
    ASSERT_EQ(peer_.SendTo("real", port_), 4);
    ASSERT_TRUE(script_.WaitFor(Hook::kReceived));
  }
  Plain stranger = PlainUdp();
  ASSERT_EQ(stranger.SendTo(std::string(65507, 'S'), port_), 65507);
  ASSERT_TRUE(script_.WaitFor(Hook::kClose));
  EXPECT_EQ(sock_.GetLastError(), 10040);
  EXPECT_EQ(sock_.Send(std::string("ok")), 2);
  EXPECT_EQ(Take(peer_), "ok");
  EXPECT_TRUE(stranger.Quiet(50));
}

INSTANTIATE_TEST_SUITE_P(Roles, SocketUdpReceiving, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Server" : "Client";
                         });

// Two senders hammer a datagram server while it replies: the read thread writes each new
// sender's address while Send reads it, and a reply must go to one of the real senders, never
// to an address made of half of each. The senders differ in address and port; traps sit on the
// two crossed combinations.
TEST(SocketUdpServer, SendReadsTheLatestSenderWholeWhileNewSendersArrive) {
  Script script;
  Probe sock(script);
  ASSERT_TRUE(sock.Create(kSocketUdp, 0));
  const unsigned p = AcceptOnFreePort(sock, true);
  ASSERT_NE(p, 0u);
  const auto port = static_cast<std::uint16_t>(p);

  Plain a = PlainUdp("127.0.0.1");
  Plain b = PlainUdp("127.0.0.2");
  const bool twoAddresses = b.Valid();
  if (!twoAddresses) b = PlainUdp("127.0.0.1");
  ASSERT_TRUE(a.Valid() && b.Valid());
  Plain trapAB = Plain::Udp();
  Plain trapBA = Plain::Udp();
  const bool traps = twoAddresses && trapAB.Bind("127.0.0.1", b.LocalPort()) &&
                     trapBA.Bind("127.0.0.2", a.LocalPort());

  std::atomic<bool> stop{false};
  std::atomic<int> repliesA{0};
  std::atomic<int> repliesB{0};
  auto hammer = [&](Plain* s, std::atomic<int>* replies) {
    char buffer[64];
    for (int i = 0; i < 20000 && !stop.load(); ++i) {
      s->SendTo("s", 1, port);
      while (s->RecvFrom(buffer, sizeof buffer, 0, nullptr) > 0) ++*replies;
      if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  };
  std::thread ta(hammer, &a, &repliesA);
  std::thread tb(hammer, &b, &repliesB);

  int sent = 0;
  int failed = 0;
  const auto deadline = std::chrono::steady_clock::now() + Ms(1500);
  while (std::chrono::steady_clock::now() < deadline) {
    const int r = sock.Send(std::string("r"));
    if (r == 1) ++sent;
    if (r < 0) ++failed;
    unsigned char sink[256];
    while (sock.Read(sink, sizeof sink) > 0) {
    }
    std::this_thread::yield();
  }
  stop = true;
  ta.join();
  tb.join();
  // Late replies still in flight.
  char buffer[64];
  while (a.RecvFrom(buffer, sizeof buffer, 100, nullptr) > 0) ++repliesA;
  while (b.RecvFrom(buffer, sizeof buffer, 100, nullptr) > 0) ++repliesB;

  EXPECT_EQ(failed, 0) << "Send failed with " << sock.GetLastError();
  EXPECT_GT(sent, 0);
  EXPECT_GT(repliesA.load(), 0);
  EXPECT_GT(repliesB.load(), 0);
  if (traps) {
    int trapped = 0;
    while (trapAB.RecvFrom(buffer, sizeof buffer, 0, nullptr) > 0) ++trapped;
    while (trapBA.RecvFrom(buffer, sizeof buffer, 0, nullptr) > 0) ++trapped;
    EXPECT_EQ(trapped, 0) << "replies went to an address mixed from both senders";
  }
  EXPECT_EQ(sock.GetSocketState(), kStateListening);
}

TEST(SocketUdpServer, GetLatestSenderNamesEachDatagramsSenderInsideItsHook) {
  Script script;
  std::mutex m;
  std::vector<std::string> seen;  // what the hook read, per datagram
  script.onData = [&](MySocket& s, unsigned char*, int) {
    std::lock_guard<std::mutex> lock(m);
    seen.push_back(s.GetLatestSender());
    return false;
  };
  Probe sock(script);
  ASSERT_TRUE(sock.Create(kSocketUdp, 0));
  EXPECT_EQ(sock.GetLatestSender(), "");
  const unsigned port16 = AcceptOnFreePort(sock, true);
  ASSERT_NE(port16, 0u);
  const auto port = static_cast<std::uint16_t>(port16);
  EXPECT_EQ(sock.GetLatestSender(), "");  // nobody has sent yet
  Plain a = PlainUdp();
  Plain b = PlainUdp();
  const std::string name_a = "127.0.0.1:" + std::to_string(a.LocalPort());
  const std::string name_b = "127.0.0.1:" + std::to_string(b.LocalPort());
  ASSERT_EQ(a.SendTo("1", port), 1);
  ASSERT_TRUE(script.WaitFor(Hook::kReceived, 1));
  ASSERT_EQ(b.SendTo("2", port), 1);
  ASSERT_TRUE(script.WaitFor(Hook::kReceived, 2));
  ASSERT_EQ(a.SendTo("3", port), 1);
  ASSERT_TRUE(script.WaitFor(Hook::kReceived, 3));
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(seen, (std::vector<std::string>{name_a, name_b, name_a}));
  }
  EXPECT_EQ(sock.GetLatestSender(), name_a);
  sock.Disconnect();
  EXPECT_EQ(sock.GetLatestSender(), "");

  // A datagram client, and every TCP socket, has no latest sender.
  Script client_script;
  Probe client(client_script);
  ASSERT_TRUE(client.Create(kSocketUdp, 0));
  ASSERT_TRUE(client.Connect("127.0.0.1", a.LocalPort()));
  ASSERT_EQ(client.Send(std::string("x")), 1);
  std::uint16_t from = 0;
  ASSERT_EQ(Take(a, &from), "x");
  ASSERT_EQ(a.SendTo("y", from), 1);
  ASSERT_TRUE(client_script.WaitFor(Hook::kReceived));
  EXPECT_EQ(client.GetLatestSender(), "");
}

// --- Batches of datagrams and the receive hooks ----------------------------------------------

// What a datagram server's receive hooks saw: per call, the hook, the packets queued and the
// latest sender at that moment, and (the data hook) the datagram. The first hook call holds
// the read thread until Release, so that a test can have the rest of its datagrams waiting in
// the socket, to be received together.
class HookLog {
 public:
  struct Seen {
    bool data;  // OnReceive(data, length); else OnReceive()
    int queued;
    std::string sender;
    std::string datagram;
  };

  void Record(MySocket& s, bool data, const std::string& datagram) {
    Seen seen{data, s.GetNumPackets(), s.GetLatestSender(), datagram};
    std::unique_lock<std::mutex> lock(m_);
    seen_.push_back(std::move(seen));
    changed_.notify_all();
    changed_.wait_for(lock, Ms(kEventMs), [&] { return released_; });
  }
  // Waits until the first hook call holds the read thread.
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(m_);
    return changed_.wait_for(lock, Ms(kEventMs), [&] { return !seen_.empty(); });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_);
    released_ = true;
    changed_.notify_all();
  }
  bool WaitCalls(std::size_t n) {
    std::unique_lock<std::mutex> lock(m_);
    return changed_.wait_for(lock, Ms(kEventMs), [&] { return seen_.size() >= n; });
  }
  std::vector<Seen> All() {
    std::lock_guard<std::mutex> lock(m_);
    return seen_;
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  bool released_ = false;
};

// Hosts overriding the data hook, the queued hook, or both; none calls MySocket's own.
class DataHookHost : public MySocket {
 public:
  explicit DataHookHost(HookLog& log) : log_(log) {}
  ~DataHookHost() override { DisconnectAndWait(); }
  int Open(void*) override { return 0; }
  void Close() override {}
  bool OnReceive(unsigned char* data, int length) override {
    log_.Record(*this, true,
                std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(length)));
    return false;
  }
  using MySocket::OnReceive;

 protected:
  HookLog& log_;
};

class QueuedHookHost : public MySocket {
 public:
  explicit QueuedHookHost(HookLog& log) : log_(log) {}
  ~QueuedHookHost() override { DisconnectAndWait(); }
  int Open(void*) override { return 0; }
  void Close() override {}
  void OnReceive() override { log_.Record(*this, false, {}); }
  using MySocket::OnReceive;

 private:
  HookLog& log_;
};

class BothHooksHost : public DataHookHost {
 public:
  explicit BothHooksHost(HookLog& log) : DataHookHost(log) {}
  ~BothHooksHost() override { DisconnectAndWait(); }
  void OnReceive() override { log_.Record(*this, false, {}); }
  using DataHookHost::OnReceive;
};

struct HookCase {
  const char* name;
  std::function<std::unique_ptr<MySocket>(HookLog&)> make;
  bool data;
  bool queued;
};

void PrintTo(const HookCase& c, std::ostream* os) { *os << c.name; }

class SocketUdpBatchHooks : public ::testing::TestWithParam<HookCase> {};

// The first datagram holds the read thread in its first hook while three senders send 30 more,
// which then come in batches. Each datagram is still queued on its own between its hooks: its
// data hook finds every earlier one queued and not itself, its queued hook finds itself
// queued, the two alternate, and inside either the latest sender is that datagram's.
TEST_P(SocketUdpBatchHooks, EachDatagramIsQueuedBetweenItsOwnHooks) {
  const HookCase& c = GetParam();
  HookLog log;
  std::unique_ptr<MySocket> sock = c.make(log);
  ASSERT_TRUE(sock->Create(kSocketUdp, 0));
  ASSERT_TRUE(sock->SetReceiveLimit(0));
  const unsigned p = AcceptOnFreePort(*sock, true);
  ASSERT_NE(p, 0u);
  const auto port = static_cast<std::uint16_t>(p);

  Plain senders[3] = {PlainUdp(), PlainUdp(), PlainUdp()};
  std::map<std::string, std::string> nameOf;  // datagram -> its sender's name
  std::vector<std::string> sent;
  auto send = [&](int who, int n) {
    const std::string d = "s" + std::to_string(who) + "#" + std::to_string(n);
    ASSERT_EQ(senders[who].SendTo(d, port), static_cast<int>(d.size()));
    nameOf[d] = "127.0.0.1:" + std::to_string(senders[who].LocalPort());
    sent.push_back(d);
  };
  send(0, 0);
  ASSERT_TRUE(log.WaitHeld());
  for (int n = 1; n <= 10; ++n)
    for (int who = 0; who < 3; ++who) send(who, n);
  log.Release();
  const std::size_t calls = sent.size() * ((c.data ? 1 : 0) + (c.queued ? 1 : 0));
  ASSERT_TRUE(log.WaitCalls(calls));

  // The queue in order, whole.
  std::vector<std::string> queued;
  unsigned char* data = nullptr;
  int length = 0;
  while (sock->GetPacket(data, &length)) {
    queued.emplace_back(reinterpret_cast<char*>(data), static_cast<std::size_t>(length));
    delete[] data;
  }
  EXPECT_EQ(queued, sent);

  const std::vector<HookLog::Seen> seen = log.All();
  ASSERT_EQ(seen.size(), calls);
  const int perDatagram = (c.data ? 1 : 0) + (c.queued ? 1 : 0);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const int k = static_cast<int>(i) / perDatagram;
    const bool data = c.data && static_cast<int>(i) % perDatagram == 0;
    SCOPED_TRACE("hook call " + std::to_string(i) + ", datagram " + std::to_string(k));
    EXPECT_EQ(seen[i].data, data);
    EXPECT_EQ(seen[i].queued, data ? k : k + 1);
    if (data) {
      EXPECT_EQ(seen[i].datagram, sent[static_cast<std::size_t>(k)]);
    }
    EXPECT_EQ(seen[i].sender, nameOf[sent[static_cast<std::size_t>(k)]]);
  }
}

INSTANTIATE_TEST_SUITE_P(Overrides, SocketUdpBatchHooks,
                         ::testing::Values(HookCase{"DataHook",
                                                    [](HookLog& log) -> std::unique_ptr<MySocket> {
                                                      return std::make_unique<DataHookHost>(log);
                                                    },
                                                    true, false},
                                           HookCase{"QueuedHook",
                                                    [](HookLog& log) -> std::unique_ptr<MySocket> {
                                                      return std::make_unique<QueuedHookHost>(log);
                                                    },
                                                    false, true},
                                           HookCase{"BothHooks",
                                                    [](HookLog& log) -> std::unique_ptr<MySocket> {
                                                      return std::make_unique<BothHooksHost>(log);
                                                    },
                                                    true, true}),
                         [](const ::testing::TestParamInfo<HookCase>& info) {
                           return info.param.name;
                         });

// A server without receive hooks, drained by a host thread while four senders send rounds of
// datagrams of many lengths: every datagram comes out whole and in its sender's order, none
// is lost, and after each round, whose last datagram comes from one more sender, the latest
// sender is that one, however the round was received.
TEST(SocketUdpBatches, DatagramsComeOutWholeInOrderWithTheLastSenderLatest) {
  QuietHost sock;
  ASSERT_TRUE(sock.Create(kSocketUdp, 0));
  ASSERT_TRUE(sock.SetReceiveLimit(0));
  const unsigned p = AcceptOnFreePort(sock, true);
  ASSERT_NE(p, 0u);
  const auto port = static_cast<std::uint16_t>(p);

  constexpr int kSenders = 4;
  constexpr int kRounds = 40;
  constexpr int kPerRound = 8;  // per sender
  Plain senders[kSenders] = {PlainUdp(), PlainUdp(), PlainUdp(), PlainUdp()};
  Plain last = PlainUdp();
  ASSERT_TRUE(last.Valid());
  // A datagram: its sender, its number, then bytes that follow from both, 9 to 1400 of them.
  auto make = [](int who, int n) {
    const std::size_t length = 9 + static_cast<std::size_t>(n * 37 + who * 101) % 1392;
    std::string d(length, '\0');
    d[0] = static_cast<char>(who);
    for (int b = 0; b < 4; ++b)
      d[static_cast<std::size_t>(1 + b)] = static_cast<char>(n >> (8 * b));
    for (std::size_t i = 5; i < length; ++i)
      d[i] = static_cast<char>(
          (static_cast<std::size_t>(who) * 31 + static_cast<std::size_t>(n) + i) & 0xFF);
    return d;
  };

  std::atomic<int> received{0};
  std::atomic<bool> stop{false};
  std::vector<std::string> faults;  // the host thread's findings
  int next[kSenders + 1] = {};
  std::thread host([&] {
    unsigned char* data = nullptr;
    int length = 0;
    const auto deadline = std::chrono::steady_clock::now() + Ms(kEventMs);
    while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
      if (!sock.GetPacket(data, &length)) {
        sock.WaitForData(10);
        continue;
      }
      const std::string d(reinterpret_cast<char*>(data), static_cast<std::size_t>(length));
      delete[] data;
      const int who = static_cast<unsigned char>(d[0]);
      int n = 0;
      for (int b = 0; b < 4; ++b)
        n |= static_cast<unsigned char>(d[static_cast<std::size_t>(1 + b)]) << (8 * b);
      if (who > kSenders || n != next[who] || d != make(who, n))
        faults.push_back("datagram " + std::to_string(n) + " of sender " + std::to_string(who) +
                         ", " + std::to_string(length) + " bytes, expected number " +
                         std::to_string(who <= kSenders ? next[who] : -1));
      if (who <= kSenders) next[who] = n + 1;
      received.fetch_add(1);
    }
  });

  const std::string lastName = "127.0.0.1:" + std::to_string(last.LocalPort());
  int sent = 0;
  int wrongLatest = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i)
      for (int who = 0; who < kSenders; ++who) {
        const std::string d = make(who, round * kPerRound + i);
        ASSERT_EQ(senders[who].SendTo(d, port), static_cast<int>(d.size()));
        ++sent;
      }
    const std::string d = make(kSenders, round);
    ASSERT_EQ(last.SendTo(d, port), static_cast<int>(d.size()));
    ++sent;
    ASSERT_TRUE(Eventually([&] { return received.load() == sent; }))
        << received.load() << " of " << sent << " in round " << round;
    if (sock.GetLatestSender() != lastName) ++wrongLatest;
  }
  stop = true;
  host.join();
  EXPECT_EQ(faults, std::vector<std::string>{});
  EXPECT_EQ(wrongLatest, 0) << "of " << kRounds << " rounds";
  for (int who = 0; who < kSenders; ++who) EXPECT_EQ(next[who], kRounds * kPerRound);
  EXPECT_EQ(next[kSenders], kRounds);
}

}  // namespace
