// The --fault list and the faults it puts into a stream, the same ones again for a seed. The
// time points are given; only a stall's start is read off the clock, so its tests bound it by
// time points taken around the call.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "faults.h"

namespace {

using ovcat::Clock;
using ovcat::FaultInjector;
using ovcat::FaultPlan;
using ovcat::ParseFaults;
using ovcat::Seconds;

// One list names all six kinds, and the test checks the field each one lands in and then the text
// the whole plan gives back. Describe writes the faults in the list's own order and form, so a
// changed number format or order fails here.
TEST(OvcatFaults, ParsesEveryKind) {
  FaultPlan plan;
  ASSERT_EQ(
      ParseFaults("drop=0.05,flip=0.001,stall=2.5@4096,split=16,merge=4,disconnect=10s", plan), "");
  EXPECT_DOUBLE_EQ(plan.drop, 0.05);
  EXPECT_DOUBLE_EQ(plan.flip, 0.001);
  EXPECT_DOUBLE_EQ(plan.stall, 2.5);
  EXPECT_EQ(plan.stall_after, 4096u);
  EXPECT_EQ(plan.split, 16u);
  EXPECT_EQ(plan.merge, 4u);
  EXPECT_DOUBLE_EQ(plan.disconnect_time, 10);
  // The trailing s chooses the time form, so the byte count stays 0; a plain disconnect=10 would
  // be a number of bytes.
  EXPECT_EQ(plan.disconnect_bytes, 0u);
  EXPECT_TRUE(plan.active());
  // The seed is no part of the fault list: it is set on the plan directly, and Describe prints it
  // as an option of its own.
  plan.seed = 7;
  EXPECT_EQ(plan.Describe(),
            "--fault drop=0.05,flip=0.001,stall=2.5@4096,split=16,merge=4,disconnect=10s --seed 7");
}

// The ends of the accepted ranges. drop=0 parses, but it asks for nothing: the plan stays inactive
// and Describe leaves the list empty, which is why its text has two spaces before --seed.
TEST(OvcatFaults, ParsesBoundaries) {
  struct Case {
    const char* text;
    const char* described;  // Describe() with seed 0
    bool active;
  };
  const Case cases[] = {
      {"drop=0", "--fault  --seed 0", false},
      {"drop=1", "--fault drop=1 --seed 0", true},
      {"flip=1", "--fault flip=1 --seed 0", true},
      {"stall=0.5@0", "--fault stall=0.5@0 --seed 0", true},
      {"split=1", "--fault split=1 --seed 0", true},
      {"split=65536", "--fault split=65536 --seed 0", true},
      {"merge=2", "--fault merge=2 --seed 0", true},
      {"merge=65536", "--fault merge=65536 --seed 0", true},
      {"disconnect=1", "--fault disconnect=1 --seed 0", true},
      {"disconnect=0.25s", "--fault disconnect=0.25s --seed 0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FaultPlan plan;
    ASSERT_EQ(ParseFaults(c.text, plan), "");
    EXPECT_EQ(plan.Describe(), c.described);
    EXPECT_EQ(plan.active(), c.active);
  }
}

// What Describe says is read back as the same plan.
TEST(OvcatFaults, DescribeReadsBack) {
  // Between them the lists name all six kinds, and disconnect in both its forms, bytes (4096) and
  // time (3s).
  const char* const lists[] = {"drop=0.125,merge=3", "stall=1@10,disconnect=4096",
                               "flip=0.5,split=7,disconnect=3s"};
  for (const char* list : lists) {
    SCOPED_TRACE(list);
    FaultPlan plan;
    ASSERT_EQ(ParseFaults(list, plan), "");
    const std::string described = plan.Describe();
    const std::string prefix = "--fault ";
    const std::string suffix = " --seed 0";
    ASSERT_EQ(described.compare(0, prefix.size(), prefix), 0) << described;
    // Keeps the unsigned length given to substr below from wrapping round. Strictly greater,
    // because an empty list between prefix and suffix would be refused by ParseFaults.
    ASSERT_GT(described.size(), prefix.size() + suffix.size());
    FaultPlan again;
    ASSERT_EQ(ParseFaults(
                  described.substr(prefix.size(), described.size() - prefix.size() - suffix.size()),
                  again),
              "");
    EXPECT_EQ(again.Describe(), described);
  }
}

// A message quotes the item it is about. An unknown fault is quoted by name only (bogus=1 gives
// 'bogus'), a known one with a bad value in full ('drop=1.5'). In a list with good items before
// it, the bad one is quoted: drop=0.1,flip=2 gives 'flip=2'.
TEST(OvcatFaults, BadListsSayWhatIsWrong) {
  // The shared endings start with the closing quote, so a case adds only the opening quote and the
  // item.
  const std::string unknown =
      "'; the faults are drop=SHARE, flip=SHARE, stall=SECONDS@BYTES, split=N, merge=N, "
      "disconnect=SECONDSs|BYTES";
  const std::string share = "': the share is a number from 0 to 1";
  const std::string stall = "': SECONDS@BYTES: seconds above 0, after so many bytes";
  const std::string disconnect = "': SECONDSs (seconds above 0) or BYTES (1 or more)";
  struct Case {
    const char* text;
    std::string message;
  };
  // An empty list and a comma at either end all come down to an item without a name, reported as
  // an unknown fault. A bare drop is a known name, so it gets the message about shares instead.
  const Case cases[] = {
      {"", "unknown fault '" + unknown},
      {"bogus=1", "unknown fault 'bogus" + unknown},
      {"drop=0.1,", "unknown fault '" + unknown},
      {",drop=0.1", "unknown fault '" + unknown},
      {"drop", "'drop" + share},
      {"drop=", "'drop=" + share},
      {"drop=1.5", "'drop=1.5" + share},
      {"flip=-0.1", "'flip=-0.1" + share},
      {"drop=0.1x", "'drop=0.1x" + share},
      {"drop=0.1,flip=2", "'flip=2" + share},
      {"stall=2", "'stall=2" + stall},
      {"stall=0@10", "'stall=0@10" + stall},
      {"stall=2@", "'stall=2@" + stall},
      {"stall=2@-1", "'stall=2@-1" + stall},
      {"split=0", "'split=0': N is a number from 1 to 65536"},
      {"split=65537", "'split=65537': N is a number from 1 to 65536"},
      {"merge=1", "'merge=1': N is a number from 2 to 65536"},
      {"merge=65537", "'merge=65537': N is a number from 2 to 65536"},
      {"disconnect=0", "'disconnect=0" + disconnect},
      {"disconnect=0s", "'disconnect=0s" + disconnect},
      {"disconnect=", "'disconnect=" + disconnect},
      {"disconnect=ten", "'disconnect=ten" + disconnect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FaultPlan plan;
    EXPECT_EQ(ParseFaults(c.text, plan), c.message);
  }
}

// The letters a to z over and over, so lost or swapped bytes show up in a comparison; Bytes(30)
// ends in "abcd".
std::string Bytes(std::size_t count) {
  std::string bytes;
  for (std::size_t i = 0; i < count; ++i) bytes += static_cast<char>('a' + i % 26);
  return bytes;
}

// Feeds the stream in chunks of the given size and collects every piece that comes out, with
// now far enough on for any stall.
std::vector<std::string> Inject(const FaultPlan& plan, const std::string& stream, std::size_t chunk,
                                bool flush = true) {
  const Clock::time_point start{};
  FaultInjector injector(plan, start);
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    // substr stops at the end of the stream, so the last chunk may be shorter: 100 bytes by 30
    // gives 30, 30, 30 and 10.
    std::string part = stream.substr(at, chunk);
    injector.Take(reinterpret_cast<const unsigned char*>(part.data()), part.size());
    std::string piece;
    Clock::time_point due = start;
    while (injector.Next(Clock::time_point::max(), piece, due)) pieces.push_back(piece);
  }
  // An incomplete merge leaves the injector only through Flush, so the pieces have to be fetched
  // once more after it.
  if (flush) injector.Flush();
  std::string piece;
  Clock::time_point due = start;
  while (injector.Next(Clock::time_point::max(), piece, due)) pieces.push_back(piece);
  // Without the flush bytes may rightly still be held, so idle is asked for only after one. EXPECT
  // rather than ASSERT, since ASSERT needs a function returning void.
  EXPECT_TRUE(injector.idle() || !flush);
  return pieces;
}

std::string Join(const std::vector<std::string>& pieces) {
  std::string all;
  for (const std::string& piece : pieces) all += piece;
  return all;
}

TEST(OvcatFaults, NoFaultsPassesChunksAsTheyCame) {
  const std::string stream = Bytes(100);
  std::vector<std::string> pieces = Inject(FaultPlan(), stream, 30);
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[3], stream.substr(90));
  EXPECT_EQ(Join(pieces), stream);
}

TEST(OvcatFaults, EmptyChunkIsNothing) {
  FaultPlan plan;
  plan.merge = 2;
  FaultInjector injector(plan, Clock::time_point{});
  const unsigned char byte = 'x';
  // A length of 0 must not open a merge: the injector stays idle, as if Take had not been called.
  injector.Take(&byte, 0);
  EXPECT_TRUE(injector.idle());
  injector.Take(&byte, 1);
  injector.Take(&byte, 0);  // not counted towards the merge
  EXPECT_FALSE(injector.idle());
  std::string piece;
  Clock::time_point due{};
  // Refused even at the latest possible time: the byte waits for a second chunk, not for the
  // clock.
  EXPECT_FALSE(injector.Next(Clock::time_point::max(), piece, due));
  injector.Take(&byte, 1);
  ASSERT_TRUE(injector.Next(Clock::time_point::max(), piece, due));
  EXPECT_EQ(piece, "xx");
  EXPECT_TRUE(injector.idle());
}

TEST(OvcatFaults, SplitKeepsTheBytesInPiecesUpToN) {
  FaultPlan plan;
  plan.split = 5;
  plan.seed = 42;
  const std::string stream = Bytes(1000);
  std::vector<std::string> pieces = Inject(plan, stream, 100);
  EXPECT_EQ(Join(pieces), stream);
  // 100 is a multiple of 5, so cuts of full length would give exactly 200 pieces and no short ones
  // at the chunk ends. More than 200 means that the lengths vary.
  EXPECT_GT(pieces.size(), 1000u / 5);
  bool short_one = false;
  for (const std::string& piece : pieces) {
    EXPECT_GE(piece.size(), 1u);
    EXPECT_LE(piece.size(), 5u);
    short_one = short_one || piece.size() < 5;
  }
  EXPECT_TRUE(short_one);
  // Inject builds a new injector each time, so equal cuts can come only from the seed in the plan.
  EXPECT_EQ(Inject(plan, stream, 100), pieces);  // the same seed, the same cuts
}

TEST(OvcatFaults, DropTakesWholeChunksTheSameForASeed) {
  FaultPlan plan;
  plan.drop = 0.5;
  plan.seed = 3;
  std::string stream;
  // 26 chunks of one letter each, ten bytes long like the chunk size below. A chunk that was cut,
  // joined or changed no longer equals ten times its first letter.
  for (char c = 'A'; c <= 'Z'; ++c) stream += std::string(10, c);
  std::vector<std::string> pieces = Inject(plan, stream, 10);
  EXPECT_GT(pieces.size(), 0u);
  EXPECT_LT(pieces.size(), 26u);
  // Below 'A', so the first piece passes the order check whichever letter it holds.
  char last = 0;
  for (const std::string& piece : pieces) {
    ASSERT_EQ(piece, std::string(10, piece[0]));  // whole chunks, unchanged
    EXPECT_GT(piece[0], last);                    // in order
    last = piece[0];
  }
  EXPECT_EQ(Inject(plan, stream, 10), pieces);
  plan.drop = 1;
  EXPECT_TRUE(Inject(plan, stream, 10).empty());
}

int BitsDiffering(char a, char b) {
  int bits = 0;
  // The operands are promoted to int, and a negative char brings its sign bits along. The cast
  // drops them: 0x61 against 0xE1 leaves 0x80, one bit, where a 32-bit int with signed char would
  // count 25.
  for (unsigned v = static_cast<unsigned char>(a ^ b); v != 0; v >>= 1) bits += v & 1;
  return bits;
}

// With a share of 1 each byte is chosen, so each must differ from the stream in exactly one bit,
// and the length must stay the same.
TEST(OvcatFaults, FlipChangesOneBitOfEveryChosenByte) {
  FaultPlan plan;
  plan.flip = 1;
  const std::string stream = Bytes(64);
  const std::string all = Join(Inject(plan, stream, 10));
  ASSERT_EQ(all.size(), stream.size());
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(BitsDiffering(all[i], stream[i]), 1) << i;
}

// The flips fall on the same bytes however the stream is cut into chunks.
TEST(OvcatFaults, FlipsDoNotDependOnTheChunks) {
  FaultPlan plan;
  plan.flip = 0.01;
  plan.seed = 1234;
  const std::string stream = Bytes(20000);
  const std::string whole = Join(Inject(plan, stream, stream.size()));
  ASSERT_EQ(whole.size(), stream.size());
  int flipped = 0;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    const int bits = BitsDiffering(whole[i], stream[i]);
    EXPECT_LE(bits, 1) << i;
    flipped += bits;
  }
  EXPECT_GT(flipped, 100);  // about 200 expected
  EXPECT_LT(flipped, 400);
  // Chunks of 7 leave a last one of a single byte (2857 * 7 = 19999), and chunks of 1 put a border
  // after each byte. Draws made per chunk instead of per byte would move the flips.
  EXPECT_EQ(Join(Inject(plan, stream, 7)), whole);
  EXPECT_EQ(Join(Inject(plan, stream, 1)), whole);
}

