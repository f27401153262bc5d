// MySocket over TCP against real loopback peers: clients, listeners, served connections, their
// hooks and threads, states and error numbers, and sending.
#include <gtest/gtest.h>
#include <ovcomm/MySocket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/hosts_file.h"
#include "support/names.h"
#include "support/socket_fixtures.h"
#include "support/socket_peer.h"
#include "support/socket_probe.h"

namespace {

using namespace ovtest;

// Connects sock to a plain listener and returns the accepted end.
Plain ConnectTo(Probe& sock, Script& script, Plain& listener, const std::string& host) {
  if (!sock.Create(kSocketTcp, 0)) return Plain();
  if (!sock.Connect(host, listener.LocalPort())) return Plain();
  Plain conn = listener.Accept(kEventMs);
  if (!script.WaitFor(Hook::kConnect)) return Plain();
  return conn;
}

// A client connected through Create and Connect, once OnConnect has run.
class SocketTcpConnected : public ConnectedClient {};

TEST_F(SocketTcpConnected, HooksRunOnTheReadThreadInOrder) {
  EXPECT_EQ(script.Calls(Hook::kConnect)[0].value, 0);
  EXPECT_EQ(sock.GetSocketState(), kStateConnected);
  EXPECT_TRUE(sock.IsOpen());

  // O K CR LF x: one chunk, handed to the data hook and then queued.
  ASSERT_TRUE(conn.SendAll("OK\r\nx"));
  ASSERT_TRUE(script.WaitFor(Hook::kReceived));
  std::string line;
  ASSERT_TRUE(sock.ReadString(line));
  EXPECT_EQ(line, "OK\r\n");
  EXPECT_EQ(sock.GetDataSize(), 1);
  EXPECT_EQ(sock.GetNumPackets(), 1);

  // An orderly close by the peer ends the connection: OnClose(0), no socket.
  conn.Close();
  ASSERT_TRUE(script.WaitFor(Hook::kClose));
  EXPECT_EQ(sock.GetSocketState(), kStateClosed);
  EXPECT_FALSE(sock.IsOpen());
  EXPECT_EQ(sock.GetLastError(), 0);

  const std::vector<Call> calls = script.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].hook, Hook::kConnect);
  EXPECT_EQ(calls[1].hook, Hook::kReceiveData);
  EXPECT_EQ(calls[1].value, 5);
  EXPECT_EQ(calls[1].data, "OK\r\nx");
  EXPECT_EQ(calls[2].hook, Hook::kReceived);
  EXPECT_EQ(calls[3].hook, Hook::kClose);
  EXPECT_EQ(calls[3].value, kCloseEnded);
  for (const Call& c : calls) {
    EXPECT_EQ(c.thread, calls[0].thread);
    EXPECT_NE(c.thread, std::this_thread::get_id());
  }
  // What was queued outlives the connection, and the object has no socket any more.
  unsigned char rest;
  EXPECT_EQ(sock.Read(&rest, 1), 1);
  EXPECT_EQ(rest, 'x');
  EXPECT_TRUE(sock.Create(kSocketTcp, 0));
}

TEST_F(SocketTcpConnected, ResetByPeerEndsTheConnectionWithOnClose0) {
  conn.SetResetOnClose();
  conn.Close();
  ASSERT_TRUE(script.WaitFor(Hook::kClose));
  EXPECT_EQ(script.Calls(Hook::kClose)[0].value, kCloseEnded);
  EXPECT_EQ(sock.GetSocketState(), kStateClosed);
  EXPECT_TRUE(sock.Create(kSocketTcp, 0));
}

TEST(SocketTcpClient, LocalhostResolves) {
  if (!ovtest::HostsFileNames("localhost"))
    GTEST_SKIP() << "localhost is not answered by the hosts file first: the lookup could "
                    "leave the machine";
  Plain listener = PlainListener();
  Script script;
  Probe sock(script);
  Plain conn = ConnectTo(sock, script, listener, "localhost");
  ASSERT_TRUE(conn.Valid());
  EXPECT_EQ(script.Calls(Hook::kConnect)[0].value, 0);
}

TEST(SocketTcpClient, ConnectLeavesTheHostStringUnchanged) {
  Plain listener = PlainListener();
  Script script;
  Probe sock(script);
  const std::string original = "127.0.0.1";
  std::string host = original;
  Plain conn = ConnectTo(sock, script, listener, host);
  ASSERT_TRUE(conn.Valid());
  EXPECT_EQ(host, original);
  EXPECT_EQ(host.size(), original.size());
  // The same string connects again, also after a Disconnect.
  sock.Disconnect();
  ASSERT_TRUE(script.WaitFor(Hook::kClose));
  ASSERT_TRUE(sock.Create(kSocketTcp, 0));
  ASSERT_TRUE(sock.Connect(host, listener.LocalPort()));
  EXPECT_TRUE(listener.Accept(kEventMs).Valid());
  EXPECT_EQ(host, original);
}

