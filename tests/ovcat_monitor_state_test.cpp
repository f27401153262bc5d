// The monitor's state as the run's observer writes it and its browsers read it: the rows, and
// each browser's bounded queue of traffic units.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "monitor_state.h"

namespace ovcat {
namespace {

using Units = std::vector<std::shared_ptr<const Unit>>;

// An endpoint whose state the test sets.
class FakeEndpoint : public Endpoint {
 public:
  // The calls that move data are stubs that report success or no event. The tests only need what
  // the state asks of an endpoint: whether it is open or away, and its backlog.
  bool Open() override { return true; }
  Event Poll(Clock::time_point&, Sink&) override { return Event::kNone; }
  bool Send(const unsigned char*, std::size_t) override { return true; }
  bool Ready() override { return true; }
  bool Flush(std::uint64_t&, Clock::time_point) override { return true; }
  bool Close(Sink*) override { return true; }
  void Backlog(const Peer* peer, std::uint64_t& lost, std::uint64_t& queued) override {
    // A null peer asks for the whole side, a peer for that client alone. The different figures let
    // a test tell which question a row's numbers came from.
    lost = peer == nullptr ? 7 : 3;
    queued = peer == nullptr ? 70 : 30;
  }
  bool open() const override { return open_; }
  bool away() const override { return away_; }
  bool open_ = false, away_ = false;
};

// Hands the text over as one received chunk, so one call makes one unit for each browser.
void Receive(MonitorState& state, char side, const Peer& peer, const std::string& bytes) {
  state.Received(side, peer, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Takes every unit the browser has now.
Units TakeAll(MonitorState& state, int id) {
  // The deadline is the present moment, so Next does not wait for more. One call need not empty
  // the queue, hence the loop until a call brings nothing.
  Units all, some;
  do {
    some.clear();
    state.Next(id, some, 100, Clock::now());
    all.insert(all.end(), some.begin(), some.end());
  } while (!some.empty());
  return all;
}

TEST(MonitorState, ABrowserThatFallsBehindLosesItsOldestUnitsCounted) {
  MonitorState state(Clock::now(), false, {});
  Peer peer;
  const int stalled = state.AddBrowser();
  const int reading = state.AddBrowser();
  // The extra 500 bytes show that a unit keeps only the first kUnitShown bytes while its length
  // still tells the chunk's full size.
  const std::string chunk(kUnitShown + 500, 'x');  // shown up to kUnitShown
  // Four times as many full units as the queue's bound could hold by their bytes alone, so the
  // browser that never reads must lose some.
  const int count = 4 * static_cast<int>(kBrowserQueue / kUnitShown);
  std::size_t read = 0;
  for (int i = 0; i < count; ++i) {
    Receive(state, 0, peer, chunk);
    // Emptied after every tenth chunk, so this browser never has more than ten units waiting.
    if (i % 10 == 9) read += TakeAll(state, reading).size();
  }
  read += TakeAll(state, reading).size();
  EXPECT_EQ(read, static_cast<std::size_t>(count));  // one that reads loses nothing

  const Units kept = TakeAll(state, stalled);
  ASSERT_FALSE(kept.empty());
  ASSERT_LT(kept.size(), static_cast<std::size_t>(count));
  // The newest, in order and without a gap, within the queue's bound.
  std::uint64_t size = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Units are numbered from 0 and the last one must be there. With 40 sent and 9 kept, the kept
    // ones would be numbers 31 to 39.
    EXPECT_EQ(kept[i]->seq, static_cast<std::uint64_t>(count) - kept.size() + i);
    EXPECT_EQ(kept[i]->bytes.size(), kUnitShown);
    EXPECT_EQ(kept[i]->length, chunk.size());
    size += kept[i]->Size();
  }
  EXPECT_LE(size, kBrowserQueue);
  // One more unit would not have fitted, so no more was thrown away than the bound required. All
  // units here have the same size, so the first stands for any of them.
  EXPECT_GT(size + kept[0]->Size(), kBrowserQueue);
  // What was not kept must be exactly what is reported, both in the browser's row and in the
  // closing message.
  const std::string lost = std::to_string(count - kept.size());
  EXPECT_NE(state.RowsJson(0).find("{\"id\":" + std::to_string(stalled) + ",\"lost\":" + lost),
            std::string::npos)
      << state.RowsJson(0);
  state.RemoveBrowser(stalled);
  ASSERT_EQ(state.Losses().size(), 1u);  // said at the end, also once the browser went away
  EXPECT_EQ(state.Losses()[0], "browser " + std::to_string(stalled) + " fell behind: " + lost +
                                   " units not shown to it");
}

TEST(MonitorState, ALateBrowserGetsTheLatestUnitsThatFitItsQueueAndLosesNone) {
  MonitorState state(Clock::now(), false, {});
  Peer peer;
  const std::string chunk(kUnitShown, 'y');
  // Three queues' worth arrive before the browser exists. The units too old for its queue are not
  // counted as its losses, since it never fell behind.
  const int count = 3 * static_cast<int>(kBrowserQueue / kUnitShown);
  for (int i = 0; i < count; ++i) Receive(state, 0, peer, chunk);
  const int late = state.AddBrowser();
  const Units got = TakeAll(state, late);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back()->seq, static_cast<std::uint64_t>(count - 1));
  EXPECT_LT(got.size(), static_cast<std::size_t>(count));
  EXPECT_TRUE(state.Losses().empty());
}

TEST(MonitorState, RowsCountEachSideAndClientAndFollowTheirState) {
  MonitorState state(Clock::now(), true, {"csv:3"});
  state.Opened('A', "tcp:127.0.0.1:4001");
  state.Opened('B', "tcp-listen:5000");
  Peer device, one, two;
  device.name = "A";
  one.id = 1;
  one.name = "B connection 1 (127.0.0.1:1)";
  two.id = 2;
  two.name = "B connection 2 (127.0.0.1:2)";
  state.Joined('B', one);
  state.Joined('B', two);
  Receive(state, 'A', device, "abcd");
  const unsigned char data[] = "abcd";
  // A null peer adds the 4 bytes to each joined client but only once to the side. With the 2 bytes
  // below, side B has sent 6 in 2 chunks, connection 1 has 4 in 1 and connection 2 has 6 in 2.
  state.Sent('B', nullptr, data, 4);  // to every client
  state.Sent('B', &two, data, 2);     // to one
  Receive(state, 'B', one, "xy");
  // Added to the 7 that the endpoint's Backlog reports for the side, which makes the 12 dropped in
  // A's row.
  state.Dropped('A', 5);
  FakeEndpoint a, b;
  b.open_ = true;
  // Round is where the state reads the endpoint. A is not open yet and shows as opening, while B
  // shows as open.
  state.Round('A', a);
  state.Round('B', b);
  const std::string rows = state.RowsJson(0);
  for (const char* expected :
       {"\"send\":true", "\"plots\":[\"csv:3\"]",
        "\"name\":\"A tcp:127.0.0.1:4001\",\"state\":\"opening\",\"in_bytes\":4,\"out_bytes\":0,"
        "\"in_chunks\":1,\"out_chunks\":0,\"dropped\":12,\"queued\":70",
        "\"name\":\"B tcp-listen:5000\",\"state\":\"open\",\"in_bytes\":2,\"out_bytes\":6,"
        "\"in_chunks\":1,\"out_chunks\":2,\"dropped\":7,\"queued\":70",
        "\"name\":\"B connection 1 (127.0.0.1:1)\",\"state\":\"connected\",\"in_bytes\":2,"
        "\"out_bytes\":4,\"in_chunks\":1,\"out_chunks\":1,\"dropped\":3,\"queued\":30",
        "\"name\":\"B connection 2 (127.0.0.1:2)\",\"state\":\"connected\",\"in_bytes\":0,"
        "\"out_bytes\":6,\"in_chunks\":0,\"out_chunks\":2"})
    EXPECT_NE(rows.find(expected), std::string::npos) << expected << "\n" << rows;
  // In a bridge what a side is sent is the other side's received unit: shown once.
  const int browser = state.AddBrowser();
  const Units units = TakeAll(state, browser);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0]->label, "A");
  EXPECT_EQ(units[1]->label, "B connection 1 (127.0.0.1:1)");
  // A client that left stays with its totals, counts nothing more, then goes (below).
  state.Left('B', one);
  // Sent to every client again, yet the row of the one that left must stay at 4 bytes out.
  state.Sent('B', nullptr, data, 4);
  EXPECT_NE(state.RowsJson(0).find("\"name\":\"B connection 1 (127.0.0.1:1)\",\"state\":\"left\","
                                   "\"in_bytes\":2,\"out_bytes\":4,"),
            std::string::npos)
      << state.RowsJson(0);
  // A side that comes back after it was away has reconnected once.
  a.open_ = true;
  // The first opening is not a reconnect: the count must be 1 after the whole sequence of open,
  // away and open.
  state.Round('A', a);
  a.open_ = false;
  a.away_ = true;
  state.Round('A', a);
  EXPECT_NE(state.RowsJson(0).find("\"state\":\"away\""), std::string::npos);
  a.open_ = true;
  a.away_ = false;
  state.Round('A', a);
  EXPECT_NE(state.RowsJson(0).find("\"reconnects\":1"), std::string::npos) << state.RowsJson(0);
}

