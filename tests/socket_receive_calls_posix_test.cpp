// How many receive calls the read thread makes for what the host reads: with small buffers a
// bulk stream costs far fewer calls than chunks, while every chunk stays within the buffer
// size. The program stands in for the C library's recv (and passes every call on to it) to
// count the calls of every thread but the test's own, so it is built where the library calls
// recv through the dynamic linker.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <ovcomm/MySocket.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <string>

#include "support/names.h"
#include "support/socket_peer.h"
#include "support/socket_probe.h"

namespace {

std::atomic<long long> g_otherThreadReceives{0};
thread_local bool t_testThread = false;

}  // namespace

extern "C" ssize_t recv(int fd, void* buffer, size_t length, int flags) {
  using Recv = ssize_t (*)(int, void*, size_t, int);
  static const Recv next = reinterpret_cast<Recv>(dlsym(RTLD_NEXT, "recv"));
  if (!t_testThread) g_otherThreadReceives.fetch_add(1, std::memory_order_relaxed);
  return next(fd, buffer, length, flags);
}

namespace {

using namespace ovtest;

// A host reading 1 KiB at a time from a socket with 1 KiB buffers: 256 KiB that arrive at once
// take a few receive calls, not one per KiB, and come as chunks of at most 1 KiB, whole and in
// order.
TEST(SocketReceiveCalls, SmallBuffersTakeABurstInFewCalls) {
  t_testThread = true;
  Script script;
  Probe sock(script);
  Plain peer;
  ASSERT_TRUE(Serve(sock, &peer));  // 1024-byte buffers
  ASSERT_TRUE(sock.SetReceiveLimit(0));
  std::string sent(256 * 1024, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 23);
  const long long before = g_otherThreadReceives.load();
  ASSERT_TRUE(peer.SendAll(sent));
  std::string got;
  unsigned char buffer[1024];
  ASSERT_TRUE(Eventually([&] {
    for (int n; (n = sock.Read(buffer, sizeof buffer)) > 0;)
      got.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
    return got.size() >= sent.size();
  }));
  const long long calls = g_otherThreadReceives.load() - before;
  EXPECT_EQ(got, sent);
  ASSERT_GT(calls, 0) << "the library's receive calls are not seen from this program";
  // 256 chunks; one call each before.
  EXPECT_LT(calls, 256 / 8);
  for (const Call& c : script.Calls(Hook::kReceiveData)) ASSERT_LE(c.value, 1024);
  t_testThread = false;
}

}  // namespace