TEST(SocketTcpClient, HostTextEndsAtTheFirstNul) {
  Plain listener = PlainListener();
  for (const std::string& host : {std::string("127.0.0.1\0garbage", 17),
                                  std::string("127.0.0.1\0", 10) + std::string(300, 'x')}) {
    Script script;
    Probe sock(script);
    const std::string copy = host;
    Plain conn = ConnectTo(sock, script, listener, host);
    EXPECT_TRUE(conn.Valid()) << "host of " << host.size() << " characters";
    ASSERT_TRUE(script.WaitFor(Hook::kConnect));
    EXPECT_EQ(script.Calls(Hook::kConnect)[0].value, 0);
    EXPECT_EQ(host, copy);
  }
}

// A single label this long is no name any resolver would send a query for, so even a library
// that forgot the check would not reach a name server.
TEST(SocketTcpClient, NameLongerThan259FailsWith10022BeforeAnythingStarts) {
  Plain listener = PlainListener();
  for (int type : {kSocketTcp, kSocketUdp}) {
    SCOPED_TRACE("type " + std::to_string(type));
    Script script;
    Probe sock(script);
    ASSERT_TRUE(sock.Create(type, 0));
    const std::string longName(260, 'a');
    EXPECT_FALSE(sock.Connect(longName, listener.LocalPort()));
    EXPECT_EQ(sock.GetLastError(), 10022);
    EXPECT_EQ(sock.GetSocketState(), kStateCreated);
    EXPECT_EQ(longName, std::string(260, 'a'));
    std::this_thread::sleep_for(Ms(200));
    EXPECT_EQ(script.Count(Hook::kConnect), 0);
    // The earlier target was not overwritten and nothing was started: the socket connects.
    ASSERT_TRUE(sock.Connect("127.0.0.1", listener.LocalPort()));
    ASSERT_TRUE(script.WaitFor(Hook::kConnect));
    EXPECT_EQ(script.Calls(Hook::kConnect)[0].value, 0);
    if (type == kSocketTcp) {
      EXPECT_TRUE(listener.Accept(kEventMs).Valid());
    }
  }
}

TEST(SocketTcpClient, RefusedConnectReportsOnConnectAndStaysCreated) {
  Plain holder = Plain::Tcp();
  ASSERT_TRUE(holder.Bind("127.0.0.1", 0));  // bound, not listening: connects are refused
  Script script;
  Probe sock(script);
  ASSERT_TRUE(sock.Create(kSocketTcp, 0));
  ASSERT_TRUE(sock.Connect("127.0.0.1", holder.LocalPort()));
  ASSERT_TRUE(script.WaitFor(Hook::kConnect));
  const Call c = script.Calls(Hook::kConnect)[0];
  EXPECT_EQ(c.value, 10061);
  EXPECT_NE(c.thread, std::this_thread::get_id());
  EXPECT_EQ(sock.GetLastError(), 10061);
  std::this_thread::sleep_for(Ms(300));
  EXPECT_EQ(script.Count(Hook::kClose), 0);
  EXPECT_EQ(sock.GetSocketState(), kStateCreated);
  // The refused socket is still the object's: a new one needs a Disconnect first.
  EXPECT_FALSE(sock.Create(kSocketTcp, 0));
  EXPECT_EQ(sock.GetLastError(), 10013);
}

TEST(SocketTcpClient, ConnectToPortZeroProceedsAndFailsLater) {
  Script script;
  Probe sock(script);
  ASSERT_TRUE(sock.Create(kSocketTcp, 0));
  EXPECT_TRUE(sock.Connect("127.0.0.1", 0));
  ASSERT_TRUE(script.WaitFor(Hook::kConnect));
  EXPECT_NE(script.Calls(Hook::kConnect)[0].value, 0);
  EXPECT_EQ(sock.GetSocketState(), kStateCreated);
}

TEST_F(SocketTcpConnected, ConnectOnConnectedStreamFailsWith10056) {
  ASSERT_EQ(sock.GetSocketState(), kStateConnected);
  EXPECT_FALSE(sock.Connect("127.0.0.1", listener.LocalPort()));
  EXPECT_EQ(sock.GetLastError(), 10056);
  EXPECT_EQ(sock.GetSocketState(), kStateConnected);
  EXPECT_FALSE(sock.Accept(0, 1));
  EXPECT_EQ(sock.GetLastError(), 10056);
  std::this_thread::sleep_for(Ms(100));
  EXPECT_EQ(script.Count(Hook::kConnect), 1);
}