TEST(MonitorState, AClientThatLeftGoesAfterItsTimeAndOneThatComesBackStartsAgain) {
  // The last argument is how long the row of a client that left is kept. With zero it is gone from
  // the next RowsJson, without any sleep in the test.
  MonitorState state(Clock::now(), false, {}, Clock::duration::zero());
  Peer one;
  one.id = 1;
  one.name = "connection 1";
  state.Joined(0, one);
  Receive(state, 0, one, "abc");
  EXPECT_NE(state.RowsJson(0).find("\"name\":\"connection 1\""), std::string::npos);
  state.Left(0, one);
  EXPECT_EQ(state.RowsJson(0).find("\"name\":\"connection 1\""), std::string::npos);
  // The same number again (another run of a server's numbering) is a row of its own.
  state.Joined(0, one);
  // Zero bytes, not the 3 received before it left: the new row does not take over the old totals.
  EXPECT_NE(state.RowsJson(0).find("\"name\":\"connection 1\",\"state\":\"connected\","
                                   "\"in_bytes\":0,"),
            std::string::npos)
      << state.RowsJson(0);
}

// An endpoint that lost data of every kind, and says how it closed.
class LossyEndpoint : public FakeEndpoint {
 public:
  // These figures appear only as intake_dropped and held. They are not part of the dropped total,
  // which stays 5 + 7 + 40 = 52.
  void Intake(std::uint64_t& lost, std::uint64_t& held) override {
    lost = 9;
    held = 90;
  }
};

