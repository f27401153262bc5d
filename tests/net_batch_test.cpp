// The batch datagram receive: what is already queued comes in one call, in order, each with its
// own sender and length, and a datagram too long for its buffer is an entry of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace {

namespace p = Orvanta::OvComm::platform;

// A datagram socket on loopback with port 0, so the system picks a free port. The address is
// filled in only when opening and binding both worked; otherwise its port stays 0.
struct Udp {
  Udp() {
    p::NetStartup();
    int error = 0;
    s = p::SocketOpen(p::SocketKind::kDatagram, &error);
    p::SocketAddress a{};
    a.family = p::kFamilyIPv4;
    a.address = p::HostToNet32(0x7F000001);
    if (s != p::kNoSocket && p::SocketBind(s, a) == 0) p::SocketLocalName(s, &address);
  }
  ~Udp() {
    if (s != p::kNoSocket) p::SocketClose(s);
  }
  p::NativeSocket s = p::kNoSocket;
  p::SocketAddress address{};
};

TEST(NetBatch, TakesWhatIsQueuedInOrderWithEachSender) {
  Udp receiver, first, second;
  // The constructor cannot report a failure itself, so a port of 0 is caught here. A broken sender
  // shows up in the sends below.
  ASSERT_NE(receiver.address.port, 0);
  // With 16-byte buffers only the 100-byte text is too long. The empty datagram checks that a
  // length of 0 is a valid entry and not taken for an error or an end.
  const std::vector<std::pair<Udp*, std::string>> sent = {
      {&first, "one"}, {&second, "two, longer"}, {&first, std::string(100, 'L')},
      {&second, ""},   {&first, "after"},
  };
  for (const auto& [from, text] : sent) {
    int error = 0;
    ASSERT_EQ(p::SocketSendTo(from->s, text.data(), static_cast<int>(text.size()), receiver.address,
                              &error),
              static_cast<int>(text.size()))
        << error;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // all of them queued

  std::vector<std::vector<unsigned char>> buffers(8, std::vector<unsigned char>(16));
  std::vector<p::Datagram> batch(8);
  std::atomic<bool> cancelled{false};
  std::size_t next = 0;
  // The first call should take all five. The limit of ten calls keeps a receive that returns less
  // from looping for ever, while next carries on across calls.
  for (int call = 0; call < 10 && next < sent.size(); ++call) {
    // Every entry is set up again before each call, because the receive writes its length, error
    // and sender into it.
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i] = {buffers[i].data(), 16, 0, 0, {}};
    int error = 0;
    const int n = p::SocketReceiveBatch(receiver.s, batch.data(), 8, cancelled, &error);
    ASSERT_GE(n, 1) << "error " << error;
    if (call == 0) {
      EXPECT_EQ(n, static_cast<int>(sent.size())) << "not taken in one call";
    }
    for (int i = 0; i < n; ++i, ++next) {
      ASSERT_LT(next, sent.size());
      const auto& [from, text] = sent[next];
      SCOPED_TRACE("datagram " + std::to_string(next));
      // The oversized datagram still uses up its place in the batch, so the ones after it stay
      // matched with what was sent.
      if (text.size() > 16) {
        EXPECT_EQ(batch[i].length, -1);
        EXPECT_EQ(batch[i].error, 10040);
        continue;
      }
      ASSERT_EQ(batch[i].length, static_cast<int>(text.size()));
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buffers[i].data()), text.size()), text);
      EXPECT_EQ(batch[i].from.port, from->address.port);
      EXPECT_EQ(batch[i].from.address, from->address.address);
    }
  }
  EXPECT_EQ(next, sent.size());
}

}  // namespace
