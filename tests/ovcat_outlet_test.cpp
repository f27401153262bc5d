// An outlet whose thread hangs in a send when its owner gives up: once left, the thread never
// touches the hub (which the run then frees), and when its send returns it lets go of what its
// write holds (a serial port it closes, so that the device can be opened again).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "outlet.h"
#include "platform.h"
#include "socket_link.h"

#if defined(__linux__)
#include <sys/resource.h>
#endif

namespace {

using ovcat::Clock;
using ovcat::Hub;
using ovcat::Outlet;

// A destination that takes nothing until it is let go.
struct HangingDevice {
  std::mutex mutex;
  std::condition_variable changed;
  bool in_write = false, released = false;

  bool Write() {
    std::unique_lock<std::mutex> lock(mutex);
    in_write = true;
    changed.notify_all();
    changed.wait(lock, [this] { return released; });
    return true;
  }
  void WaitInWrite() {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [this] { return in_write; }));
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
};

TEST(OvcatOutlet, ALeftThreadLeavesTheHubAloneAndDropsItsWriteWhenItsSendReturns) {
  auto device = std::make_shared<HangingDevice>();
  std::unique_ptr<Hub> hub(new Hub);
  // The write's captures stand for what a sink holds: they go when the thread ends.
  std::weak_ptr<HangingDevice> held = device;
  std::unique_ptr<Outlet> outlet(
      new Outlet(*hub, [device](const unsigned char*, std::size_t) { return device->Write(); }));
  HangingDevice& d = *device;
  device.reset();
  outlet->Push("data");
  d.WaitInWrite();
  EXPECT_FALSE(outlet->Settle(std::chrono::milliseconds(50)));
  ASSERT_TRUE(outlet->Leave());
  EXPECT_TRUE(Outlet::AnyLeft());
  Outlet* left = outlet.release();
  hub.reset();  // the run is over: its hub is freed while the send still hangs
  ASSERT_FALSE(held.expired());
  held.lock()->Release();
  // The thread ends without a word to the freed hub, and with it the write and its captures.
  const Clock::time_point until = Clock::now() + std::chrono::seconds(10);
  while (!held.expired() && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(held.expired());
  EXPECT_TRUE(left->finished());
  while (Outlet::AnyLeft() && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(Outlet::AnyLeft());
  // Its thread has ended: the outlet can go after all.
  delete left;
}

TEST(OvcatOutlet, AnOutletWhoseThreadEndedIsNotLeft) {
  Hub hub;
  Outlet outlet(hub, [](const unsigned char*, std::size_t) { return true; });
  outlet.Push("data");
  ASSERT_TRUE(outlet.Settle(std::chrono::seconds(10)));
  EXPECT_FALSE(outlet.Leave());
  EXPECT_FALSE(Outlet::AnyLeft());
}

// A loop with more to do at once waits with a deadline that has just passed: that wait returns
// without giving the processor away. A timed wait on a condition would sleep until the timer,
// which the kernel lets fire a little late, went off: a switch per round of a replay.
TEST(OvcatHub, AWaitWhoseDeadlineHasPassedKeepsTheProcessor) {
#if defined(__linux__)
  Hub hub;
  std::uint64_t seen = 0;
  rusage before{}, after{};
  ASSERT_EQ(getrusage(RUSAGE_THREAD, &before), 0);
  for (int i = 0; i < 200; ++i) hub.Wait(seen, Clock::now());
  ASSERT_EQ(getrusage(RUSAGE_THREAD, &after), 0);
  // Nothing else takes the hub's lock: no wait at all, so no switch the thread asked for.
  EXPECT_LT(after.ru_nvcsw - before.ru_nvcsw, 20);
#else
  GTEST_SKIP() << "counts the thread's voluntary switches, which only Linux reports";
#endif
}

// The news of a stream's chunk, of either kind, wakes a main thread that waits until woken.
TEST(OvcatHub, AChunkWakesAWaitWithoutANearDeadline) {
  const std::vector<std::pair<const char*, std::function<void(Hub&)>>> kinds = {
      {"a chunk with more behind it", [](Hub& hub) { hub.NotifySoon(); }},
      {"a chunk that came alone", [](Hub& hub) { hub.NotifyData(); }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.first);
    Hub hub;
    std::uint64_t seen = 0;
    std::thread hook([&] {
      // Most likely once the main thread sleeps; before, the news shortens its wait instead.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      kind.second(hub);
    });
    const Clock::time_point start = Clock::now();
    hub.Wait(seen, start + std::chrono::seconds(60));
    hook.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  }
}

// A chunk that came alone while the main thread was busy is taken at once: the next wait does
// not sleep at all.
TEST(OvcatHub, AChunkThatCameAloneWhileTheMainThreadWasBusyEndsTheNextWaitAtOnce) {
#if defined(__linux__)
  Hub hub;
  std::uint64_t seen = 0;
  rusage before{}, after{};
  ASSERT_EQ(getrusage(RUSAGE_THREAD, &before), 0);
  for (int i = 0; i < 200; ++i) {
    hub.NotifyData();
    hub.Wait(seen, Clock::now() + std::chrono::seconds(60));
  }
  ASSERT_EQ(getrusage(RUSAGE_THREAD, &after), 0);
  // A nap per round would be 200 switches the thread asked for.
  EXPECT_LT(after.ru_nvcsw - before.ru_nvcsw, 20);
#else
  GTEST_SKIP() << "counts the thread's voluntary switches, which only Linux reports";
#endif
}

// Chunks with more behind them make the main thread nap for kSoon, and further chunks of either
// kind do not cut the nap short: a bulk stream wakes it once per nap, not once per chunk.
TEST(OvcatHub, ChunksWithMoreBehindThemMakeTheWaitANapThatOtherChunksLeaveAlone) {
  Hub hub;
  std::uint64_t seen = 0;
  std::atomic<bool> done{false};
  std::thread hook([&] {
    for (int i = 0; i < 10000000 && !done.load(); ++i) {
      hub.NotifySoon();
      hub.NotifyData();
    }
  });
  for (int round = 0; round < 5; ++round) {
    hub.NotifySoon();
    const Clock::time_point start = Clock::now();
    hub.Wait(seen, start + std::chrono::seconds(60));
    const Clock::duration took = Clock::now() - start;
    EXPECT_GE(took, ovcat::kSoon);
    EXPECT_LT(took, std::chrono::seconds(30));
  }
  done.store(true);
  hook.join();
  // No chunk counted as an event: the loop polls its endpoints after every wait anyway.
  EXPECT_EQ(seen, 0u);
}

// A destination whose writes each wait for a permit, and that counts the writes begun. A write
// begins only after the outlet has dealt with the one before (and told the hub, if it did).
struct GatedDevice {
  std::mutex mutex;
  std::condition_variable changed;
  int permits = 0, begun = 0;
  bool fail = false;

  bool Write() {
    std::unique_lock<std::mutex> lock(mutex);
    ++begun;
    changed.notify_all();
    changed.wait(lock, [this] { return permits > 0; });
    --permits;
    return !fail;
  }
  void Permit(int n) {
    std::lock_guard<std::mutex> lock(mutex);
    permits += n;
    changed.notify_all();
  }
  bool WaitBegun(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return begun >= n; });
  }
};