TEST(MonitorState, RowsSayEachLossAndTheSidesEnd) {
  // With no closing event the word depends on whether the side was ever seen open: closed if it
  // was, never opened if not.
  const struct {
    Event how;
    bool was_open;
    const char* state;
  } cases[] = {{Event::kEnded, true, "ended"},
               {Event::kFailed, true, "failed"},
               {Event::kNone, true, "closed"},
               {Event::kNone, false, "never opened"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    MonitorState state(Clock::now(), false, {});
    state.Opened('B', "tcp-listen:5000");
    state.Dropped('B', 5);
    // Four drops of 40 bytes together; only the bytes go into the dropped total.
    state.FaultDrops('B', 4, 40);
    Peer client;
    client.id = 1;
    client.name = "B connection 1";
    state.Joined('B', client);
    LossyEndpoint b;
    b.open_ = c.was_open;
    // Lets the state see whether the side is open before it is closed, which the last two cases
    // differ by.
    state.Round('B', b);
    // Closed without a last sink: the client still there is seen to leave with it.
    state.Closed('B', b, c.how);
    const std::string rows = state.RowsJson(0);
    EXPECT_NE(rows.find("\"name\":\"B connection 1\",\"state\":\"left\""), std::string::npos)
        << rows;
    // Dropped counts bytes of every cause: away 5, behind 7 (the fake's Backlog), faults 40.
    for (const std::string& expected :
         {std::string("\"state\":\"") + c.state + "\"",
          std::string("\"dropped\":52,\"queued\":70,\"away_dropped\":5,\"queue_dropped\":7,"
                      "\"fault_drops\":4,\"fault_dropped\":40,\"intake_dropped\":9,"
                      "\"held\":90")})
      EXPECT_NE(rows.find(expected), std::string::npos) << expected << "\n" << rows;
  }
}

TEST(MonitorState, AMarkIsAUnitOfItsOwnNumberedAndCut) {
  MonitorState state(Clock::now(), false, {});
  const int browser = state.AddBrowser();
  EXPECT_NE(state.RowsJson(0).find("\"mark\":false,\"marks\":0"), std::string::npos);
  // Switches the mark field from false to true; the count of marks moves only with Mark itself.
  state.MarksLogged(true);
  double first = -1, second = -1;
  // Numbers start at 1, and the note ends at its first line break. The second argument receives
  // the mark's time, which must equal the time in the unit.
  EXPECT_EQ(state.Mark("valve opened\nsecond line", first), 1);
  EXPECT_EQ(state.Mark(std::string(kMarkNote + 50, 'n'), second), 2);
  EXPECT_NE(state.RowsJson(0).find("\"mark\":true,\"marks\":2"), std::string::npos);
  const Units units = TakeAll(state, browser);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_TRUE(units[0]->mark);
  EXPECT_EQ(units[0]->label, "mark 1");
  EXPECT_EQ(units[0]->bytes, "valve opened");
  EXPECT_EQ(units[0]->time, first);
  EXPECT_EQ(units[1]->label, "mark 2");
  EXPECT_EQ(units[1]->bytes, std::string(kMarkNote, 'n'));
  EXPECT_LE(first, second);
}

TEST(MonitorState, UnitsWaitTogetherUntilTheGatherTimeAndAStopEndsThatWait) {
  MonitorState state(Clock::now(), false, {});
  Peer peer;
  const int id = state.AddBrowser();
  Receive(state, 0, peer, "a");
  const Clock::time_point start = Clock::now();
  Units got;
  // A unit is already queued, so the hour's wait for a first one does not apply. The call still
  // holds it back until the gather time, 50 ms after the start, and fewer than the 10 units asked
  // for are there.
  EXPECT_TRUE(state.Next(id, got, 10, start + std::chrono::hours(1),
                         start + std::chrono::milliseconds(50)));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(got.size(), 1u);
  // Starts as true, so that the false expected below can only come from Next.
  bool more = true;
  // The queue is empty and both times are an hour away. Stop may come before or during the call;
  // either way Next must return false at once, or the join would hang.
  std::thread waiting([&] {
    Units none;
    more = state.Next(id, none, 10, Clock::now() + std::chrono::hours(1),
                      Clock::now() + std::chrono::hours(1));
  });
  state.Stop();
  waiting.join();
  EXPECT_FALSE(more);
}

TEST(MonitorState, StopEndsEveryWait) {
  MonitorState state(Clock::now(), false, {});
  const int id = state.AddBrowser();
  Units units;
  // A wait that runs out without a unit still returns true. False is kept for a stopped state, so
  // a browser's loop can tell the two apart.
  EXPECT_TRUE(state.Next(id, units, 10, Clock::now() + std::chrono::milliseconds(1)));
  state.Stop();
  // A wait begun after Stop ends as well, although its deadline is an hour off.
  EXPECT_FALSE(state.Next(id, units, 10, Clock::now() + std::chrono::hours(1)));
}

}  // namespace
}  // namespace ovcat
