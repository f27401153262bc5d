// The socket endpoints against real loopback peers, polled as a mode polls them: a client whose
// device is not there is tried again at the back-off's times while every Poll returns at once,
// and a UDP server hands its datagrams in runs of one sender, keeping what a sink did not
// take.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "constants.h"
#include "endpoint_kinds.h"
#include "names.h"
#include "socket_link.h"
#include "support/socket_peer.h"
#include "support/time_bounds.h"

namespace {

using ovcat::Channel;
using ovcat::ChannelKind;
using ovcat::Clock;
using ovcat::Endpoint;
using ovcat::EndpointContext;
using ovcat::Event;
using ovcat::Hub;
using ovcat::Output;
using ovcat::OutputOptions;
using ovcat::OutputPiece;
using ovcat::Peer;
using ovcat::Settings;
using ovcat::Sink;

// What a sink took: each chunk with the address of the peer it came with, and the batches.
class Taken : public Sink {
 public:
  // Takes at most one batch of batch chunks per Poll when one_per_poll.
  Taken(std::size_t batch, bool one_per_poll) : batch_(batch), one_per_poll_(one_per_poll) {}
  bool Wants() override { return !one_per_poll_ || !took_; }
  std::size_t Batch() override { return batch_; }
  void Take(Peer& peer, const OutputPiece* pieces, std::size_t count) override {
    took_ = true;
    ++batches;
    largest = std::max(largest, count);
    for (std::size_t i = 0; i < count; ++i)
      chunks.emplace_back(peer.address, std::string(reinterpret_cast<const char*>(pieces[i].data),
                                                    pieces[i].length));
  }
  void NextPoll() { took_ = false; }

  std::vector<std::pair<std::string, std::string>> chunks;
  int batches = 0;
  std::size_t largest = 0;  // chunks in the largest batch

 private:
  std::size_t batch_;
  bool one_per_poll_;
  bool took_ = false;
};

struct Endpoints {
  Endpoints() : out(Quiet(), Clock::now()) { ovtest::NetInit(); }
  static OutputOptions Quiet() {
    OutputOptions options;
    options.quiet = true;
    return options;
  }
  std::unique_ptr<Endpoint> Make(ChannelKind kind, std::uint16_t port) {
    Channel channel;
    channel.kind = kind;
    channel.host = "127.0.0.1";
    channel.port = port;
    channel.text = "test:" + std::to_string(port);
    EndpointContext context{hub, out, settings};
    return kind == ChannelKind::kUdpListen ? ovcat::MakeUdpServerEndpoint(channel, context)
                                           : ovcat::MakeClientEndpoint(channel, context);
  }

