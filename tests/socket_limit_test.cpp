// The receive limit: a TCP reader that stops receiving while the host does not read (the peer
// is held back, nothing is lost), a UDP reader that drops and counts what does not fit, and
// Disconnect or destruction ending a reader that waits for room.
#include <gtest/gtest.h>
#include <ovcomm/MySocket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "support/names.h"
#include "support/socket_peer.h"
#include "support/socket_probe.h"

namespace {

using namespace ovtest;

unsigned char PatternByte(long long offset) { return static_cast<unsigned char>(offset % 251); }

// Writes total bytes of the pattern and counts how far it got.
class PatternWriter {
 public:
  PatternWriter(Plain& peer, long long total)
      : thread_([this, &peer, total] {
          std::string block(251 * 256, '\0');
          for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(PatternByte(i));
          while (sent_ < total) {
            const long long n =
                std::min<long long>(total - sent_, static_cast<long long>(block.size()));
            if (!peer.SendAll(block.data(), static_cast<int>(n))) return;
            sent_ += n;
          }
        }) {}
  ~PatternWriter() { thread_.join(); }
  long long Sent() const { return sent_.load(); }
  void Join() { thread_.join(); }

 private:
  std::atomic<long long> sent_{0};
  std::thread thread_;
};

// True once the writer's count has not moved for a while: the peer is held back.
bool Stalls(const PatternWriter& writer) {
  long long last = -1;
  return Eventually([&] {
    const long long now = writer.Sent();
    if (now != last) {
      last = now;
      std::this_thread::sleep_for(Ms(100));
      return false;
    }
    return true;
  });
}

TEST(SocketReceiveLimit, DefaultsTo256KiBAndRefusesNegativeSizes) {
  QuietHost sock;
  EXPECT_EQ(sock.GetReceiveLimit(), 256 * 1024);
  EXPECT_FALSE(sock.SetReceiveLimit(-1));
  EXPECT_EQ(sock.GetLastError(), 10022);
  EXPECT_EQ(sock.GetReceiveLimit(), 256 * 1024);
  EXPECT_TRUE(sock.SetReceiveLimit(0));
  EXPECT_EQ(sock.GetReceiveLimit(), 0);
  EXPECT_EQ(sock.GetDroppedDatagrams(), 0);
}

// The host does not read while the peer sends far more than the limit: the queue stops at the
// limit, memory with it, and once the host reads, every byte arrives in order.
TEST(SocketReceiveLimit, StreamHoldsThePeerBackAndLosesNothing) {
  const long long total = 1LL << 30;
  const int limit = 256 * 1024;
  QuietHost sock;
  Plain peer;
  ASSERT_TRUE(Serve(sock, &peer));
  sock.SetBufferSize(16384);
  const long long residentBefore = ResidentBytes();
  PatternWriter writer(peer, total);
  ASSERT_TRUE(Stalls(writer));
  EXPECT_LT(writer.Sent(), total) << "nothing held the peer back";
  // The reader looks at the limit before each receive: the last chunk may cross it.
  const int bound = limit + 16384;
  EXPECT_LE(sock.GetDataSize(), bound);
  if (residentBefore > 0) {
    // The queue's arrays, plus what the sanitizers' allocators keep beside them.
    EXPECT_LT(ResidentBytes() - residentBefore, 4LL * limit + (16LL << 20));
  }

  // Every chunk is compared with the pattern as it runs on from the chunk's offset.
  std::string pattern(250 + 16384, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(PatternByte(i));
  long long offset = 0;
  const auto deadline = std::chrono::steady_clock::now() + Ms(120000);
  while (offset < total && std::chrono::steady_clock::now() < deadline) {
    unsigned char* data = nullptr;
    int length = 0;
    if (!sock.GetPacket(data, &length)) {
      std::this_thread::yield();
      continue;
    }
    EXPECT_LE(sock.GetDataSize(), bound);
    ASSERT_LE(length, 16384);
    const bool same = std::memcmp(data, pattern.data() + offset % 251, length) == 0;
    delete[] data;
    ASSERT_TRUE(same) << "bytes out of order near offset " << offset;
    offset += length;
  }
  EXPECT_EQ(offset, total);
}

// A full queue's reader waits for room; Disconnect and destruction must still end it at once.
TEST(SocketReceiveLimit, DisconnectAndDestructionEndAReaderWaitingForRoom) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "disconnect");
    auto* sock = new QuietHost;
    Plain peer;
    ASSERT_TRUE(Serve(*sock, &peer));
    sock->SetBufferSize(1024);
    ASSERT_TRUE(sock->SetReceiveLimit(4096));
    PatternWriter writer(peer, 64LL << 20);
    ASSERT_TRUE(Stalls(writer));
    EXPECT_LE(sock->GetDataSize(), 4096 + 1024);
    const auto start = std::chrono::steady_clock::now();
    if (destroy) {
      delete sock;
      sock = nullptr;
    } else {
      sock->Disconnect();
      EXPECT_TRUE(Eventually([&] { return sock->closes.load() == 1; }, kQuickMs));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, Ms(kQuickMs));
    peer.ShutdownWrite();  // ends the writer
    delete sock;
  }
}

