// Recordings played back (Player), their timing files and conversations read from real files in
// a folder of the test's own, and the hex dump and escaping that show bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "conversation.h"
#include "output.h"
#include "recording.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using ovcat::Clock;
using ovcat::Conversation;
using ovcat::Player;
using ovcat::PlayOptions;
using ovcat::Seconds;
using ovcat::ServeData;
using ovcat::TimedChunk;

const Clock::time_point kStart = Clock::time_point{} + Seconds(500);

ServeData Data(std::size_t size, std::vector<TimedChunk> timing = {}) {
  ServeData data;
  for (std::size_t i = 0; i < size; ++i) data.bytes.push_back(static_cast<unsigned char>(i));
  data.timing = std::move(timing);
  return data;
}

struct Chunk {
  std::size_t offset, length;
  Clock::time_point due;
};

std::vector<Chunk> PlayAll(const ServeData& data, const PlayOptions& options,
                           std::size_t limit = 10000) {
  Player player(data, options, kStart);
  std::vector<Chunk> chunks;
  const unsigned char* chunk = nullptr;
  std::size_t length = 0;
  Clock::time_point due{};
  while (chunks.size() < limit && player.Next(chunk, length, due)) {
    chunks.push_back({static_cast<std::size_t>(chunk - data.bytes.data()), length, due});
    player.Sent(due);
  }
  return chunks;
}

std::vector<std::size_t> Lengths(const std::vector<Chunk>& chunks) {
  std::vector<std::size_t> lengths;
  for (const Chunk& c : chunks) lengths.push_back(c.length);
  return lengths;
}

TEST(OvcatPlayer, SplitsBySize) {
  struct Case {
    std::size_t size, chunk;
    std::vector<std::size_t> lengths;
  };
  const Case cases[] = {
      {8, 3, {3, 3, 2}}, {9, 3, {3, 3, 3}}, {1, 3, {1}}, {0, 3, {}}, {2500, 0, {1024, 1024, 452}},
      {1024, 0, {1024}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " by " + std::to_string(c.chunk));
    const ServeData data = Data(c.size);
    PlayOptions options;
    options.chunk = c.chunk;
    const std::vector<Chunk> chunks = PlayAll(data, options);
    EXPECT_EQ(Lengths(chunks), c.lengths);
    std::size_t offset = 0;
    for (const Chunk& chunk : chunks) {
      EXPECT_EQ(chunk.offset, offset);
      EXPECT_EQ(chunk.due, kStart);  // no rate: as fast as the channel takes them
      offset += chunk.length;
    }
  }
}

TEST(OvcatPlayer, RatePacesTheBytes) {
  const ServeData data = Data(100);
  PlayOptions options;
  options.rate = 200;  // bytes a second, in pieces of a twentieth of it
  const std::vector<Chunk> chunks = PlayAll(data, options);
  ASSERT_EQ(chunks.size(), 10u);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].length, 10u);
    EXPECT_EQ(chunks[i].due, kStart + Seconds(i * 10 / 200.0)) << i;
  }
  options.rate = 5;  // a twentieth of it is less than a byte
  EXPECT_EQ(Lengths(PlayAll(Data(3), options)), (std::vector<std::size_t>{1, 1, 1}));
}

TEST(OvcatPlayer, RandomChunksAreTheSameForASeed) {
  const ServeData data = Data(5000);
  PlayOptions options;
  options.random_chunks = true;
  options.seed = 9;
  const std::vector<std::size_t> lengths = Lengths(PlayAll(data, options));
  std::size_t total = 0;
  for (std::size_t length : lengths) {
    EXPECT_GE(length, 1u);
    EXPECT_LE(length, 64u);
    total += length;
  }
  EXPECT_EQ(total, 5000u);
  EXPECT_GT(lengths.size(), 5000u / 64);
  EXPECT_EQ(Lengths(PlayAll(data, options)), lengths);
}

