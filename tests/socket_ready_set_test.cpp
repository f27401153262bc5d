// ReadySet: host threads waiting on many sockets at once, against real loopback peers. A member
// is returned while it has unread data or has stopped receiving; Wake ends a wait; a socket
// belongs to one set at a time and leaves it when destroyed.
#include <gtest/gtest.h>
#include <ovcomm/MySocket.h>
#include <ovcomm/ReadySet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/names.h"
#include "support/socket_peer.h"
#include "support/socket_probe.h"

namespace {

using namespace ovtest;
using Orvanta::OvComm::ReadySet;
using Clock = std::chrono::steady_clock;

int EventMs() { return static_cast<int>(Ms(kEventMs).count()); }

// Members served over loopback, each with its plain peer.
struct Served {
  explicit Served(int n) {
    for (int i = 0; i < n; ++i) {
      sockets.emplace_back(new QuietHost);
      peers.emplace_back();
      served = served && Serve(*sockets.back(), &peers.back());
    }
  }
  std::vector<std::unique_ptr<QuietHost>> sockets;
  std::vector<Plain> peers;
  bool served = true;
};

std::set<MySocket*> Ready(ReadySet& set, int milliseconds, int max = 256) {
  std::vector<MySocket*> out(static_cast<std::size_t>(max), nullptr);
  const int n = set.Wait(out.data(), max, milliseconds);
  return std::set<MySocket*>(out.begin(), out.begin() + std::max(n, 0));
}

// More members than an event wait of the platform could take, a few of them with data: those
// come back, again and again while their data is unread, and no others.
TEST(ReadySet, ManyMembersOnlyThoseWithDataAreReadyWhileUnread) {
  Served m(80);
  ASSERT_TRUE(m.served);
  ReadySet set;
  for (auto& s : m.sockets) ASSERT_TRUE(set.Add(*s));
  EXPECT_TRUE(Ready(set, 0).empty());

  const std::vector<int> chosen = {0, 17, 63, 64, 79};
  std::set<MySocket*> expected;
  for (int i : chosen) {
    ASSERT_TRUE(m.peers[i].SendAll("data" + std::to_string(i)));
    expected.insert(m.sockets[i].get());
  }
  std::set<MySocket*> seen;
  ASSERT_TRUE(Eventually([&] {
    for (MySocket* s : Ready(set, 100)) seen.insert(s);
    return seen.size() >= expected.size();
  }));
  EXPECT_EQ(seen, expected);
  // Nothing read yet: all of them stay ready.
  EXPECT_EQ(Ready(set, 0), expected);
  for (int i : chosen) EXPECT_EQ(ReadAll(*m.sockets[i]), "data" + std::to_string(i));
  EXPECT_TRUE(Ready(set, 0).empty());
}

// 0 only looks, N waits at least N milliseconds, -1 waits until a member becomes ready.
TEST(ReadySet, TimeoutsZeroBoundedAndUnbounded) {
  Served m(2);
  ASSERT_TRUE(m.served);
  ReadySet set;
  for (auto& s : m.sockets) ASSERT_TRUE(set.Add(*s));
  MySocket* out[4];

  auto start = Clock::now();
  EXPECT_EQ(set.Wait(out, 4, 0), 0);
  EXPECT_LT(Clock::now() - start, Ms(kQuickMs));

  start = Clock::now();
  EXPECT_EQ(set.Wait(out, 4, 150), 0);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_LT(Clock::now() - start, Ms(kQuickMs) + std::chrono::milliseconds(150));

  // Data arriving while the wait is under way, unbounded and bounded.
  for (int timeout : {-1, EventMs()}) {
    SCOPED_TRACE(timeout);
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      m.peers[1].SendAll("late");
    });
    start = Clock::now();
    ASSERT_EQ(set.Wait(out, 4, timeout), 1);
    EXPECT_LT(Clock::now() - start, Ms(kQuickMs));
    EXPECT_EQ(out[0], m.sockets[1].get());
    writer.join();
    EXPECT_EQ(ReadUntil(*m.sockets[1], 4), "late");
  }
  // Bad arguments return at once.
  EXPECT_EQ(set.Wait(nullptr, 4, -1), 0);
  EXPECT_EQ(set.Wait(out, 0, -1), 0);
}

