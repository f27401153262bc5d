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