// The hub's events so far, without waiting.
std::uint64_t EventsOf(Hub& hub) {
  std::uint64_t seen = 0;
  hub.Wait(seen, Clock::now());
  return seen;
}

// A sending thread tells the hub only what the main thread found wanting: room (once the queue
// is down to half of the limit it asked for), the end of the queue, or a failure. Writes nobody
// waits for wake nobody.
TEST(OvcatOutlet, TellsTheHubOnlyOfTheRoomOrTheEndThatWasFoundWanting) {
  struct Case {
    const char* what;
    std::function<void(Outlet&)> ask;  // with four 1 KiB chunks queued, the first in its write
    std::vector<std::uint64_t> told;   // the hub's events once write 2, 3, 4 have begun
    std::uint64_t at_end;              // and once the thread has ended (its end is told)
  };
  const std::vector<Case> cases = {
      {"nobody asks", [](Outlet&) {}, {0, 0, 0}, 1},
      // 4 KiB queued: no room under 4 KiB, told once 2 KiB are left (after the second write).
      {"no room under 4 KiB", [](Outlet& o) { EXPECT_FALSE(o.Room(4096)); }, {0, 1, 1}, 2},
      {"room under 8 KiB", [](Outlet& o) { EXPECT_TRUE(o.Room(8192)); }, {0, 0, 0}, 1},
      // Something queued: told once all of it went out.
      {"how much is queued", [](Outlet& o) { EXPECT_EQ(o.queued(), 4096u); }, {0, 0, 0}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Hub hub;
    GatedDevice device;
    Outlet outlet(hub, [&device](const unsigned char*, std::size_t) { return device.Write(); });
    for (int i = 0; i < 4; ++i) outlet.Push(std::string(1024, 'x'));
    ASSERT_TRUE(device.WaitBegun(1));
    c.ask(outlet);
    for (int write = 2; write <= 4; ++write) {
      device.Permit(1);
      ASSERT_TRUE(device.WaitBegun(write));
      EXPECT_EQ(EventsOf(hub), c.told[static_cast<std::size_t>(write - 2)]) << "write " << write;
    }
    device.Permit(1);
    ASSERT_TRUE(outlet.Settle(std::chrono::seconds(10)));
    EXPECT_EQ(EventsOf(hub), c.at_end);
  }
}

TEST(OvcatOutlet, TellsTheHubOfAFailedWriteThatNobodyAskedAbout) {
  Hub hub;
  GatedDevice device;
  device.fail = true;
  Outlet outlet(hub, [&device](const unsigned char*, std::size_t) { return device.Write(); });
  outlet.Push("data");
  device.Permit(1);
  std::uint64_t seen = 0;
  const Clock::time_point until = Clock::now() + std::chrono::seconds(10);
  while (seen == 0 && Clock::now() < until) hub.Wait(seen, until);
  EXPECT_GT(seen, 0u);
  EXPECT_TRUE(outlet.failed());
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OVCAT_TEST_OWN_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OVCAT_TEST_OWN_ALLOCATOR 0
#endif
#endif
#ifndef OVCAT_TEST_OWN_ALLOCATOR
#define OVCAT_TEST_OWN_ALLOCATOR 1
#endif

// The main thread takes a stream's receive arrays in batches and releases them together; the
// next batch reuses their memory instead of faulting new pages in, page by page.
TEST(OvcatPlatform, ReceiveArraysReleasedTogetherAreReusedWithoutFaultingPagesIn) {
#if defined(__linux__) && defined(__GLIBC__) && OVCAT_TEST_OWN_ALLOCATOR
  ovcat::PlatformInit();
  constexpr int kArrays = 64;  // 4 MiB of 64 KiB arrays, a library queue's worth
  constexpr std::size_t kSize = 65536;
  auto batch = [] {
    std::vector<std::unique_ptr<unsigned char[]>> arrays;
    for (int i = 0; i < kArrays; ++i) {
      arrays.emplace_back(new unsigned char[kSize]);
      for (std::size_t at = 0; at < kSize; at += 4096) arrays.back()[at] = 1;
    }
  };
  batch();
  rusage before{}, after{};
  ASSERT_EQ(getrusage(RUSAGE_THREAD, &before), 0);
  for (int round = 0; round < 4; ++round) batch();
  ASSERT_EQ(getrusage(RUSAGE_THREAD, &after), 0);
  // Given back and faulted in again, each round would be 1024 faults.
  EXPECT_LT(after.ru_minflt - before.ru_minflt, 256);
#else
  GTEST_SKIP() << "glibc's allocator, which the sanitizers replace";
#endif
}

}  // namespace