// Wake ends a wait in progress, or the next one when none is, and only that one.
TEST(ReadySet, WakeEndsTheWaitInProgressOrTheNext) {
  Served m(1);
  ASSERT_TRUE(m.served);
  ReadySet set;
  ASSERT_TRUE(set.Add(*m.sockets[0]));
  MySocket* out[2];
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    set.Wake();
  });
  const auto start = Clock::now();
  EXPECT_EQ(set.Wait(out, 2, -1), 0);
  EXPECT_LT(Clock::now() - start, Ms(kQuickMs));
  waker.join();

  // Woken beforehand: the next wait returns 0 at once even with a member ready; the one after
  // that returns the member.
  ASSERT_TRUE(m.peers[0].SendAll("x"));
  ASSERT_TRUE(Eventually([&] { return m.sockets[0]->GetDataSize() == 1; }));
  set.Wake();
  EXPECT_EQ(set.Wait(out, 2, -1), 0);
  ASSERT_EQ(set.Wait(out, 2, -1), 1);
  EXPECT_EQ(out[0], m.sockets[0].get());
}

// A socket is in one set at a time: another set refuses it with 10056 and leaves the socket
// where it was; the same set takes it again as a no-op; once removed, another set takes it.
TEST(ReadySet, OneSetAtATime) {
  Served m(1);
  ASSERT_TRUE(m.served);
  MySocket& sock = *m.sockets[0];
  ReadySet a, b;
  EXPECT_FALSE(a.Remove(sock));
  ASSERT_TRUE(a.Add(sock));
  EXPECT_TRUE(a.Add(sock));
  EXPECT_FALSE(b.Add(sock));
  EXPECT_EQ(sock.GetLastError(), 10056);
  EXPECT_EQ(sock.GetSocketState(), kStateConnected);  // the socket itself carries on
  EXPECT_FALSE(b.Remove(sock));

  ASSERT_TRUE(m.peers[0].SendAll("y"));
  MySocket* out[2];
  ASSERT_EQ(a.Wait(out, 2, EventMs()), 1);
  EXPECT_EQ(b.Wait(out, 2, 0), 0);

  EXPECT_TRUE(a.Remove(sock));
  EXPECT_EQ(a.Wait(out, 2, 0), 0);  // no longer a member, though still ready
  ASSERT_TRUE(b.Add(sock));
  ASSERT_EQ(b.Wait(out, 2, 0), 1);  // ready when added: listed at once
  EXPECT_EQ(out[0], &sock);
}

// A member that is destroyed leaves its set, with data queued and listed as ready, or idle;
// a set that is destroyed lets go of its members, which another set can then take.
TEST(ReadySet, DestroyedMembersLeaveDestroyedSetsLetGo) {
  Served m(3);
  ASSERT_TRUE(m.served);
  MySocket* out[4];
  {
    ReadySet set;
    for (auto& s : m.sockets) ASSERT_TRUE(set.Add(*s));
    ASSERT_TRUE(m.peers[0].SendAll("gone"));
    ASSERT_EQ(set.Wait(out, 4, EventMs()), 1);
    m.sockets[0].reset();  // listed, data unread
    m.sockets[1].reset();  // idle
    EXPECT_EQ(set.Wait(out, 4, 0), 0);
    ASSERT_TRUE(m.peers[2].SendAll("kept"));
    ASSERT_EQ(set.Wait(out, 4, EventMs()), 1);
    EXPECT_EQ(out[0], m.sockets[2].get());
  }
  ReadySet other;
  ASSERT_TRUE(other.Add(*m.sockets[2]));
  ASSERT_EQ(other.Wait(out, 4, 0), 1);
  EXPECT_EQ(ReadAll(*m.sockets[2]), "kept");
  EXPECT_EQ(other.Wait(out, 4, 0), 0);
  m.sockets[2].reset();  // destroyed while in the set that outlives it
  EXPECT_EQ(other.Wait(out, 4, 0), 0);
}

// A member that stops receiving is ready with nothing queued, and stays so: the peer closing,
// a reset, Disconnect, and a socket that never started receiving.
TEST(ReadySet, MembersThatStopReceivingAreReady) {
  Served m(3);
  ASSERT_TRUE(m.served);
  QuietHost fresh;
  ASSERT_TRUE(fresh.Create(kSocketTcp, 0));
  ReadySet set;
  for (auto& s : m.sockets) ASSERT_TRUE(set.Add(*s));
  ASSERT_TRUE(set.Add(fresh));
  EXPECT_EQ(Ready(set, 0), std::set<MySocket*>{&fresh});

  m.peers[0].Close();
  m.peers[1].SetResetOnClose();
  m.peers[1].Close();
  m.sockets[2]->Disconnect();
  const std::set<MySocket*> all = {m.sockets[0].get(), m.sockets[1].get(), m.sockets[2].get(),
                                   &fresh};
  std::set<MySocket*> seen;
  ASSERT_TRUE(Eventually([&] {
    for (MySocket* s : Ready(set, 100)) seen.insert(s);
    return seen == all;
  }));
  for (auto& s : m.sockets) EXPECT_EQ(s->GetDataSize(), 0);
  EXPECT_EQ(Ready(set, 0), all);
  ASSERT_TRUE(set.Remove(fresh));
  EXPECT_EQ(Ready(set, 0).size(), 3u);
}