TEST(OvcatPlayer, TimingGivesChunksAndDelays) {
  // A chunk of no bytes only adds its delay; bytes the timing does not cover follow at once.
  const ServeData data = Data(10, {{0.5, 2}, {0.25, 0}, {0.25, 3}, {1, 0}});
  PlayOptions options;
  options.speed = 2;
  const std::vector<Chunk> chunks = PlayAll(data, options);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(Lengths(chunks), (std::vector<std::size_t>{2, 3, 5}));
  EXPECT_EQ(chunks[0].due, kStart + Seconds(0.25));
  EXPECT_EQ(chunks[1].due, kStart + Seconds(0.5));
  EXPECT_EQ(chunks[2].due, kStart + Seconds(1));  // after the last entry's delay
}

TEST(OvcatPlayer, TimingLongerThanTheBytesIsCut) {
  const ServeData data = Data(4, {{0, 3}, {0, 3}});
  EXPECT_EQ(Lengths(PlayAll(data, PlayOptions())), (std::vector<std::size_t>{3, 1}));
}

TEST(OvcatPlayer, LateChunkPushesTheNextOne) {
  const ServeData data = Data(3, {{1, 1}, {1, 1}, {1, 1}});
  Player player(data, PlayOptions(), kStart);
  const unsigned char* chunk = nullptr;
  std::size_t length = 0;
  Clock::time_point due{};
  ASSERT_TRUE(player.Next(chunk, length, due));
  EXPECT_EQ(due, kStart + Seconds(1));
  player.Sent(kStart + Seconds(5));
  ASSERT_TRUE(player.Next(chunk, length, due));
  EXPECT_EQ(due, kStart + Seconds(6));
  player.Sent(kStart);  // early: nothing moves back
  ASSERT_TRUE(player.Next(chunk, length, due));
  EXPECT_EQ(due, kStart + Seconds(7));
  EXPECT_FALSE(player.Next(chunk, length, due));
}

TEST(OvcatPlayer, LoopStartsOverAndCountsPasses) {
  const ServeData data = Data(5);
  PlayOptions options;
  options.chunk = 5;
  options.loop = true;
  Player player(data, options, kStart);
  const unsigned char* chunk = nullptr;
  std::size_t length = 0;
  Clock::time_point due{};
  for (unsigned pass = 0; pass < 3; ++pass) {
    ASSERT_TRUE(player.Next(chunk, length, due));
    EXPECT_EQ(chunk, data.bytes.data());
    EXPECT_EQ(player.passes(), pass);
    EXPECT_EQ(player.done(), 5u);
    EXPECT_EQ(player.total(), 5u);
  }
  const ServeData empty;
  Player none(empty, options, kStart);
  EXPECT_FALSE(none.Next(chunk, length, due));  // an empty recording never loops
}

// A folder of the test's own, removed at the end.
class Folder : public TempFolder {
 public:
  Folder() : TempFolder("ovcat_units_") {}
};

TEST(OvcatTiming, ReadsEntries) {
  Folder folder;
  const std::string timing = folder.Write("t", "0.5 2\n\n  \t\n0.25 3\r\n1e-3 0\n");
  std::vector<TimedChunk> chunks;
  ASSERT_EQ(ovcat::LoadTiming(timing, "rec", 5, chunks), "");
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_DOUBLE_EQ(chunks[0].delay, 0.5);
  EXPECT_EQ(chunks[0].length, 2u);
  EXPECT_DOUBLE_EQ(chunks[1].delay, 0.25);
  EXPECT_EQ(chunks[1].length, 3u);
  EXPECT_DOUBLE_EQ(chunks[2].delay, 0.001);
  EXPECT_EQ(chunks[2].length, 0u);
}

