// A watched sink is the sink it watches to whoever hands it data: every question and every
// hand-over reaches the sink behind it.
#include <gtest/gtest.h>

#include "observer.h"

namespace ovcat {
namespace {

// Gives each question a recognisable answer and counts each hand-over, so a call that stopped at
// the watcher would show.
class Behind : public Sink {
 public:
  bool Wants() override { return false; }
  std::size_t Batch() override { return 3; }
  // Adds up pieces, not bytes.
  void Take(Peer&, const OutputPiece*, std::size_t count) override { taken += count; }
  void Joined(Peer&) override { ++joined; }
  void Left(Peer&) override { ++left; }
  bool Control(Peer&, const LineControl& change, LineState& state) override {
    // Carries a value from the request into the answer, which shows that both arguments arrived.
    state.baud = change.baud;
    return true;
  }
  bool ModemStatus(Peer&, unsigned& bits) override {
    bits = 0x30;
    return true;
  }
  std::size_t taken = 0;
  int joined = 0, left = 0;
};

TEST(WatchedSink, PassesEveryCallToTheSinkBehindIt) {
  Behind behind;
  WatchedSink watched(NoObserver(), 'A');
  // Set before the first call, since the constructor is given no sink to pass calls on to.
  watched.Target(behind);
  // Called through the base type, as code that hands over data would do it.
  Sink& sink = watched;
  Peer peer;
  EXPECT_FALSE(sink.Wants());
  EXPECT_EQ(sink.Batch(), 3u);
  const unsigned char byte = 'x';
  // Two pieces may share one byte here, because the sink behind counts them without reading them.
  const OutputPiece pieces[2] = {{&byte, 1}, {&byte, 1}};
  sink.Joined(peer);
  sink.Take(peer, pieces, 2);
  sink.Left(peer);
  EXPECT_EQ(behind.taken, 2u);
  EXPECT_EQ(behind.joined, 1);
  EXPECT_EQ(behind.left, 1);
  LineControl change;
  change.baud = 57600;
  LineState state;
  EXPECT_TRUE(sink.Control(peer, change, state));
  EXPECT_EQ(state.baud, 57600);
  unsigned bits = 0;
  EXPECT_TRUE(sink.ModemStatus(peer, bits));
  EXPECT_EQ(bits, 0x30u);
}

}  // namespace
}  // namespace ovcat
