// MySocket over UDP against plain loopback peers: the datagram client (Connect, the first Send
// starting the read thread), the datagram server replying to the latest sender, datagrams that
// must not stop receiving, and the latest sender's address read while the read thread writes it.
#include <gtest/gtest.h>
#include <ovcomm/MySocket.h>

#include <atomic>
#include <mutex>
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

}  // namespace
