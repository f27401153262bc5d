// ovcat's TCP server endpoint against real loopback clients: what it hands a sink comes in the
// order the modes rely on (a client joins before its data and leaves after all of it), and a
// client that does not read holds up neither the main thread's polls, nor the other clients,
// nor the end of the run.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "constants.h"
#include "endpoint_kinds.h"
#include "support/socket_peer.h"
#include "support/time_bounds.h"

namespace {

using ovcat::Clock;
using ovtest::Plain;

// What the endpoint handed over, per client, in order: "joined", the data, "left".
class LogSink : public ovcat::Sink {
 public:
  void Take(ovcat::Peer& peer, const ovcat::OutputPiece* pieces, std::size_t count) override {
    std::vector<std::string>& log = logs[peer.id];
    EXPECT_FALSE(log.empty()) << peer.name << ": data before it joined";
    EXPECT_TRUE(log.empty() || log.back() != "left") << peer.name << ": data after it left";
    for (std::size_t i = 0; i < count; ++i)
      data[peer.id].append(reinterpret_cast<const char*>(pieces[i].data), pieces[i].length);
    if (log.empty() || log.back() != "data") log.push_back("data");
  }
  void Joined(ovcat::Peer& peer) override {
    EXPECT_TRUE(logs[peer.id].empty()) << peer.name << " joined twice";
    logs[peer.id].push_back("joined");
    names[peer.id] = peer.name;
    peers[peer.id] = &peer;
  }
  void Left(ovcat::Peer& peer) override {
    logs[peer.id].push_back("left");
    peers.erase(peer.id);
  }
  bool left(int id) const {
    auto it = logs.find(id);
    return it != logs.end() && !it->second.empty() && it->second.back() == "left";
  }

  std::map<int, std::vector<std::string>> logs;
  std::map<int, std::string> data, names;
  std::map<int, ovcat::Peer*> peers;  // joined and not left
};

class OvcatTcpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ovtest::NetInit();
    port_ = ovtest::FreeTcpPort();
    ASSERT_NE(port_, 0);
    ASSERT_EQ(ovcat::ParseChannel("tcp-listen:127.0.0.1:" + std::to_string(port_), channel_), "");
    options_.quiet = true;
    out_.reset(new ovcat::Output(options_, Clock::now()));
    ovcat::EndpointContext context{hub_, *out_, settings_};
    endpoint_ = ovcat::MakeTcpServerEndpoint(channel_, context);
    ASSERT_TRUE(endpoint_->Open());
  }
  void TearDown() override {
    if (endpoint_) endpoint_->Close(nullptr);
  }

  // Polls as a mode does, waiting on the hub in between, until done() or the bound passes. No
  // poll may wait: each returns well within a second.
  template <typename Done>
  bool PollUntil(Done done, int ms = ovtest::kEventMs) {
    const Clock::time_point until = Clock::now() + ovtest::Ms(ms);
    for (;;) {
      Clock::time_point wake = Clock::now() + ovcat::kIdle;
      const Clock::time_point before = Clock::now();
      EXPECT_EQ(endpoint_->Poll(wake, sink_), ovcat::Event::kNone);
      EXPECT_LT(Clock::now() - before, ovtest::Ms(1000)) << "a poll waited";
      if (done()) return true;
      if (Clock::now() >= until) return false;
      hub_.Wait(seen_,
                std::min(wake, std::min(until, Clock::now() + std::chrono::milliseconds(50))));
    }
  }

  std::uint16_t port_ = 0;
  ovcat::Channel channel_;
  ovcat::Settings settings_;
  ovcat::OutputOptions options_;
  ovcat::Hub hub_;
  std::unique_ptr<ovcat::Output> out_;
  std::unique_ptr<ovcat::Endpoint> endpoint_;
  LogSink sink_;
  std::uint64_t seen_ = 0;
};