// A second Connect while the first attempt on the same socket is still under way must neither
// start a second read thread nor wait for an attempt that may never end.
TEST(SocketTcpClient, ConnectWhileOwnAttemptIsUnderWayStartsNoSecondReadThread) {
  Plain stuckListener = Plain::Tcp();
  Plain filler = Plain::Tcp();
  ASSERT_TRUE(stuckListener.Bind("127.0.0.1", 0) && stuckListener.Listen(0) &&
              filler.Connect(stuckListener.LocalPort()));
  Plain good = PlainListener();
  Script script;
  Probe sock(script);
  ASSERT_TRUE(sock.Create(kSocketTcp, 0));
  ASSERT_TRUE(sock.Connect("127.0.0.1", stuckListener.LocalPort()));
  std::this_thread::sleep_for(Ms(200));
  ASSERT_EQ(script.Count(Hook::kConnect), 0) << "the connect was answered: backlog not full";

  auto second =
      std::async(std::launch::async, [&] { return sock.Connect("127.0.0.1", good.LocalPort()); });
  const bool returned = second.wait_for(Ms(kQuickMs)) == std::future_status::ready;
  if (!returned) sock.Disconnect();  // frees a Connect that waits, so the test can end
  ASSERT_TRUE(returned) << "Connect waited for the attempt under way";
  EXPECT_FALSE(second.get());
  EXPECT_NE(sock.GetLastError(), 0);
  EXPECT_FALSE(good.Accept(200).Valid()) << "a second connection was made";
  sock.Disconnect();
  ASSERT_TRUE(script.WaitFor(Hook::kConnect));
  ASSERT_TRUE(sock.Create(kSocketTcp, 0));
  EXPECT_EQ(script.Count(Hook::kConnect), 1);
}

TEST(SocketTcpClient, OnReceiveTakingTheArrayKeepsItOutOfTheQueue) {
  Script script;
  script.onData = [](MySocket&, unsigned char* data, int) {
    delete[] data;
    return true;
  };
  Probe sock(script);
  Plain peer;
  ASSERT_TRUE(Serve(sock, &peer));
  ASSERT_TRUE(peer.SendAll("abc"));
  ASSERT_TRUE(script.WaitFor(Hook::kReceiveData));
  ASSERT_TRUE(peer.SendAll("def"));
  ASSERT_TRUE(Eventually([&] { return script.Received() == "abcdef"; })) << script.Received();
  std::this_thread::sleep_for(Ms(100));
  EXPECT_EQ(sock.GetDataSize(), 0);
  EXPECT_EQ(sock.GetNumPackets(), 0);
  EXPECT_EQ(script.Count(Hook::kReceived), 0);
}

// A peer writes more than the send buffers hold while the host drains: nothing lost or
// reordered, every chunk reported once.
// The served end of a connection, from the first byte on.
class SocketTcpServed : public ServedSocket {};

TEST_F(SocketTcpServed, BulkTransferArrivesWholeAndInOrder) {
  std::string data(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 3);
  std::atomic<bool> sent{false};
  std::thread writer([&] { sent = peer.SendAll(data); });
  const std::string got = ReadUntil(sock, data.size(), 60000);
  writer.join();
  EXPECT_TRUE(sent.load());
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_TRUE(script.Received() == data) << "the data hook saw other bytes than were queued";
}

// --- Listeners and served connections -------------------------------------------------------

