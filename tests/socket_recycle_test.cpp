// What the read thread allocates once a host has read a queueful: the records and arrays of a
// drained queue come back to it, so a host that reads in bursts costs it no allocation per
// chunk, and small datagrams handed out by GetPacket leave their arrays with the read thread.
// The program counts the allocations of every thread but the test's own; where the library's
// allocations cannot be seen from here (a DLL with its own runtime) the tests skip.
#include <gtest/gtest.h>
#include <ovcomm/MySocket.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "support/names.h"
#include "support/socket_peer.h"
#include "support/socket_probe.h"

namespace {

std::atomic<long long> g_otherThreadNews{0};
thread_local bool t_testThread = false;

void* Allocate(std::size_t size) {
  if (!t_testThread) g_otherThreadNews.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace ovtest;

// Fills sock's queue to its limit from peer (1024-byte chunks), then drains it all at once.
// Returns the bytes read.
long long FillAndDrain(MySocket& sock, Plain& peer, int bytes) {
  // One send: the read thread finds whole buffers waiting, not the tail of a trickle.
  if (!peer.SendAll(std::string(static_cast<std::size_t>(bytes), 'r'))) return -1;
  long long read = 0;
  unsigned char buffer[1024];
  Eventually([&] {
    for (int n; (n = sock.Read(buffer, sizeof buffer)) > 0;) read += n;
    return read >= bytes;
  });
  return read;
}

TEST(SocketRecycling, DrainingAFullQueueLeavesTheReadThreadNothingToAllocate) {
  t_testThread = true;
  QuietHost sock;
  Plain peer;
  ASSERT_TRUE(Serve(sock, &peer));  // 1024-byte receive buffers, the default 256 KiB limit
  const int bytes = 240 * 1024;     // about a queueful: 240 records of 1088 bytes charged
  // Rounds of the same: the first allocates the records; after it every record comes back.
  const long long before = g_otherThreadNews.load();
  ASSERT_EQ(FillAndDrain(sock, peer, bytes), bytes);
  const long long first = g_otherThreadNews.load() - before;
  if (first == 0) GTEST_SKIP() << "the library's allocations are not seen from this program";
  long long later = 0;
  for (int round = 0; round < 3; ++round) {
    const long long start = g_otherThreadNews.load();
    ASSERT_EQ(FillAndDrain(sock, peer, bytes), bytes);
    later += g_otherThreadNews.load() - start;
  }
  // A ring of 16 records leaves most records and arrays of a queueful to allocate again every
  // round (about nine tenths of the first round's allocations); a short chunk now and then
  // still costs one or two (its small copy, and a receive array for the record that brought
  // that copy back), more of them when the read thread keeps up with the arriving bytes.
  EXPECT_LT(later / 3, first / 2) << "first round " << first << ", three later " << later;
  t_testThread = false;
}

TEST(SocketRecycling, SmallDatagramsTakenWithGetPacketLeaveTheirArraysBehind) {
  t_testThread = true;
  QuietHost sock;
  ASSERT_TRUE(sock.Create(kSocketUdp, 0));
  const unsigned port = AcceptOnFreePort(sock, true);  // 2048-byte buffers
  ASSERT_NE(port, 0u);
  Plain sender = PlainUdp();
  ASSERT_TRUE(sender.Valid());
  auto exchange = [&](int count) {
    int got = 0;
    for (int i = 0; i < count; ++i) {
      if (sender.SendTo(std::string(64, 'd'), static_cast<std::uint16_t>(port)) != 64) return -1;
      // One at a time, taken before the next is sent, so nothing is dropped.
      Eventually([&] {
        unsigned char* data = nullptr;
        int length = 0;
        if (!sock.GetPacket(data, &length)) return false;
        got += length == 64 && data[0] == 'd';
        delete[] data;
        return true;
      });
    }
    return got;
  };
  const long long warm = g_otherThreadNews.load();
  ASSERT_EQ(exchange(20), 20);  // warms the records up
  if (g_otherThreadNews.load() == warm)
    GTEST_SKIP() << "the library's allocations are not seen from this program";
  const long long start = g_otherThreadNews.load();
  ASSERT_EQ(exchange(200), 200);
  const long long readThread = g_otherThreadNews.load() - start;
  // The test thread's own copies are not counted; before, the read thread made an array for
  // every datagram.
  EXPECT_LT(readThread, 20);
  t_testThread = false;
}

}  // namespace