TEST(OvcatFaults, MergeGathersChunksAndFlushSendsTheRest) {
  FaultPlan plan;
  plan.merge = 3;
  // Seven chunks of one byte: two merges of three fill up, and "g" comes out only because Inject
  // flushes.
  const std::vector<std::string> pieces = Inject(plan, "abcdefg", 1);
  EXPECT_EQ(pieces, (std::vector<std::string>{"abc", "def", "g"}));
  // Without the flush the incomplete merge is held back.
  EXPECT_EQ(Inject(plan, "abcdefg", 1, false), (std::vector<std::string>{"abc", "def"}));
}

TEST(OvcatFaults, DisconnectAfterBytesCutsTheLastPiece) {
  FaultPlan plan;
  // 25 falls inside the third chunk: nothing is due after 10 and 20 bytes, then only 5 of the next
  // 10 go out and the loop breaks before the fourth chunk is taken.
  plan.disconnect_bytes = 25;
  FaultInjector injector(plan, Clock::time_point{});
  const std::string stream = Bytes(40);
  std::string sent;
  for (std::size_t at = 0; at < stream.size(); at += 10) {
    EXPECT_FALSE(injector.DisconnectDue(Clock::time_point{}));
    injector.Take(reinterpret_cast<const unsigned char*>(stream.data()) + at, 10);
    std::string piece;
    Clock::time_point due{};
    while (injector.Next(Clock::time_point{}, piece, due)) sent += piece;
    if (injector.DisconnectDue(Clock::time_point{})) break;
  }
  EXPECT_EQ(sent, stream.substr(0, 25));
  EXPECT_TRUE(injector.DisconnectDue(Clock::time_point{}));
  // A limit in bytes has no moment on the clock, so there is no time to wake up for.
  EXPECT_EQ(injector.disconnect_at(), Clock::time_point::max());
}