TEST(SocketTcpServer, ListenerHandsConnectionsToServedObjects) {
  Script served1Script;
  Script served2Script;
  Probe served1(served1Script);
  Probe served2(served2Script);
  std::atomic<int> accepted{0};
  Script listenScript;
  listenScript.onAccept = [&](MySocket&, SocketHandle h) {
    (accepted++ == 0 ? served1 : served2).AcceptServiceSocket(h);
    return true;
  };
  Probe listener(listenScript);
  ASSERT_TRUE(listener.Create(kSocketTcp, 0));
  const unsigned port = AcceptOnFreePort(listener, false);
  ASSERT_NE(port, 0u);
  EXPECT_EQ(listener.GetSocketState(), kStateListening);
  EXPECT_FALSE(listener.IsOpen());

  // One MySocket client and one plain client.
  Script clientScript;
  Probe client(clientScript);
  ASSERT_TRUE(client.Create(kSocketTcp, 0));
  ASSERT_TRUE(client.Connect("127.0.0.1", port));
  ASSERT_TRUE(clientScript.WaitFor(Hook::kConnect));
  ASSERT_EQ(clientScript.Calls(Hook::kConnect)[0].value, 0);
  ASSERT_TRUE(listenScript.WaitFor(Hook::kAccept));
  Plain plain = Plain::Tcp();
  ASSERT_TRUE(plain.Connect(static_cast<std::uint16_t>(port)));
  ASSERT_TRUE(listenScript.WaitFor(Hook::kAccept, 2));
  ASSERT_TRUE(Eventually([&] { return served2.GetSocketState() == kStateConnected; }));
  EXPECT_EQ(served1.GetSocketState(), kStateConnected);
  EXPECT_EQ(served1.GetSocketType(), kSocketTcp);
  EXPECT_TRUE(served1.IsOpen());

  EXPECT_EQ(client.SendLine("ping"), 6);
  std::string line;
  ASSERT_TRUE(Eventually([&] { return served1.ReadString(line); }));
  EXPECT_EQ(line, "ping\r\n");
  EXPECT_EQ(served1.SendLine("pong"), 6);
  ASSERT_TRUE(Eventually([&] { return client.ReadString(line); }));
  EXPECT_EQ(line, "pong\r\n");

  ASSERT_TRUE(plain.SendAll("hi\n"));
  ASSERT_TRUE(Eventually([&] { return served2.ReadString(line); }));
  EXPECT_EQ(line, "hi\n");
  EXPECT_EQ(served2.Send(std::string("yo")), 2);
  EXPECT_EQ(plain.RecvExact(2, kEventMs), "yo");

  // Threads: both OnAccept calls on one accept thread; each served object on its own read
  // thread; none on this one.
  const std::vector<Call> accepts = listenScript.Calls(Hook::kAccept);
  ASSERT_EQ(accepts.size(), 2u);
  EXPECT_EQ(accepts[0].thread, accepts[1].thread);
  EXPECT_NE(accepts[0].thread, std::this_thread::get_id());
  const auto t1 = served1Script.Calls(Hook::kReceiveData).at(0).thread;
  const auto t2 = served2Script.Calls(Hook::kReceiveData).at(0).thread;
  EXPECT_NE(t1, t2);
  EXPECT_NE(t1, accepts[0].thread);
  EXPECT_NE(t1, std::this_thread::get_id());
  EXPECT_NE(t1, clientScript.Calls(Hook::kConnect)[0].thread);
  EXPECT_EQ(served1Script.Count(Hook::kConnect), 0);

  // The client ends: the served object's read thread reports OnClose(0).
  client.Disconnect();
  ASSERT_TRUE(served1Script.WaitFor(Hook::kClose));
  EXPECT_EQ(served1Script.Calls(Hook::kClose)[0].value, kCloseEnded);
  EXPECT_EQ(served1Script.Calls(Hook::kClose)[0].thread, t1);
  EXPECT_EQ(served1.GetSocketState(), kStateClosed);

  // Disconnect on the listener ends its accept thread without a hook call.
  listener.Disconnect();
  ASSERT_TRUE(listener.Create(kSocketTcp, 0));
  EXPECT_EQ(listenScript.Count(Hook::kClose), 0);
  plain.Close();
  ASSERT_TRUE(served2Script.WaitFor(Hook::kClose));
}

TEST(SocketTcpServer, PortInUseFailsWith10048AndStaysCreated) {
  for (int type : {kSocketTcp, kSocketUdp}) {
    SCOPED_TRACE("type " + std::to_string(type));
    Script firstScript;
    Probe first(firstScript);
    ASSERT_TRUE(first.Create(type, 0));
    const unsigned port = AcceptOnFreePort(first, type == kSocketUdp);
    ASSERT_NE(port, 0u);
    Script script;
    Probe second(script);
    ASSERT_TRUE(second.Create(type, 0));
    EXPECT_FALSE(second.Accept(port, 1));
    EXPECT_EQ(second.GetLastError(), 10048);
    EXPECT_EQ(second.GetSocketState(), kStateCreated);
  }
}

