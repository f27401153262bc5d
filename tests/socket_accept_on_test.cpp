// MySocket::AcceptOn: a TCP listener or a UDP server on one local address only, against plain
// loopback peers. 127.0.0.2 is a second local address on Linux (the whole of 127/8 is
// loopback), so a listener on 127.0.0.1 must turn away what comes to 127.0.0.2.
#include <gtest/gtest.h>
#include <ovcomm/MySocket.h>

#include <cstdio>
#include <string>

#include "support/hosts_file.h"
#include "support/names.h"
#include "support/socket_peer.h"
#include "support/socket_probe.h"

namespace {

using namespace ovtest;

// Binds sock to address and a free port; 0 when none could be had.
unsigned AcceptOnFree(MySocket& sock, const std::string& address, bool datagram) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::uint16_t port = datagram ? FreeUdpPort() : FreeTcpPort();
    if (port != 0 && sock.AcceptOn(address, port, 8)) return port;
    if (sock.GetLastError() != 10048) return 0;
  }
  return 0;
}

// Whether a TCP client reaches a listener on every address through 127.0.0.2: where it does
// not, this machine cannot show that a listener on one address turns the others away.
bool SecondLoopbackWorks() {
  Plain listener = Plain::Tcp();
  if (!listener.Bind("0.0.0.0", 0) || !listener.Listen(1)) return false;
  Plain client = Plain::Tcp();
  return client.Connect(listener.LocalPort(), "127.0.0.2");
}

// Whether the platform refuses to bind a UDP socket to an address that is not this machine's.
// Wine binds one all the same.
bool UdpBindRefusesForeignAddress() {
  Plain probe = Plain::Udp();
  return !probe.Bind("192.0.2.1", 0);
}

class SocketAcceptOn : public ::testing::TestWithParam<bool> {};  // datagram or not

INSTANTIATE_TEST_SUITE_P(Types, SocketAcceptOn, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Udp" : "Tcp");
                         });

TEST_P(SocketAcceptOn, ServesItsAddressAndTurnsAwayAnotherLocalOne) {
  if (!SecondLoopbackWorks())
    GTEST_SKIP() << "127.0.0.2 does not reach a listener on every address here";
  const bool datagram = GetParam();
  Script script;
  Probe server(script);
  ASSERT_TRUE(server.Create(datagram ? kSocketUdp : kSocketTcp, 0));
  const unsigned port = AcceptOnFree(server, "127.0.0.1", datagram);
  ASSERT_NE(port, 0u) << server.GetLastError();
  EXPECT_EQ(server.GetSocketState(), kStateListening);
  const auto p = static_cast<std::uint16_t>(port);

  if (datagram) {
    // A datagram to the other address goes nowhere; one sent after it to the bound address
    // arrives, and then the first would have arrived before it.
    Plain client = Plain::Udp();
    ASSERT_EQ(client.SendTo("elsewhere", p, "127.0.0.2"), 9);
    ASSERT_EQ(client.SendTo("here", p, "127.0.0.1"), 4);
    ASSERT_TRUE(server.WaitForData(kEventMs));
    unsigned char buffer[64];
    const int n = server.Read(buffer, sizeof buffer);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n > 0 ? n : 0), "here");
    EXPECT_EQ(server.GetDataSize(), 0);
    // Replies go to the latest sender, as with Accept.
    EXPECT_EQ(server.Send(std::string("back")), 4);
    char reply[8];
    EXPECT_EQ(client.Recv(reply, sizeof reply, kEventMs), 4);
    return;
  }
  Plain away = Plain::Tcp();
  EXPECT_FALSE(away.Connect(p, "127.0.0.2")) << "a connection to 127.0.0.2 was taken";
  Plain client = Plain::Tcp();
  ASSERT_TRUE(client.Connect(p, "127.0.0.1"));
  ASSERT_TRUE(script.WaitFor(Hook::kAccept));
  EXPECT_EQ(script.Count(Hook::kAccept), 1);
}

TEST_P(SocketAcceptOn, AllZerosListensOnEveryAddress) {
  if (!SecondLoopbackWorks())
    GTEST_SKIP() << "127.0.0.2 does not reach a listener on every address here";
  const bool datagram = GetParam();
  Script script;
  Probe server(script);
  ASSERT_TRUE(server.Create(datagram ? kSocketUdp : kSocketTcp, 0));
  const unsigned port = AcceptOnFree(server, "0.0.0.0", datagram);
  ASSERT_NE(port, 0u) << server.GetLastError();
  const auto p = static_cast<std::uint16_t>(port);
  if (datagram) {
    Plain client = Plain::Udp();
    ASSERT_EQ(client.SendTo("second", p, "127.0.0.2"), 6);
    EXPECT_TRUE(server.WaitForData(kEventMs));
    return;
  }
  Plain client = Plain::Tcp();
  EXPECT_TRUE(client.Connect(p, "127.0.0.2"));
  EXPECT_TRUE(script.WaitFor(Hook::kAccept));
}