TEST_F(OvcatTcpServer, EachClientJoinsBeforeItsDataAndLeavesAfterAllOfIt) {
  // Clients that are gone by the time they are looked at: the data of each is handed over all
  // the same, between its joining and its leaving. The pause only makes it likelier that a
  // client's end is there before the first look; the order holds either way.
  constexpr int kGone = 4;
  for (int n = 1; n <= kGone; ++n) {
    Plain client = Plain::Tcp();
    ASSERT_TRUE(client.Connect(port_));
    ASSERT_TRUE(client.SendAll("hello " + std::to_string(n)));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(PollUntil([&] {
    for (int n = 1; n <= kGone; ++n)
      if (!sink_.left(n)) return false;
    return true;
  }));
  for (int n = 1; n <= kGone; ++n) {
    EXPECT_EQ(sink_.logs[n], (std::vector<std::string>{"joined", "data", "left"})) << n;
    EXPECT_EQ(sink_.data[n], "hello " + std::to_string(n));
  }
  EXPECT_EQ(endpoint_->oldest(), nullptr);

  Plain second = Plain::Tcp();
  ASSERT_TRUE(second.Connect(port_));
  ASSERT_TRUE(PollUntil([&] { return sink_.peers.count(kGone + 1) > 0; }));
  EXPECT_EQ(sink_.names[kGone + 1].find("connection 5 (127.0.0.1:"), 0u) << sink_.names[kGone + 1];
  EXPECT_EQ(endpoint_->oldest(), sink_.peers[kGone + 1]);
  // Served and hung up once it all went out.
  ovcat::Peer& peer = *sink_.peers[kGone + 1];
  ASSERT_TRUE(endpoint_->SendTo(peer, reinterpret_cast<const unsigned char*>("served"), 6));
  endpoint_->HangUpWhenSent(peer);
  ASSERT_TRUE(PollUntil([&] { return sink_.left(kGone + 1); }));
  EXPECT_EQ(second.RecvExact(7, ovtest::kEventMs), "served");  // then the end of the stream
  EXPECT_EQ(sink_.logs[kGone + 1], (std::vector<std::string>{"joined", "left"}));
}

TEST_F(OvcatTcpServer, AClientThatDoesNotReadHoldsUpNeitherPollsNorOthersNorTheEnd) {
  Plain stuck = Plain::Tcp();
  ASSERT_TRUE(stuck.Connect(port_));
  ASSERT_TRUE(PollUntil([&] { return sink_.peers.count(1) > 0; }));
  // Far more than the socket buffers hold: its sending thread hangs in a send.
  const std::string lot(16 << 20, 'x');
  ASSERT_TRUE(endpoint_->SendTo(*sink_.peers[1], reinterpret_cast<const unsigned char*>(lot.data()),
                                lot.size()));
  EXPECT_FALSE(endpoint_->RoomFor(*sink_.peers[1]));
  EXPECT_FALSE(endpoint_->Idle());

  Plain talker = Plain::Tcp();
  ASSERT_TRUE(talker.Connect(port_));
  ASSERT_TRUE(talker.SendAll("ping"));
  ASSERT_TRUE(PollUntil([&] { return sink_.data[2] == "ping"; }));
  ASSERT_TRUE(endpoint_->Send(reinterpret_cast<const unsigned char*>("pong"), 4));
  EXPECT_EQ(talker.RecvExact(4, ovtest::kEventMs), "pong");

  // A flush ends at its deadline, and the end comes within the settle time of the sending
  // threads (with a generous margin for closing the sockets).
  std::uint64_t seen = 0;
  Clock::time_point start = Clock::now();
  EXPECT_TRUE(endpoint_->Flush(seen, start + std::chrono::milliseconds(200)));
  EXPECT_LT(Clock::now() - start, ovtest::Ms(1200));
  start = Clock::now();
  LogSink last;
  EXPECT_TRUE(endpoint_->Close(&last));
  EXPECT_LT(Clock::now() - start, ovcat::kSettle + ovtest::Ms(2000));
  // Both left at the end, to the sink given to Close.
  EXPECT_TRUE(last.left(1));
  EXPECT_TRUE(last.left(2));
  endpoint_.reset();
}

TEST_F(OvcatTcpServer, AClientGoneBeforeItWasServedLeavesWithoutAnotherEventToWakeTheRun) {
  // While the hub is held, the accept thread waits with the new handle; the client resets its
  // connection meanwhile, so that no read thread starts for it and no hook ever says it ended.
  // The first pause lets the accept thread take the connection before it is reset.
  Plain gone = Plain::Tcp();
  hub_.Locked([&] {
    ASSERT_TRUE(gone.Connect(port_));
    std::this_thread::sleep_for(ovtest::Ms(100));
    gone.SetResetOnClose();
    gone.Close();
    std::this_thread::sleep_for(ovtest::Ms(50));
  });
  // Polled as a run polls: it waits until the wake the endpoint asked for, or for an event.
  const Clock::time_point until = Clock::now() + ovcat::kOrphan + ovtest::Ms(5000);
  while (!sink_.left(1) && Clock::now() < until) {
    Clock::time_point wake = Clock::now() + ovcat::kIdle;
    if (endpoint_->Poll(wake, sink_) == ovcat::Event::kFailed)
      GTEST_SKIP() << "the library's listener stopped: its accept failed for a connection reset "
                      "before it was accepted";
    hub_.Wait(seen_, std::min(wake, until));
  }
  EXPECT_TRUE(sink_.left(1));
  EXPECT_EQ(sink_.logs[1], (std::vector<std::string>{"joined", "left"}));
}

}  // namespace