// A listener that served a connection and closed it leaves the port in TIME_WAIT; started
// again on the same port it must bind at once.
TEST(SocketTcpServer, ListenerRestartsOnTheSamePortAfterServing) {
  Script servedScript;
  Probe served(servedScript);
  Script script;
  script.onAccept = [&](MySocket&, SocketHandle h) {
    served.AcceptServiceSocket(h);
    return true;
  };
  Probe listener(script);
  ASSERT_TRUE(listener.Create(kSocketTcp, 0));
  const unsigned port = AcceptOnFreePort(listener, false);
  ASSERT_NE(port, 0u);
  Plain client = Plain::Tcp();
  ASSERT_TRUE(client.Connect(static_cast<std::uint16_t>(port)));
  ASSERT_TRUE(Eventually([&] { return served.GetSocketState() == kStateConnected; }));
  // The server side closes first, so its end of the connection lingers.
  served.Disconnect();
  char byte;
  EXPECT_LE(client.Recv(&byte, 1, kEventMs), 0);
  client.Close();
  listener.Disconnect();
  ASSERT_TRUE(listener.Create(kSocketTcp, 0));
  EXPECT_TRUE(listener.Accept(port, 8)) << listener.GetLastError();
  Plain again = Plain::Tcp();
  EXPECT_TRUE(again.Connect(static_cast<std::uint16_t>(port)));
  EXPECT_TRUE(script.WaitFor(Hook::kAccept, 2));
}

TEST(SocketTcpServer, DefaultOnAcceptClosesEveryConnection) {
  Script script;
  Probe listener(script);
  ASSERT_TRUE(listener.Create(kSocketTcp, 0));
  const unsigned port = AcceptOnFreePort(listener, false);
  ASSERT_NE(port, 0u);
  for (int i = 0; i < 3; ++i) {
    Plain c = Plain::Tcp();
    ASSERT_TRUE(c.Connect(static_cast<std::uint16_t>(port)));
    char byte;
    EXPECT_LE(c.Recv(&byte, 1, kEventMs), 0) << "connection " << i << " left open";
  }
  EXPECT_EQ(script.Count(Hook::kAccept), 3);
  EXPECT_EQ(listener.GetSocketState(), kStateListening);
}

// A client that resets its connection while it waits in the backlog: Windows reports the reset
// from accept itself, Wine a connection that is not connected. The listener goes on accepting
// the next client.
TEST(SocketTcpServer, AConnectionResetBeforeItIsAcceptedEndsNothing) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  Script script;
  int seen = 0;
  script.onAccept = [&](MySocket&, SocketHandle) {
    std::unique_lock<std::mutex> lock(mutex);
    // The first connection keeps the accept thread here while the second comes and goes.
    if (seen++ == 0)
      changed.wait_for(lock, std::chrono::milliseconds(kEventMs), [&] { return release; });
    return false;  // closed by the listener
  };
  Probe listener(script);
  ASSERT_TRUE(listener.Create(kSocketTcp, 0));
  const unsigned port = AcceptOnFreePort(listener, false);
  ASSERT_NE(port, 0u);
  Plain first = Plain::Tcp();
  ASSERT_TRUE(first.Connect(static_cast<std::uint16_t>(port)));
  ASSERT_TRUE(script.WaitFor(Hook::kAccept));
  Plain reset = Plain::Tcp();
  ASSERT_TRUE(reset.Connect(static_cast<std::uint16_t>(port)));
  reset.SetResetOnClose();
  reset.Close();
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  // Whatever accept made of the reset one, the next client is taken and closed.
  Plain next = Plain::Tcp();
  ASSERT_TRUE(next.Connect(static_cast<std::uint16_t>(port)));
  char byte;
  EXPECT_LE(next.Recv(&byte, 1, kEventMs), 0) << "the next client was never accepted";
  EXPECT_EQ(script.Count(Hook::kClose), 0);
  EXPECT_EQ(listener.GetSocketState(), kStateListening) << "error " << listener.GetLastError();
}

TEST(SocketTcpServer, AcceptInConnectedOrListeningStateFailsWith10056) {
  Script script;
  Probe listener(script);
  ASSERT_TRUE(listener.Create(kSocketTcp, 0));
  const unsigned port = AcceptOnFreePort(listener, false);
  ASSERT_NE(port, 0u);
  EXPECT_FALSE(listener.Accept(port, 1));
  EXPECT_EQ(listener.GetLastError(), 10056);
  EXPECT_FALSE(listener.Connect("127.0.0.1", port));
  EXPECT_EQ(listener.GetLastError(), 10056);
  EXPECT_EQ(listener.GetSocketState(), kStateListening);

  Script servedScript;
  Probe served(servedScript);
  Plain peer;
  ASSERT_TRUE(Serve(served, &peer));
  EXPECT_FALSE(served.Accept(0, 1));
  EXPECT_EQ(served.GetLastError(), 10056);
  EXPECT_EQ(served.GetSocketState(), kStateConnected);
}

TEST(SocketTcpServer, SendOnListenerFailsWith10057) {
  Script script;
  Probe listener(script);
  ASSERT_TRUE(listener.Create(kSocketTcp, 0));
  ASSERT_NE(AcceptOnFreePort(listener, false), 0u);
  EXPECT_EQ(listener.Send(std::string("x")), -1);
  EXPECT_EQ(listener.GetLastError(), 10057);
}

