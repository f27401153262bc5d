// WaitForData: a host thread that sleeps until something is queued, and wakes when receiving
// ends instead of sleeping out its time.
#include <gtest/gtest.h>
#include <ovcomm/MySocket.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/socket_peer.h"
#include "support/socket_probe.h"

namespace {

using namespace ovtest;
using Clock = std::chrono::steady_clock;

TEST(SocketWaitForData, ReturnsWhenAChunkArrives) {
  QuietHost sock;
  Plain peer;
  ASSERT_TRUE(Serve(sock, &peer));
  EXPECT_FALSE(sock.WaitForData(0));
  EXPECT_FALSE(sock.WaitForData(20));
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    peer.SendAll("ping");
  });
  EXPECT_TRUE(sock.WaitForData(static_cast<int>(Ms(kEventMs).count())));
  writer.join();
  unsigned char buffer[8];
  EXPECT_EQ(sock.Read(buffer, sizeof buffer), 4);
  EXPECT_FALSE(sock.WaitForData(0));
  // Data already queued: no wait at all.
  ASSERT_TRUE(peer.SendAll("x"));
  ASSERT_TRUE(Eventually([&] { return sock.GetDataSize() == 1; }));
  EXPECT_TRUE(sock.WaitForData(0));
}

// The wait ends when receiving does, long before its time: the peer closing, or Disconnect
// from another host thread.
TEST(SocketWaitForData, EndsWhenReceivingEnds) {
  for (bool peerCloses : {true, false}) {
    SCOPED_TRACE(peerCloses ? "peer closes" : "Disconnect");
    QuietHost sock;
    Plain peer;
    ASSERT_TRUE(Serve(sock, &peer));
    std::thread ender([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (peerCloses)
        peer.Close();
      else
        sock.Disconnect();
    });
    const auto start = Clock::now();
    EXPECT_FALSE(sock.WaitForData(60000));
    EXPECT_LT(Clock::now() - start, Ms(kQuickMs));
    ender.join();
  }
}

}  // namespace

namespace {

// The read thread takes what the socket already holds before it wakes a sleeping host: eight
// chunks that arrived together are all queued when WaitForData returns, though every
// OnReceive() takes a while. The hooks still see every chunk, data before queued, in order.
TEST(SocketWaitForData, WakesOnceWhatArrivedTogetherIsQueued) {
  Script script;
  script.onReceived = [](MySocket&) { std::this_thread::sleep_for(std::chrono::milliseconds(3)); };
  Probe sock(script);
  Plain peer;
  ASSERT_TRUE(Serve(sock, &peer));  // receive buffers of 1024 bytes
  std::atomic<int> queuedAtWake{-1};
  std::thread host([&] {
    if (sock.WaitForData(static_cast<int>(Ms(kEventMs).count())))
      queuedAtWake.store(sock.GetDataSize());
  });
  // The host is asleep by now; one send of 8 KiB reaches the socket as one segment.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(peer.SendAll(std::string(8192, 'b')));
  host.join();
  EXPECT_EQ(queuedAtWake.load(), 8192);
  ASSERT_TRUE(script.WaitFor(Hook::kReceived, 8));
  std::vector<Call> calls = script.Calls();
  ASSERT_EQ(calls.size(), 16u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].hook, i % 2 == 0 ? Hook::kReceiveData : Hook::kReceived) << i;
    if (i % 2 == 0) {
      EXPECT_EQ(calls[i].value, 1024) << i;
    }
  }
  EXPECT_EQ(ReadAll(sock), std::string(8192, 'b'));
}

}  // namespace