TEST(OvcatFaults, DisconnectAfterTime) {
  FaultPlan plan;
  ASSERT_EQ(ParseFaults("disconnect=5s", plan), "");
  // Well away from the clock's epoch, so that a delay counted from there instead of from start
  // would already be over at start.
  const Clock::time_point start = Clock::time_point{} + Seconds(100);
  FaultInjector injector(plan, start);
  EXPECT_EQ(injector.disconnect_at(), start + Seconds(5));
  EXPECT_FALSE(injector.DisconnectDue(start));
  EXPECT_FALSE(injector.DisconnectDue(start + Seconds(4.999)));
  // The moment itself counts as due, and it stays due afterwards.
  EXPECT_TRUE(injector.DisconnectDue(start + Seconds(5)));
  EXPECT_TRUE(injector.DisconnectDue(start + Seconds(60)));
}

// The bytes up to the stall point go at once, the rest (and what follows) once the stall is
// over.
TEST(OvcatFaults, StallHoldsTheRestBack) {
  FaultPlan plan;
  ASSERT_EQ(ParseFaults("stall=2@10", plan), "");
  FaultInjector injector(plan, Clock::time_point{});
  const std::string stream = Bytes(30);
  const Clock::time_point before = Clock::now();
  // Passes the stall point at byte 10, so the stall begins inside this call, between before and
  // after.
  injector.Take(reinterpret_cast<const unsigned char*>(stream.data()), 20);
  const Clock::time_point after = Clock::now();
  // Taken during the stall. It queues behind the held bytes and must not start the two seconds
  // again, or due could pass the upper bound below.
  injector.Take(reinterpret_cast<const unsigned char*>(stream.data()) + 20, 10);
  std::string piece;
  Clock::time_point due = Clock::time_point::max();
  ASSERT_TRUE(injector.Next(before, piece, due));
  EXPECT_EQ(piece, stream.substr(0, 10));
  EXPECT_FALSE(injector.Next(before, piece, due));
  // A refused Next leaves in due the time at which the held piece may go.
  EXPECT_GE(due, before + Seconds(2));
  EXPECT_LE(due, after + Seconds(2));
  EXPECT_FALSE(injector.Next(due - Seconds(0.001), piece, due));
  ASSERT_TRUE(injector.Next(due, piece, due));
  EXPECT_EQ(piece, stream.substr(10, 10));
  ASSERT_TRUE(injector.Next(due, piece, due));  // never due before the one ahead of it
  EXPECT_EQ(piece, stream.substr(20));
  EXPECT_TRUE(injector.idle());
}

TEST(OvcatFaults, FullOnceAStallHoldsTheLimit) {
  FaultPlan plan;
  ASSERT_EQ(ParseFaults("stall=1@0", plan), "");
  FaultInjector injector(plan, Clock::time_point{});
  // A stall from byte 0 holds everything, so both chunks count: the first half leaves room, the
  // second fills it. Handing one out makes room again.
  const std::string chunk(FaultInjector::kHoldLimit / 2, 'x');
  injector.Take(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
  EXPECT_FALSE(injector.full());
  injector.Take(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
  EXPECT_TRUE(injector.full());
  std::string piece;
  Clock::time_point due{};
  ASSERT_TRUE(injector.Next(Clock::time_point::max(), piece, due));
  EXPECT_FALSE(injector.full());
}

}  // namespace
