// An outlet whose thread hangs in a send when its owner gives up: once left, the thread never
// touches the hub (which the run then frees), and when its send returns it lets go of what its
// write holds (a serial port it closes, so that the device can be opened again).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "links.h"
#include "outlet.h"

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

}  // namespace