TEST(OvcatTiming, BadFilesNameTheLine) {
  Folder folder;
  struct Case {
    const char* text;
    std::size_t size;
    std::string message;  // after "--timing PATH"
  };
  const Case cases[] = {
      {"x 3\n", 10, ":1: expected 'DELAY_SECONDS BYTES', found 'x 3'"},
      {"0.5 2\n0.5\n", 10, ":2: expected 'DELAY_SECONDS BYTES', found '0.5'"},
      {"0.5 2\n\n0.5 2 7\n", 10, ":3: expected 'DELAY_SECONDS BYTES', found '0.5 2 7'"},
      {"-1 2\n", 10, ":1: expected 'DELAY_SECONDS BYTES', found '-1 2'"},
      {"0.1 -2\r\n", 10, ":1: expected 'DELAY_SECONDS BYTES', found '0.1 -2'"},
      {"0.1 4\n0.1 2\n0.1 1\n", 6, ":3: the chunks add up to more than the 6 bytes of rec"},
      {"0 1\n", 0, ":1: the chunks add up to more than the 0 bytes of rec"},
      {"", 10, ": no chunks in the timing file"},
      {"\n \n", 10, ": no chunks in the timing file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string timing = folder.Write("t", c.text);
    std::vector<TimedChunk> chunks{{1, 1}};
    EXPECT_EQ(ovcat::LoadTiming(timing, "rec", c.size, chunks), "--timing " + timing + c.message);
  }
}

TEST(OvcatTiming, EmptyMayBeAllowedMissingAndFoldersAreNot) {
  Folder folder;
  std::vector<TimedChunk> chunks{{1, 1}};
  EXPECT_EQ(ovcat::LoadTiming(folder.Write("t", ""), "rec", 0, chunks, true), "");
  EXPECT_TRUE(chunks.empty());
  const std::string missing = folder.Path("missing");
  const std::string open_failed = "--timing " + missing + ": open failed: ";
  EXPECT_EQ(
      ovcat::LoadTiming(missing, "rec", 10, chunks).compare(0, open_failed.size(), open_failed), 0);
  EXPECT_EQ(ovcat::LoadTiming(folder.path(), "rec", 10, chunks),
            "--timing " + folder.path() + ": is a directory, not a file");
}

TEST(OvcatServeData, LoadsTheRecordingAndItsTiming) {
  Folder folder;
  const std::string record = folder.Write("r", std::string("ab\0cd", 5));
  ServeData data;
  ASSERT_EQ(ovcat::LoadServeData(record, folder.Write("t", "0 2\n0.5 3\n"), data), "");
  EXPECT_EQ(data.bytes, (std::vector<unsigned char>{'a', 'b', 0, 'c', 'd'}));
  ASSERT_EQ(data.timing.size(), 2u);
  EXPECT_EQ(ovcat::LoadServeData(record, folder.Write("t", "0 6\n"), data),
            "--timing " + folder.Path("t") + ":1: the chunks add up to more than the 5 bytes of " +
                record);
}

std::string Text(const Conversation& c) { return std::string(c.bytes.begin(), c.bytes.end()); }

TEST(OvcatConversation, ReadsScriptsEntries) {
  Folder folder;
  const std::string data =
      folder.Write("d", "Script started on 2027-01-02 [COMMAND=\"x\"]\nhelloworld!\nScript done\n");
  const std::string timing =
      folder.Write("t", "I 0.1 5\nH 0 COLUMNS 80 wide\n\nS 0.5 SIGWINCH ROWS=24\r\nO 0.2 7\n");
  Conversation conversation;
  ASSERT_EQ(ovcat::LoadConversation(data, timing, conversation), "");
  EXPECT_EQ(Text(conversation), "helloworld!\nScript done\n");
  ASSERT_EQ(conversation.chunks.size(), 2u);
  const ovcat::ConversationChunk& in = conversation.chunks[0];
  EXPECT_EQ(in.stream, ovcat::kToDevice);
  EXPECT_DOUBLE_EQ(in.delay, 0.1);
  EXPECT_DOUBLE_EQ(in.time, 0.1);
  EXPECT_EQ(in.offset, 0u);
  EXPECT_EQ(in.length, 5u);
  const ovcat::ConversationChunk& out = conversation.chunks[1];
  EXPECT_EQ(out.stream, ovcat::kFromDevice);
  EXPECT_DOUBLE_EQ(out.delay, 0.2);
  EXPECT_DOUBLE_EQ(out.time, 0.8);  // the H and S entries add their delays
  EXPECT_EQ(out.offset, 5u);
  EXPECT_EQ(out.length, 7u);
  ASSERT_EQ(conversation.info.size(), 1u);
  EXPECT_EQ(conversation.info[0].first, "COLUMNS");
  EXPECT_EQ(conversation.info[0].second, "80 wide");
  EXPECT_TRUE(ovcat::IsConversationTiming(timing));
}

TEST(OvcatConversation, ReadsTwoColumnRecordings) {
  Folder folder;
  struct Case {
    const char* data;
    const char* bytes;  // after the first line, when script's
  };
  const Case cases[] = {{"abcdef", "abcdef"}, {"Script started on now\nabcdef", "abcdef"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const std::string timing = folder.Write("t", "0.5 3\n0.25 3\n");
    Conversation conversation;
    ASSERT_EQ(ovcat::LoadConversation(folder.Write("d", c.data), timing, conversation), "");
    EXPECT_EQ(Text(conversation), c.bytes);
    ASSERT_EQ(conversation.chunks.size(), 2u);
    for (const ovcat::ConversationChunk& chunk : conversation.chunks)
      EXPECT_EQ(chunk.stream, ovcat::kFromDevice);
    EXPECT_DOUBLE_EQ(conversation.chunks[1].time, 0.75);
    EXPECT_FALSE(ovcat::IsConversationTiming(timing));
  }
}

TEST(OvcatConversation, BadTimingNamesTheLine) {
  Folder folder;
  const std::string data = folder.Write("d", "Script started\n0123456789");
  const std::string entry = "an entry 'I|O DELAY BYTES', 'H DELAY NAME VALUE' or 'S DELAY SIGNAL'";
  struct Case {
    const char* timing;
    std::string message;  // after "--timing PATH"
  };
  const Case cases[] = {
      {"I 0.1\n", ":1: expected 'I DELAY BYTES', found 'I 0.1'"},
      {"O 0 2\nI 0.1 2 x\n", ":2: expected 'I DELAY BYTES', found 'I 0.1 2 x'"},
      {"O 0 2\n\nX 0.1 3\n", ":3: expected " + entry + ", found 'X 0.1 3'"},
      {"OO 0.1 3\n", ":1: expected " + entry + ", found 'OO 0.1 3'"},
      {"O -1 3\n", ":1: expected 'O DELAY ...' with DELAY a number of seconds, found 'O -1 3'"},
      {"O\n", ":1: expected 'O DELAY ...' with DELAY a number of seconds, found 'O'"},
      {"H 0.1\n", ":1: expected 'H DELAY NAME VALUE', found 'H 0.1'"},
      {"S 0.1\n", ":1: expected 'S DELAY SIGNAL', found 'S 0.1'"},
      {"O 0 -3\n", ":1: expected 'O DELAY BYTES', found 'O 0 -3'"},
      {"O 0 6\nI 0 5\n", ":2: the chunks run past the end of " + data +
                             ", which holds 10 bytes after its first line"},
      {"O 0 11\n", ":1: the chunks run past the end of " + data +
                       ", which holds 10 bytes after its first line"},
      {"", ": no chunks in the timing file"},
      {"H 0 A b\n", ": no chunks in the timing file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timing);
    const std::string timing = folder.Write("t", c.timing);
    Conversation conversation;
    EXPECT_EQ(ovcat::LoadConversation(data, timing, conversation),
              "--timing " + timing + c.message);
  }
}

TEST(OvcatConversation, BadTwoColumnTimingNamesTheLine) {
  Folder folder;
  const std::string data = folder.Write("d", "abcdef");
  struct Case {
    const char* timing;
    std::string message;
  };
  const Case cases[] = {
      {"0.5 3 x\n", ":1: expected 'DELAY_SECONDS BYTES', found '0.5 3 x'"},
      {"0.5 3\nO 0.1 2\n", ":2: expected 'DELAY_SECONDS BYTES', found 'O 0.1 2'"},
      {"0.5 3\n1 x\n", ":2: expected 'DELAY_SECONDS BYTES', found '1 x'"},
      {"0.5 3\n0.5 4\n", ":2: the chunks run past the end of " + data + ", which holds 6 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timing);
    const std::string timing = folder.Write("t", c.timing);
    Conversation conversation;
    EXPECT_EQ(ovcat::LoadConversation(data, timing, conversation),
              "--timing " + timing + c.message);
  }
}

TEST(OvcatConversation, FilesThatCannotBeRead) {
  Folder folder;
  const std::string data = folder.Write("d", "ab");
  const std::string timing = folder.Write("t", "O 0 2\n");
  const std::string missing = folder.Path("missing");
  Conversation conversation;
  const std::string no_data = "--play " + missing + ": open failed: ";
  EXPECT_EQ(ovcat::LoadConversation(missing, timing, conversation, "--play ")
                .compare(0, no_data.size(), no_data),
            0);
  const std::string no_timing = "--timing " + missing + ": open failed: ";
  EXPECT_EQ(
      ovcat::LoadConversation(data, missing, conversation).compare(0, no_timing.size(), no_timing),
      0);
  EXPECT_EQ(ovcat::LoadConversation(folder.path(), timing, conversation),
            "--conversation " + folder.path() + ": is a directory, not a file");
  EXPECT_EQ(ovcat::LoadConversation(data, folder.path(), conversation),
            "--timing " + folder.path() + ": is a directory, not a file");
}

std::string HexRows(const std::string& bytes, std::uint64_t offset, const char* indent = "") {
  std::string text = "before\n";
  ovcat::AppendHexRows(text, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       offset, indent);
  return text;
}

TEST(OvcatHexDump, Rows) {
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += static_cast<char>(i);
  struct Case {
    std::string bytes;
    std::uint64_t offset;
    const char* indent;
    std::string rows;
  };
  const Case cases[] = {
      {"", 0, "", ""},
      {"A", 0, "", "00000000  41" + std::string(48, ' ') + "|A|\n"},
      {sixteen, 0x10, "  ",
       "  00000010  00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f  |................|\n"},
      {"01234567", 0, "",
       "00000000  30 31 32 33 34 35 36 37  " + std::string(24, ' ') + " |01234567|\n"},
      {"0123456789abcdefg", 0xfff0, "",
       "0000fff0  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
       "00010000  67" +
           std::string(48, ' ') + "|g|\n"},
      {std::string("\x1f\x20\x7e\x7f\x80\xff", 6), 0x100000000ull, "",
       "100000000  1f 20 7e 7f 80 ff" + std::string(33, ' ') + "|. ~...|\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    EXPECT_EQ(HexRows(c.bytes, c.offset, c.indent), "before\n" + c.rows);
  }
}

TEST(OvcatEscapeBytes, Table) {
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text ~", "plain text ~"},
      {"\\\r\n\t", "\\\\\\r\\n\\t"},
      {std::string("\0\x01\x1f\x7f\x80\xff", 6), "\\x00\\x01\\x1f\\x7f\\x80\\xff"},
      {"'\"", "'\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(
        ovcat::EscapeBytes(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()),
        c.text);
  }
}

TEST(OvcatRecorder, TheTimingBesideARecordingTakesTheNamesExtension) {
  const struct {
    const char* record;
    const char* timing;
  } kCases[] = {
      {"dev.rec", "dev.timing"},
      {"dev", "dev.timing"},
      {"logs.d/dev", "logs.d/dev.timing"},  // a dot in a folder's name is no extension
      {"logs.d\\dev", "logs.d\\dev.timing"},
      {".rec", ".rec.timing"},  // nor a name's leading dot
      {"a/.rec", "a/.rec.timing"},
      {"a.b.rec", "a.b.timing"},
      {"x.timing", "x.timing"},  // the recording's own name: its callers refuse it
  };
  for (const auto& c : kCases) EXPECT_EQ(ovcat::TimingBeside(c.record), c.timing) << c.record;
}

}  // namespace