// With more ready members than a wait takes, the next waits hand out the others first.
TEST(ReadySet, MoreReadyThanMaxTakesTurns) {
  Served m(3);
  ASSERT_TRUE(m.served);
  ReadySet set;
  for (auto& s : m.sockets) ASSERT_TRUE(set.Add(*s));
  for (auto& p : m.peers) ASSERT_TRUE(p.SendAll("z"));
  ASSERT_TRUE(Eventually([&] { return Ready(set, 0).size() == 3; }));
  std::set<MySocket*> seen;
  MySocket* out[1];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(set.Wait(out, 1, 0), 1);
    seen.insert(out[0]);
  }
  EXPECT_EQ(seen.size(), 3u);
}

// The wait ends once what arrived together is all queued: the read thread tells the set once
// per burst, not per chunk (each OnReceive() here takes a while).
class SlowHook : public QuietHost {
 public:
  ~SlowHook() override { DisconnectAndWait(); }
  void OnReceive() override { std::this_thread::sleep_for(std::chrono::milliseconds(3)); }
};

TEST(ReadySet, WaitEndsWithTheWholeBurstQueued) {
  SlowHook sock;
  Plain peer;
  ASSERT_TRUE(Serve(sock, &peer));  // receive buffers of 1024 bytes
  ReadySet set;
  ASSERT_TRUE(set.Add(sock));
  std::atomic<int> queuedAtWake{-1};
  std::thread host([&] {
    MySocket* out[1];
    if (set.Wait(out, 1, EventMs()) == 1) queuedAtWake.store(out[0]->GetDataSize());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(peer.SendAll(std::string(8192, 'c')));
  host.join();
  EXPECT_EQ(queuedAtWake.load(), 8192);
}

// A few host threads, each with a set of its own, drain many members that keep receiving small
// chunks; no wake is lost (a lost one would leave a host waiting its whole bound with data
// queued), and Add and Remove from another thread meanwhile do no harm.
TEST(ReadySet, HostsWithASetEachDrainEverything) {
  constexpr int kMembers = 12, kHosts = 3, kMessages = 300;
  const std::string message(40, 'm');
  Served m(kMembers);
  ASSERT_TRUE(m.served);
  std::vector<std::unique_ptr<ReadySet>> sets;
  for (int h = 0; h < kHosts; ++h) sets.emplace_back(new ReadySet);
  for (int i = 0; i < kMembers; ++i) ASSERT_TRUE(sets[i % kHosts]->Add(*m.sockets[i]));
  std::atomic<int> stalls{0};
  std::vector<long long> got(kMembers, 0);
  std::vector<std::thread> hosts;
  const long long each = static_cast<long long>(kMessages) * static_cast<long long>(message.size());
  for (int h = 0; h < kHosts; ++h)
    hosts.emplace_back([&, h] {
      int done = 0;
      const int mine = kMembers / kHosts;
      while (done < mine) {
        MySocket* out[kMembers];
        const int n = sets[h]->Wait(out, kMembers, EventMs());
        if (n == 0) {
          ++stalls;
          return;
        }
        for (int k = 0; k < n; ++k) {
          int index = 0;
          while (m.sockets[index].get() != out[k]) ++index;
          const long long before = got[index];
          got[index] += static_cast<long long>(ReadAll(*out[k]).size());
          if (before < each && got[index] >= each) ++done;
        }
      }
    });
  std::vector<std::thread> writers;
  for (int i = 0; i < kMembers; ++i)
    writers.emplace_back([&, i] {
      for (int k = 0; k < kMessages; ++k) m.peers[i].SendAll(message);
    });
  // Another thread adds and removes a spare socket meanwhile.
  Served spare(1);
  std::thread churn([&] {
    for (int k = 0; k < 200; ++k) {
      sets[k % kHosts]->Add(*spare.sockets[0]);
      sets[k % kHosts]->Remove(*spare.sockets[0]);
    }
  });
  for (auto& w : writers) w.join();
  churn.join();
  for (auto& t : hosts) t.join();
  EXPECT_EQ(stalls.load(), 0);
  for (int i = 0; i < kMembers; ++i) EXPECT_EQ(got[i], each) << i;
}

}  // namespace
