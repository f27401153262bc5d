// The file-replay port through the entry points, as a host uses it.
#include <gtest/gtest.h>
#include <ovcomm/IPort.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/names.h"
#include "support/replay_files.h"

namespace {

using Orvanta::OvComm::IPort;
using ovtest::kOpenNoFile;
using ovtest::kOpenOk;
using ovtest::kPortFile;
using ovtest::Read;
using ovtest::replayed;
using ovtest::TempDir;
using ovtest::WriteFile;
using ovtest::WriteReplayFile;

IPort* const kUntouched = reinterpret_cast<IPort*>(static_cast<std::uintptr_t>(0x5A5A5A50));

std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>('a' + i % 26);
  }
  return bytes;
}

class Replay : public ::testing::Test {
 protected:
  // A replay port over path; fails the test when it cannot be made.
  IPort* OpenReplay(const std::string& path) {
    IPort* port = nullptr;
    EXPECT_EQ(CreatePortInstance(kPortFile, const_cast<char*>(path.c_str()), &port), kOpenOk)
        << path;
    if (port != nullptr) {
      ports_.push_back(port);
    }
    return port;
  }

  // Reads until the port delivers n bytes in all or stops delivering.
  std::string ReadBytes(IPort* port, std::size_t n) {
    std::string got;
    unsigned char buffer[64];
    for (int calls = 0; got.size() < n && calls < 1000; ++calls) {
      const auto want = static_cast<std::uint32_t>(std::min(sizeof buffer, n - got.size()));
      const std::uint32_t r = Read(port, buffer, want);
      if (r == 0) {
        break;
      }
      got.append(reinterpret_cast<const char*>(buffer), r);
    }
    return got;
  }

  void TearDown() override {
    for (IPort* port : ports_) {
      port->Close();
      ExitPortInstance(&port);
    }
  }

  TempDir dir_;
  std::vector<IPort*> ports_;
};