struct BadHandle {
  const char* name;
  int kind;  // 0 the invalid value, 1 an unconnected TCP socket, 2 an unbound UDP socket
};

void PrintTo(const BadHandle& c, std::ostream* os) { *os << c.name; }

class SocketAcceptServiceSocket : public ::testing::TestWithParam<BadHandle> {};

TEST_P(SocketAcceptServiceSocket, HandleWithoutPeerLeavesTheObjectUnchanged) {
  for (bool created : {false, true}) {
    SCOPED_TRACE(created ? "created datagram object" : "new object");
    Script script;
    Probe sock(script);
    if (created) {
      ASSERT_TRUE(sock.Create(kSocketUdp, 300));
      EXPECT_FALSE(sock.Create(kSocketTcp, 0));  // leaves 10013 in last error
    }
    SocketHandle h = kNoHandle;
    if (GetParam().kind == 1) h = Plain::Tcp().Release();
    if (GetParam().kind == 2) h = Plain::Udp().Release();
    const int state = sock.GetSocketState();
    const int type = sock.GetSocketType();
    const int error = sock.GetLastError();
    sock.AcceptServiceSocket(h);  // takes the handle over: closed by the library
    EXPECT_EQ(sock.GetSocketState(), state);
    EXPECT_EQ(sock.GetSocketType(), type);
    EXPECT_EQ(sock.GetLastError(), error);
    std::this_thread::sleep_for(Ms(100));
    EXPECT_EQ(script.Calls().size(), 0u);
    if (created) {
      // Still the same datagram socket, with its buffer size.
      const unsigned port = AcceptOnFreePort(sock, true);
      ASSERT_NE(port, 0u);
      Plain peer = PlainUdp();
      ASSERT_EQ(peer.SendTo(std::string(301, 'z'), static_cast<std::uint16_t>(port)), 301);
      ASSERT_TRUE(script.WaitFor(Hook::kClose));
      EXPECT_EQ(sock.GetLastError(), 10040);
    } else {
      EXPECT_TRUE(sock.Create(kSocketTcp, 0));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Handles, SocketAcceptServiceSocket,
                         ::testing::Values(BadHandle{"Invalid", 0}, BadHandle{"Unconnected", 1},
                                           BadHandle{"UnboundDatagram", 2}),
                         [](const ::testing::TestParamInfo<BadHandle>& info) {
                           return info.param.name;
                         });

// A handle wider than the platform's descriptors: its low bits name a connected socket of the
// process, which must be neither served nor closed.
TEST(SocketTcpServer, AcceptServiceSocketRefusesAHandleWiderThanADescriptor) {
  if (sizeof(SocketHandle) < 8) GTEST_SKIP() << "handles here are as wide as the platform's";
  Plain client, served;
  ASSERT_TRUE(MakeTcpPair(&client, &served));
  Script script;
  Probe sock(script);
  // Shifted in two steps: where handles are 32 bits wide the test has skipped already.
  const SocketHandle wide = ((SocketHandle(1) << 16) << 16) | served.Get();
  sock.AcceptServiceSocket(wide);
  EXPECT_EQ(sock.GetLastError(), 10038);
  EXPECT_EQ(sock.GetSocketState(), kStateClosed);
  ASSERT_TRUE(client.SendAll("still mine"));
  EXPECT_EQ(served.RecvExact(10, kEventMs), "still mine");
  std::this_thread::sleep_for(Ms(50));
  EXPECT_EQ(script.Calls().size(), 0u);
}

TEST(SocketTcpServer, AcceptServiceSocketReplacesTheObjectsSocket) {
  Script script;
  Probe sock(script);
  Plain first;
  ASSERT_TRUE(Serve(sock, &first));
  ASSERT_TRUE(first.SendAll("1"));
  ASSERT_TRUE(script.WaitFor(Hook::kReceived));
  Plain second;
  ASSERT_TRUE(Serve(sock, &second));
  // The first connection was disconnected, its read thread ended with OnClose(0), and only
  // the second one is served.
  char byte;
  EXPECT_LE(first.Recv(&byte, 1, kEventMs), 0);
  ASSERT_TRUE(script.WaitFor(Hook::kClose));
  ASSERT_TRUE(second.SendAll("2"));
  ASSERT_TRUE(script.WaitFor(Hook::kReceived, 2));
  EXPECT_EQ(ReadAll(sock), "12");
  EXPECT_EQ(sock.Send(std::string("back")), 4);
  EXPECT_EQ(second.RecvExact(4, kEventMs), "back");
  EXPECT_EQ(sock.GetSocketState(), kStateConnected);
}

// Accepting fails while still listening because no descriptor is left for the next
// connection: the listener must neither end nor spin, and serves the waiting connection once
// descriptors are free again.
TEST(SocketTcpServer, ListenerSurvivesRunningOutOfDescriptors) {
  if (!DescriptorFiller::Supported()) GTEST_SKIP() << "cannot exhaust handles here";
  std::mutex keptMutex;
  std::vector<Plain> kept;
  Script script;
  script.onAccept = [&](MySocket&, SocketHandle h) {
    std::lock_guard<std::mutex> lock(keptMutex);
    kept.emplace_back(h);
    return true;
  };
  Probe listener(script);
  ASSERT_TRUE(listener.Create(kSocketTcp, 0));
  const unsigned port = AcceptOnFreePort(listener, false);
  ASSERT_NE(port, 0u);
  Plain first = Plain::Tcp();  // made before the descriptors run out
  Plain second = Plain::Tcp();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    // A blocked accept has already reserved the descriptor for the connection it is waiting
    // for; the first connection takes it and is kept, so the accept for the second finds none.
    DescriptorFiller filler;
    ASSERT_TRUE(filler.Fill());
    ASSERT_TRUE(first.Connect(static_cast<std::uint16_t>(port)));
    ASSERT_TRUE(second.Connect(static_cast<std::uint16_t>(port)));
    const bool firstAccepted = script.WaitFor(Hook::kAccept);
    EXPECT_TRUE(Eventually([&] { return listener.GetLastError() == 10024; }, kQuickMs))
        << "last error " << listener.GetLastError();
    std::this_thread::sleep_for(Ms(200));
    filler.Release();
    ASSERT_TRUE(firstAccepted);
  }
  EXPECT_EQ(script.Count(Hook::kClose), 0);
  EXPECT_EQ(listener.GetSocketState(), kStateListening);
  ASSERT_TRUE(script.WaitFor(Hook::kAccept, 2)) << "the waiting connection was never served";
  Plain third = Plain::Tcp();
  ASSERT_TRUE(third.Connect(static_cast<std::uint16_t>(port)));
  ASSERT_TRUE(script.WaitFor(Hook::kAccept, 3));
  EXPECT_EQ(script.Count(Hook::kClose), 0);
  listener.Disconnect();
  EXPECT_EQ(listener.GetSocketState(), kStateClosed);
}

// A failure that is no shortage ends listening for good: the listening socket is shut down
// under the library, so every accept on it fails with 10022. The listener closes, OnClose(2)
// runs once on the accept thread, and the last error keeps the reason, inside the hook and
// after it. The object can listen again afterwards.
TEST(SocketTcpServer, ListenerThatCannotAcceptAnyMoreEndsWithOnClose2AndItsError) {
  if (!ListenerShutdownSupported()) GTEST_SKIP() << "a listener cannot be broken from outside here";
  std::atomic<int> errorInHook{-1};
  Script script;
  script.onClose = [&](MySocket& s, int) { errorInHook = s.GetLastError(); };
  Probe listener(script);
  ASSERT_TRUE(listener.Create(kSocketTcp, 0));
  const unsigned port = AcceptOnFreePort(listener, false);
  ASSERT_NE(port, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // blocked in accept
  ASSERT_TRUE(ShutDownListener(static_cast<std::uint16_t>(port)));

  ASSERT_TRUE(script.WaitFor(Hook::kClose));
  const std::vector<Call> closes = script.Calls(Hook::kClose);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].value, kCloseListenerFailed);
  EXPECT_NE(closes[0].thread, std::this_thread::get_id());
  EXPECT_EQ(errorInHook.load(), 10022);
  EXPECT_EQ(listener.GetLastError(), 10022);
  EXPECT_EQ(listener.GetSocketState(), kStateClosed);
  EXPECT_EQ(script.Count(Hook::kAccept), 0);
  // The library closed the socket: nothing listens on the port any more.
  Plain refused = Plain::Tcp();
  EXPECT_FALSE(refused.Connect(static_cast<std::uint16_t>(port)));

  // A set-up waits for the ended accept thread; the same port binds again and is served.
  ASSERT_TRUE(listener.Create(kSocketTcp, 0));
  ASSERT_TRUE(listener.Accept(port, 8)) << listener.GetLastError();
  Plain client = Plain::Tcp();
  ASSERT_TRUE(client.Connect(static_cast<std::uint16_t>(port)));
  ASSERT_TRUE(script.WaitFor(Hook::kAccept));
  EXPECT_EQ(script.Count(Hook::kClose), 1);
  EXPECT_EQ(listener.GetSocketState(), kStateListening);
}