TEST_P(SocketAcceptOn, NameResolvesAsConnectResolvesIt) {
  if (!HostsFileNames("localhost"))
    GTEST_SKIP() << "localhost is not answered by the hosts file first: the lookup could "
                    "leave the machine";
  const bool datagram = GetParam();
  Script script;
  Probe server(script);
  ASSERT_TRUE(server.Create(datagram ? kSocketUdp : kSocketTcp, 0));
  const std::string name = "localhost";
  const unsigned port = AcceptOnFree(server, name, datagram);
  ASSERT_NE(port, 0u) << server.GetLastError();
  EXPECT_EQ(name, "localhost");
  const auto p = static_cast<std::uint16_t>(port);
  if (datagram) {
    Plain client = Plain::Udp();
    ASSERT_EQ(client.SendTo("hi", p, "127.0.0.1"), 2);
    EXPECT_TRUE(server.WaitForData(kEventMs));
  } else {
    Plain client = Plain::Tcp();
    EXPECT_TRUE(client.Connect(p, "127.0.0.1"));
    EXPECT_TRUE(script.WaitFor(Hook::kAccept));
  }
}

struct BadListen {
  const char* what;
  std::string address;
  unsigned port;  // 0: a free one
  int error;
};

// Every failure leaves the socket created and untouched: the same object then listens.
TEST_P(SocketAcceptOn, BadAddressOrPortFailsWithItsNumberAndLeavesTheSocketCreated) {
  const bool datagram = GetParam();
  const BadListen cases[] = {
      // 192.0.2.0/24 is set aside for documentation: never an address of this machine.
      {"not a local address", "192.0.2.1", 0, 10049},
      // A single label this long is no name any resolver would send a query for.
      {"a name longer than 259", std::string(260, 'a'), 0, 10022},
      {"a port above 65535", "127.0.0.1", 65536, 10022},
  };
  for (const BadListen& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.error == 10049 && datagram && !UdpBindRefusesForeignAddress()) {
      std::printf("skipped: this platform binds a UDP socket to an address that is not local\n");
      continue;
    }
    Script script;
    Probe server(script);
    ASSERT_TRUE(server.Create(datagram ? kSocketUdp : kSocketTcp, 0));
    const unsigned port = c.port ? c.port : (datagram ? FreeUdpPort() : FreeTcpPort());
    EXPECT_FALSE(server.AcceptOn(c.address, port, 8));
    EXPECT_EQ(server.GetLastError(), c.error);
    EXPECT_EQ(server.GetSocketState(), kStateCreated);
    EXPECT_NE(AcceptOnFree(server, "127.0.0.1", datagram), 0u) << server.GetLastError();
    EXPECT_EQ(server.GetSocketState(), kStateListening);
  }
}

TEST_P(SocketAcceptOn, WithoutASocketOrWhenListeningFailsAsAcceptDoes) {
  const bool datagram = GetParam();
  Script script;
  Probe server(script);
  EXPECT_FALSE(server.AcceptOn("127.0.0.1", FreeTcpPort(), 8));
  EXPECT_EQ(server.GetLastError(), 10038);
  ASSERT_TRUE(server.Create(datagram ? kSocketUdp : kSocketTcp, 0));
  ASSERT_NE(AcceptOnFree(server, "127.0.0.1", datagram), 0u);
  EXPECT_FALSE(server.AcceptOn("127.0.0.1", FreeTcpPort(), 8));
  EXPECT_EQ(server.GetLastError(), 10056);
  EXPECT_EQ(server.GetSocketState(), kStateListening);
}

// Two listeners on one port, each on its own address: each gets only its own clients.
TEST(SocketAcceptOnTcp, TwoAddressesShareAPort) {
  if (!SecondLoopbackWorks())
    GTEST_SKIP() << "127.0.0.2 does not reach a listener on every address here";
  Script firstScript, secondScript;
  Probe first(firstScript), second(secondScript);
  ASSERT_TRUE(first.Create(kSocketTcp, 0));
  ASSERT_TRUE(second.Create(kSocketTcp, 0));
  const unsigned port = AcceptOnFree(first, "127.0.0.1", false);
  ASSERT_NE(port, 0u);
  ASSERT_TRUE(second.AcceptOn("127.0.0.2", port, 8)) << second.GetLastError();
  const auto p = static_cast<std::uint16_t>(port);
  Plain a = Plain::Tcp(), b = Plain::Tcp(), c = Plain::Tcp();
  ASSERT_TRUE(a.Connect(p, "127.0.0.1"));
  ASSERT_TRUE(b.Connect(p, "127.0.0.2"));
  ASSERT_TRUE(c.Connect(p, "127.0.0.2"));
  ASSERT_TRUE(firstScript.WaitFor(Hook::kAccept));
  ASSERT_TRUE(secondScript.WaitFor(Hook::kAccept, 2));
  EXPECT_EQ(firstScript.Count(Hook::kAccept), 1);
  EXPECT_EQ(secondScript.Count(Hook::kAccept), 2);
}

}  // namespace