struct ReadCase {
  const char* name;
  std::size_t fileSize;
  std::uint32_t length;
  std::vector<std::uint32_t> results;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReplayReads : public Replay, public ::testing::WithParamInterface<ReadCase> {};

// The call that meets the end of the file still returns what it got; every later call 0.
TEST_P(ReplayReads, DeliverTheFileInOrderThenZero) {
  const ReadCase& c = GetParam();
  const std::string content = Pattern(c.fileSize);
  const std::string path = dir_.File("replay.bin");
  WriteReplayFile(path, content);
  IPort* port = OpenReplay(path);
  ASSERT_NE(port, nullptr);

  std::string got;
  for (std::size_t i = 0; i < c.results.size(); ++i) {
    std::vector<unsigned char> buffer(c.length);
    EXPECT_EQ(Read(port, buffer.data(), c.length), c.results[i]) << "read " << i;
    got.append(reinterpret_cast<const char*>(buffer.data()), std::min(c.results[i], c.length));
  }
  EXPECT_EQ(got, content.substr(0, got.size()));
}

INSTANTIATE_TEST_SUITE_P(Lengths, ReplayReads,
                         ::testing::Values(ReadCase{"TenBytesByFour", 10, 4, {4, 4, 2, 0, 0}},
                                           ReadCase{"EightBytesByFour", 8, 4, {4, 4, 0, 0}},
                                           ReadCase{"ThreeBytesByTen", 3, 10, {3, 0, 0}},
                                           ReadCase{"FiveBytesByFive", 5, 5, {5, 0, 0}},
                                           ReadCase{"EmptyFile", 0, 4, {0, 0}},
                                           ReadCase{"LengthZeroReadsNothing", 4, 0, {0, 0}}),
                         [](const ::testing::TestParamInfo<ReadCase>& info) {
                           return info.param.name;
                         });

TEST_F(Replay, BytesAreDeliveredUnchangedAlsoAfterTheLazyReopen) {
  const std::string content("a\r\nb\0c\r\n\x1a\xff\n\r", 12);
  const std::string path = dir_.File("binary.bin");
  WriteReplayFile(path, content);
  IPort* port = OpenReplay(path);
  ASSERT_NE(port, nullptr);

  std::string got = ReadBytes(port, 5);
  port->Close();
  got += ReadBytes(port, 100);
  EXPECT_EQ(got, content);
}

TEST_F(Replay, OpenFailsWithOneForAMissingFileOrNoPath) {
  const std::string missing = dir_.File("missing.bin");
  IPort* port = kUntouched;
  EXPECT_EQ(CreatePortInstance(kPortFile, const_cast<char*>(missing.c_str()), &port), kOpenNoFile);
  EXPECT_EQ(port, kUntouched);
  EXPECT_EQ(CreatePortInstance(kPortFile, nullptr, &port), kOpenNoFile);
  EXPECT_EQ(port, kUntouched);
}

TEST_F(Replay, WritesTakeNothingAndThePortIsAlwaysOpen) {
  const std::string path = dir_.File("replay.bin");
  WriteReplayFile(path, "xyz");
  IPort* port = OpenReplay(path);
  ASSERT_NE(port, nullptr);

  const unsigned char data[] = {1, 2, 3};
  EXPECT_EQ(port->WriteData(data, sizeof data), 0u);
  EXPECT_EQ(port->WriteData(nullptr, 0), 0u);
  EXPECT_EQ(port->GetType(), kPortFile);
  EXPECT_TRUE(port->IsOpen());
  port->Close();
  EXPECT_TRUE(port->IsOpen());
  // Writes did not move the replay.
  EXPECT_EQ(ReadBytes(port, 3), "xyz");
}

TEST_F(Replay, ASecondReplayStartsWhereThePreviousOneStopped) {
  const std::uint64_t start = replayed;
  const std::string first = dir_.File("first.bin");
  WriteReplayFile(first, "ABCDEFGHIJ");
  IPort* port = OpenReplay(first);
  ASSERT_NE(port, nullptr);
  ASSERT_EQ(ReadBytes(port, 6), "ABCDEF");
  port->Close();
  ExitPortInstance(&port);
  ports_.clear();

  // The second file holds a pattern from offset 0; its first 6 + start bytes are skipped.
  const auto offset = static_cast<std::size_t>(start) + 6;
  const std::string second = Pattern(offset + 20);
  const std::string path = dir_.File("second.bin");
  WriteFile(path, second);
  IPort* next = OpenReplay(path);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(ReadBytes(next, 100), second.substr(offset));
}

TEST_F(Replay, CloseTwiceIsHarmlessAndTheNextReadReopensThePath) {
  const std::string path = dir_.File("replay.bin");
  WriteReplayFile(path, "0123456789");
  IPort* port = OpenReplay(path);
  ASSERT_NE(port, nullptr);

  EXPECT_EQ(ReadBytes(port, 3), "012");
  port->Close();
  port->Close();
  EXPECT_EQ(ReadBytes(port, 3), "345");
  port->Close();
  EXPECT_EQ(ReadBytes(port, 100), "6789");
}

// The failed open leaves no shared stream: the first port's Close has nothing to close, and its
// next read reopens its own path.
TEST_F(Replay, CloseAfterAnotherPortFailedToOpenIsHarmless) {
  const std::string path = dir_.File("replay.bin");
  WriteReplayFile(path, "0123456789");
  IPort* port = OpenReplay(path);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(ReadBytes(port, 4), "0123");

  const std::string missing = dir_.File("missing.bin");
  IPort* failed = kUntouched;
  ASSERT_EQ(CreatePortInstance(kPortFile, const_cast<char*>(missing.c_str()), &failed),
            kOpenNoFile);

  port->Close();
  port->Close();
  EXPECT_EQ(ReadBytes(port, 100), "456789");
}

// Every replay port reads the one shared stream: the latest Open decides the file.
TEST_F(Replay, TheLatestOpenReplacesTheSharedStream) {
  const std::string a = dir_.File("a.bin");
  const std::string b = dir_.File("b.bin");
  WriteReplayFile(a, "ABCDEFGHIJKLMNOP");
  WriteReplayFile(b, "0123456789abcdef");
  IPort* first = OpenReplay(a);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ReadBytes(first, 4), "ABCD");
  // The new stream is read from the replay position, not from its start.
  IPort* second = OpenReplay(b);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(ReadBytes(first, 4), "4567");
  EXPECT_EQ(ReadBytes(second, 4), "89ab");
  // A Close through either port closes the shared stream; the next read reopens the path of
  // the port it is made through.
  second->Close();
  EXPECT_EQ(ReadBytes(first, 4), "MNOP");
}

TEST_F(Replay, AReadThatCannotReopenThePathReturnsZeroAndLeavesTheBuffer) {
  const std::string path = dir_.File("replay.bin");
  WriteReplayFile(path, "0123456789");
  IPort* port = OpenReplay(path);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(ReadBytes(port, 2), "01");
  port->Close();
  ASSERT_TRUE(std::filesystem::remove(path));

  unsigned char buffer[8];
  std::memset(buffer, 0xAA, sizeof buffer);
  EXPECT_EQ(Read(port, buffer, sizeof buffer), 0u);
  for (unsigned char b : buffer) {
    EXPECT_EQ(b, 0xAA);
  }
  // The position did not move: the file, once back, continues where the replay stopped.
  WriteFile(path, std::string(static_cast<std::size_t>(replayed), '#') + "23456789");
  EXPECT_EQ(ReadBytes(port, 100), "23456789");
}

// Each Open releases the stream an earlier port left open; a leaked stream per port would run
// out of files long before the loop ends.
TEST_F(Replay, PortsReleasedWithoutCloseLeakNoStream) {
  const std::string path = dir_.File("replay.bin");
  WriteReplayFile(path, "x");
  ovtest::OpenFileLimit limit(256);
  for (int i = 0; i < 1500; ++i) {
    IPort* port = nullptr;
    ASSERT_EQ(CreatePortInstance(kPortFile, const_cast<char*>(path.c_str()), &port), kOpenOk)
        << "port " << i;
    ExitPortInstance(&port);
    ASSERT_EQ(port, nullptr);
  }
}

}  // namespace