// --- Sending --------------------------------------------------------------------------------

struct LineCase {
  const char* name;
  int eol;
  std::string line;
  std::string wire;  // what the peer must see
  int result;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class SocketSendLine : public ServedSocket, public ::testing::WithParamInterface<LineCase> {};

// Any number a host passes to SetEolFormat must be a value of the type, not only 0 to 2.
static_assert(std::is_same<std::underlying_type<MySocket::eolFormat>::type, int>::value,
              "eolFormat holds any int");

TEST_P(SocketSendLine, AppendsTheTerminatorOfTheMode) {
  const LineCase& c = GetParam();
  if (c.eol >= 0) sock.SetEolFormat(static_cast<MySocket::eolFormat>(c.eol));
  EXPECT_EQ(sock.SendLine(c.line), c.result);
  // A marker sent after the line shows where the line's bytes end.
  ASSERT_EQ(sock.Send(std::string("#")), 1);
  EXPECT_EQ(peer.RecvExact(c.wire.size() + 1, kEventMs), c.wire + "#");
  EXPECT_TRUE(peer.Quiet(50));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SocketSendLine,
    ::testing::Values(LineCase{"DefaultCrLf", -1, "abc", "abc\r\n", 5},
                      LineCase{"EmptyDefault", -1, "", "\r\n", 2},
                      LineCase{"CrLf", 1, "line", "line\r\n", 6},
                      LineCase{"Lf", 2, "line", "line\n", 5},
                      LineCase{"Nul", 0, "line", std::string("line\0", 5), 5},
                      LineCase{"EmptyNul", 0, "", std::string("\0", 1), 1},
                      LineCase{"EmbeddedNulKept", 2, std::string("a\0b", 3),
                               std::string("a\0b\n", 4), 4},
                      LineCase{"OtherModeSendsNothing", 7, "abc", "", 5},
                      LineCase{"OtherModeEmpty", 7, "", "", 2},
                      LineCase{"LargestModeSendsNothing", 0x7FFFFFFF, "abcd", "", 6}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; });

class SocketTcpSend : public ServedSocket {};

TEST_F(SocketTcpSend, StringFormSendsEmbeddedNulsAndLengthZeroFails) {
  const std::string data("x\0y\0", 4);
  EXPECT_EQ(sock.Send(data), 4);
  EXPECT_EQ(peer.RecvExact(4, kEventMs), data);

  const unsigned char byte = 'b';
  EXPECT_EQ(sock.Send(&byte, 0), -1);
  EXPECT_EQ(sock.GetLastError(), 10014);
  EXPECT_EQ(sock.Send(&byte, -3), -1);
  EXPECT_EQ(sock.GetLastError(), 10014);
  EXPECT_EQ(sock.Send(nullptr, 1), -1);
  EXPECT_EQ(sock.GetLastError(), 10014);
  EXPECT_EQ(sock.Send(std::string()), -1);
  EXPECT_EQ(sock.GetLastError(), 10014);
  EXPECT_EQ(sock.WriteData(&byte, 0), 0xFFFFFFFFu);
  EXPECT_EQ(sock.WriteData(&byte, 1), 1u);
  EXPECT_EQ(peer.RecvExact(1, kEventMs), "b");
  EXPECT_TRUE(peer.Quiet(50));
  EXPECT_EQ(sock.GetSocketState(), kStateConnected);
}

TEST_F(SocketTcpSend, LargeSendGoesOutWhole) {
  std::string data(4 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i ^ (i >> 9));
  std::string got;
  std::thread reader([&] { got = peer.RecvExact(data.size(), 60000); });
  EXPECT_EQ(sock.Send(data), static_cast<int>(data.size()));
  reader.join();
  EXPECT_TRUE(got == data);
}

// A send to a peer that has gone must fail with an error, never raise a signal that would end
// the host's process.
TEST_F(SocketTcpSend, SendAfterPeerResetFailsWithoutEndingTheProcess) {
  peer.SetResetOnClose();
  peer.Close();
  const std::string chunk(65536, 's');
  ASSERT_TRUE(Eventually([&] { return sock.Send(chunk) == -1; }));
  // The read thread sees the reset too and ends the connection.
  ASSERT_TRUE(script.WaitFor(Hook::kClose));
  EXPECT_EQ(sock.GetSocketState(), kStateClosed);
  EXPECT_EQ(sock.Send(chunk), -1);
  EXPECT_EQ(sock.GetLastError(), 10057);
}

}  // namespace