  Hub hub;
  Output out;
  Settings settings;
};

TEST(OvcatClientEndpoint, ADeviceThatRefusesIsTriedAgainAtTheBackOffsTimesWhilePollReturns) {
  Endpoints run;
  run.settings.reconnect = 0.4;
  // A port bound and not listened on refuses every connection.
  ovtest::Plain holder = ovtest::Plain::Tcp();
  ASSERT_TRUE(holder.Bind("127.0.0.1", 0));
  std::unique_ptr<Endpoint> endpoint = run.Make(ChannelKind::kTcp, holder.LocalPort());
  ASSERT_TRUE(endpoint->Open());
  Taken sink(64, false);
  std::uint64_t seen = 0;
  const Clock::time_point give_up = Clock::now() + ovtest::Ms(ovtest::kEventMs);
  for (double delay : {0.1, 0.2, 0.4, 0.4}) {
    // Polled until the attempt under way is refused: the next one is then due after delay.
    Clock::time_point wake;
    for (;;) {
      ASSERT_LT(Clock::now(), give_up);
      wake = Clock::now() + ovcat::kIdle;
      const Clock::time_point before = Clock::now();
      ASSERT_EQ(endpoint->Poll(wake, sink), Event::kNone);
      const Clock::time_point after = Clock::now();
      EXPECT_LT(after - before, ovtest::Ms(ovtest::kQuickMs));  // a Poll never waits
      EXPECT_FALSE(endpoint->open());
      if (endpoint->away()) {
        EXPECT_GE(wake, before + ovcat::Seconds(delay));
        EXPECT_LE(wake, after + ovcat::Seconds(delay));
        break;
      }
      run.hub.Wait(seen, std::min(wake, give_up));
    }
    // Before its time a Poll leaves the device alone, and says when to look again.
    Clock::time_point again = Clock::now() + ovcat::kIdle;
    ASSERT_EQ(endpoint->Poll(again, sink), Event::kNone);
    if (Clock::now() < wake) {
      EXPECT_TRUE(endpoint->away());
      EXPECT_EQ(again, wake);
    }
    while (Clock::now() < wake) run.hub.Wait(seen, wake);
  }
  EXPECT_TRUE(sink.chunks.empty());
  EXPECT_TRUE(endpoint->Close(&sink));
}

TEST(OvcatUdpServerEndpoint, DatagramsComeInRunsOfOneSenderAndWhatIsNotTakenWaits) {
  Endpoints run;
  ovtest::Plain probe = ovtest::Plain::Udp();
  ASSERT_TRUE(probe.Bind("127.0.0.1", 0));
  const std::uint16_t port = probe.LocalPort();
  probe.Close();
  std::unique_ptr<Endpoint> endpoint = run.Make(ChannelKind::kUdpListen, port);
  ASSERT_TRUE(endpoint->Open());
  ovtest::Plain a = ovtest::Plain::Udp(), b = ovtest::Plain::Udp();
  ASSERT_TRUE(a.Bind("127.0.0.1", 0));
  ASSERT_TRUE(b.Bind("127.0.0.1", 0));
  const std::string from_a = "127.0.0.1:" + std::to_string(a.LocalPort());
  const std::string from_b = "127.0.0.1:" + std::to_string(b.LocalPort());
  const std::vector<std::pair<std::string, std::string>> sent = {
      {from_a, "a1"}, {from_a, "a2"}, {from_a, "a3"}, {from_b, "b1"}, {from_a, "a4"}};
  for (const auto& d : sent) {
    ovtest::Plain& from = d.first == from_a ? a : b;
    ASSERT_EQ(from.SendTo(d.second, port), 2);
  }
  // A sink that takes one batch of up to two chunks per Poll gets them all, in order, each
  // named for its sender (a batch never mixes senders): what it left waited for the next Poll.
  Taken sink(2, true);
  std::uint64_t seen = 0;
  const Clock::time_point give_up = Clock::now() + ovtest::Ms(ovtest::kEventMs);
  while (sink.chunks.size() < sent.size() && Clock::now() < give_up) {
    const int before = sink.batches;
    sink.NextPoll();
    Clock::time_point wake = Clock::now() + ovcat::kIdle;
    ASSERT_EQ(endpoint->Poll(wake, sink), Event::kNone);
    EXPECT_LE(sink.batches - before, 1);
    if (sink.batches == before) run.hub.Wait(seen, std::min(wake, give_up));
  }
  EXPECT_EQ(sink.chunks, sent);
  EXPECT_LE(sink.largest, 2u);
  EXPECT_GE(sink.batches, 4);
  // Replies go to the latest sender.
  const unsigned char reply[] = {'o', 'k'};
  EXPECT_TRUE(endpoint->Send(reply, sizeof reply));
  std::uint16_t reply_from = 0;
  char buffer[16];
  EXPECT_EQ(a.RecvFrom(buffer, sizeof buffer, ovtest::kEventMs, &reply_from), 2);
  EXPECT_EQ(reply_from, port);
  Taken last(64, false);
  EXPECT_TRUE(endpoint->Close(&last));
}

// A link whose queue reaches half its receive limit wakes the main thread at once, whatever the
// chunks were: the read thread stops at the limit, and must not wait there while the main
// thread naps through chunks that said more was coming.
TEST(OvcatSocketLink, AQueueAtHalfItsReceiveLimitWakesTheMainThreadAtOnce) {
  ovtest::NetInit();
  Hub hub;
  ovtest::Plain listener = ovtest::Plain::Tcp();
  ASSERT_TRUE(listener.Bind("127.0.0.1", 0));
  ASSERT_TRUE(listener.Listen(1));
  ovcat::SocketLink link(hub, nullptr);
  ASSERT_TRUE(link.Create(ovcat::kSocketTcp, ovcat::kSocketBuffer));
  constexpr int kLimit = 256 * 1024;  // below kSoonBytes
  ASSERT_TRUE(link.SetReceiveLimit(kLimit));
  ASSERT_TRUE(link.Connect("127.0.0.1", listener.LocalPort()));
  ovtest::Plain peer = listener.Accept(10000);
  ASSERT_TRUE(peer.Valid());
  const Clock::time_point until = Clock::now() + std::chrono::seconds(10);
  while (!hub.Locked([&] { return link.events.connect_reported; }) && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(hub.Locked([&] { return link.events.connect_reported; }));
  std::uint64_t before = 0;
  hub.Wait(before, Clock::now());  // the connect hook's event
  // More than the limit: the read thread stops once it holds it, the main thread never looking.
  ASSERT_TRUE(peer.SendAll(std::string(2 * kLimit, 'x')));
  int queued = -1;
  while (Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int now = link.GetDataSize();
    if (now == queued && now >= kLimit / 2) break;
    queued = now;
  }
  // The chunk that made half the limit was not the last one queued: its hook has returned.
  ASSERT_GT(link.GetDataSize(), kLimit / 2);
  std::uint64_t after = before;
  hub.Wait(after, Clock::now());
  EXPECT_GT(after, before);
}

}  // namespace
