// An outlet whose thread hangs in a send when its owner gives up: once left, the thread never
// touches the hub (which the run then frees), and when its send returns it lets go of what its
// write holds (a serial port it closes, so that the device can be opened again).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "outlet.h"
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

}  // namespace