// Lifting the limit, or raising it, lets a waiting reader go on at once.
TEST(SocketReceiveLimit, RaisingTheLimitWakesAWaitingReader) {
  QuietHost sock;
  Plain peer;
  ASSERT_TRUE(Serve(sock, &peer));
  sock.SetBufferSize(1024);
  ASSERT_TRUE(sock.SetReceiveLimit(8192));
  PatternWriter writer(peer, 4LL << 20);
  ASSERT_TRUE(Stalls(writer));
  EXPECT_LE(sock.GetDataSize(), 8192 + 1024);
  ASSERT_TRUE(sock.SetReceiveLimit(0));
  EXPECT_TRUE(Eventually([&] { return sock.GetDataSize() == (4 << 20); }));
}

// A line longer than the limit, in small pieces: the reader must go past the limit for it, or
// ReadString would wait for ever.
TEST(SocketReceiveLimit, ALineLongerThanTheLimitStillArrives) {
  QuietHost sock;
  Plain peer;
  ASSERT_TRUE(Serve(sock, &peer));
  sock.SetBufferSize(1024);
  ASSERT_TRUE(sock.SetReceiveLimit(4096));
  const std::string line = std::string(64 * 1024, 'x') + "\r\n";
  std::thread writer([&] {
    for (std::size_t at = 0; at < line.size(); at += 512)
      if (!peer.SendAll(line.substr(at, 512))) return;
  });
  std::string got;
  EXPECT_TRUE(Eventually([&] { return sock.ReadString(got); })) << sock.GetDataSize() << " queued";
  writer.join();
  EXPECT_EQ(got, line);
}

// Small chunks are queued in arrays of their own size: a queue of 16 KiB buffers whose limit
// holds four of them still takes a hundred 10-byte pieces.
TEST(SocketReceiveLimit, SmallChunksCountTheirOwnSize) {
  QuietHost sock;
  Plain peer;
  ASSERT_TRUE(Serve(sock, &peer));
  sock.SetBufferSize(16384);
  ASSERT_TRUE(sock.SetReceiveLimit(4 * (16384 + 64)));
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(peer.SendAll(std::string(10, static_cast<char>('0' + i % 10))));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(Eventually([&] { return sock.GetDataSize() == 1000; })) << sock.GetDataSize();
}

// A datagram server with room for four datagrams: the rest of a burst is dropped and counted,
// and what was queued plus what was dropped is everything that was sent.
TEST(SocketReceiveLimit, DatagramsThatDoNotFitAreDroppedAndCounted) {
  QuietHost sock;
  ASSERT_TRUE(sock.Create(kSocketUdp, 200));
  // Room for four 200-byte buffers with their 64 bytes of bookkeeping each.
  ASSERT_TRUE(sock.SetReceiveLimit(4 * (200 + 64)));
  const unsigned port = AcceptOnFreePort(sock, true);
  ASSERT_NE(port, 0u);
  Plain peer = PlainUdp();
  const int sent = 50;
  for (int i = 0; i < sent; ++i)
    ASSERT_EQ(peer.SendTo(std::string(100, static_cast<char>('a' + i % 26)),
                          static_cast<std::uint16_t>(port)),
              100);
  ASSERT_TRUE(Eventually([&] { return sock.GetNumPackets() + sock.GetDroppedDatagrams() == sent; }))
      << sock.GetNumPackets() << " queued, " << sock.GetDroppedDatagrams() << " dropped";
  EXPECT_EQ(sock.GetNumPackets(), 4);
  EXPECT_EQ(sock.GetDroppedDatagrams(), sent - 4);
  // The first four came through whole, in order.
  for (int i = 0; i < 4; ++i) {
    unsigned char* data = nullptr;
    int length = 0;
    ASSERT_TRUE(sock.GetPacket(data, &length));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(length)),
              std::string(100, static_cast<char>('a' + i)));
    delete[] data;
  }
  // Room again: the next datagram is queued.
  ASSERT_EQ(peer.SendTo("again", static_cast<std::uint16_t>(port)), 5);
  ASSERT_TRUE(Eventually([&] { return sock.GetNumPackets() == 1; }));
  EXPECT_EQ(sock.GetDroppedDatagrams(), sent - 4);
  // A new socket starts counting again.
  sock.Disconnect();
  ASSERT_TRUE(sock.Create(kSocketUdp, 0));
  EXPECT_EQ(sock.GetDroppedDatagrams(), 0);
}

}  // namespace
