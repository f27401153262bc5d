// The entry points and the current port they keep.
#include "ports/entry.h"

#include <gtest/gtest.h>
#include <ovcomm/IPort.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "support/names.h"
#include "support/replay_files.h"

namespace {

using Orvanta::OvComm::CurrentPort;
using Orvanta::OvComm::IPort;
using Orvanta::OvComm::SerialConfig;
using ovtest::kOpenNoDevice;
using ovtest::kOpenNoFile;
using ovtest::kOpenNotMade;
using ovtest::kOpenOk;
using ovtest::kOpenUnsupportedKind;
using ovtest::kPortFile;
using ovtest::kPortSerial;
using ovtest::kPortSerialSecond;
using ovtest::kPortSocket;
using ovtest::TempDir;
using ovtest::WriteReplayFile;

// A marker that is neither null nor a real object and is never dereferenced. It lets a test tell a
// result left alone from one that was set to null.
IPort* const kUntouched = reinterpret_cast<IPort*>(static_cast<std::uintptr_t>(0x5A5A5A50));

// Gives each test its own ten-byte replay file. The current port outlives a fixture, so every test
// has to release what it opened; a later test may start by asserting that there is no current
// port.
class Entry : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("replay.bin");
    WriteReplayFile(path_, "0123456789");
  }

  // The entry point takes a non-const pointer. The one returned here stays valid only while path_
  // is unchanged.
  char* Path() { return const_cast<char*>(path_.c_str()); }

  TempDir dir_;
  std::string path_;
};

class UnsupportedKind : public Entry, public ::testing::WithParamInterface<unsigned> {};

TEST_P(UnsupportedKind, ReturnsTwoAndLeavesTheCurrentPort) {
  IPort* replay = nullptr;
  // A working port is opened first so that there is a current port the refused call could wrongly
  // replace or clear.
  ASSERT_EQ(CreatePortInstance(kPortFile, Path(), &replay), kOpenOk);
  ASSERT_EQ(CurrentPort(), replay);

  IPort* port = kUntouched;
  EXPECT_EQ(CreatePortInstance(static_cast<Orvanta::OvComm::PortKind>(GetParam()), Path(), &port),
            kOpenUnsupportedKind);
  EXPECT_EQ(port, kUntouched);
  EXPECT_EQ(CurrentPort(), replay);

  replay->Close();
  ExitPortInstance(&replay);
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnsupportedKind,
                         ::testing::Values(unsigned{kPortSocket}, 4u, 0xFFu),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // number is appended directly: 0xFF becomes Kind255.
                           return "Kind" + std::to_string(info.param);
                         });

// A host built elsewhere may pass the kind in a wider register or stack slot; only its low
// byte counts.
TEST_F(Entry, OnlyTheLowByteOfTheKindCounts) {
  using WideCreate = int (*)(unsigned, void*, IPort**);
  // Calls the same function through a signature with a full-width kind, so bits above the low byte
  // really get passed. The step through void (*)() is the usual way to keep compilers from warning
  // about the mismatched function types.
  const auto create =
      reinterpret_cast<WideCreate>(reinterpret_cast<void (*)()>(&CreatePortInstance));
  IPort* port = nullptr;
  // The value differs from kPortFile only above the low byte; comparing the whole argument would
  // refuse it as an unsupported kind.
  ASSERT_EQ(create(0x100u | kPortFile, Path(), &port), kOpenOk);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->GetType(), kPortFile);
  EXPECT_EQ(CurrentPort(), port);
  port->Close();
  ExitPortInstance(&port);

  IPort* untouched = kUntouched;
  // The reverse case: stray high bits must not turn a refused kind into an accepted one.
  EXPECT_EQ(create(0x100u | kPortSocket, Path(), &untouched), kOpenUnsupportedKind);
  EXPECT_EQ(untouched, kUntouched);
}

// Nothing is made, so nothing can leak, and the current port stays.
TEST_F(Entry, NoPlaceForTheResultReturnsThreeAndChangesNothing) {
  IPort* replay = nullptr;
  ASSERT_EQ(CreatePortInstance(kPortFile, Path(), &replay), kOpenOk);

  EXPECT_EQ(CreatePortInstance(kPortFile, Path(), nullptr), kOpenNotMade);
  // Both the configuration and the result place are missing. The answer is kOpenNotMade, not the
  // kOpenNoDevice that a missing configuration gives otherwise, so the result place is checked
  // first.
  EXPECT_EQ(CreatePortInstance(kPortSerial, nullptr, nullptr), kOpenNotMade);
  EXPECT_EQ(CurrentPort(), replay);

  replay->Close();
  ExitPortInstance(&replay);
}

TEST_F(Entry, ExitWithoutAPortDoesNothing) {
  // Two different empty inputs: no reference at all, and below a reference that holds null.
  ExitPortInstance(nullptr);
  IPort* none = nullptr;
  ExitPortInstance(&none);
  EXPECT_EQ(none, nullptr);
}

TEST_F(Entry, ExitReleasesThePortAndClearsTheReference) {
  IPort* port = nullptr;
  ASSERT_EQ(CreatePortInstance(kPortFile, Path(), &port), kOpenOk);
  port->Close();
  ExitPortInstance(&port);
  EXPECT_EQ(port, nullptr);
  EXPECT_EQ(CurrentPort(), nullptr);
  // Reaching the released object here would be a use after free.
  SetBaud(19200);
}

TEST_F(Entry, ExitOfAnEarlierPortLeavesTheCurrentPort) {
  IPort* first = nullptr;
  IPort* second = nullptr;
  ASSERT_EQ(CreatePortInstance(kPortFile, Path(), &first), kOpenOk);
  ASSERT_EQ(CreatePortInstance(kPortFile, Path(), &second), kOpenOk);
  ASSERT_EQ(CurrentPort(), second);
  // The second open had already taken over as current port, so releasing the first must not clear
  // it. The first is also released here without a Close before it.
  ExitPortInstance(&first);
  EXPECT_EQ(CurrentPort(), second);
  second->Close();
  ExitPortInstance(&second);
  EXPECT_EQ(CurrentPort(), nullptr);
}

TEST_F(Entry, AFailedOpenLeavesNoCurrentPortAndTheReferenceAsItWas) {
  IPort* replay = nullptr;
  ASSERT_EQ(CreatePortInstance(kPortFile, Path(), &replay), kOpenOk);
  ASSERT_EQ(CurrentPort(), replay);

  const std::string missing = dir_.File("missing.bin");
  IPort* port = kUntouched;
  EXPECT_EQ(CreatePortInstance(kPortFile, const_cast<char*>(missing.c_str()), &port), kOpenNoFile);
  EXPECT_EQ(port, kUntouched);
  // Unlike an unsupported kind or a missing result place, a failed open does drop the current
  // port. The replay object itself lives on, and the test still has to release it through its own
  // pointer.
  EXPECT_EQ(CurrentPort(), nullptr);
  SetBaud(9600);

  replay->Close();
  ExitPortInstance(&replay);
}

// A replay port is no serial port: treating it as one would be caught by UBSan's type check.
TEST_F(Entry, SetBaudOnAReplayPortDoesNothing) {
  IPort* port = nullptr;
  ASSERT_EQ(CreatePortInstance(kPortFile, Path(), &port), kOpenOk);
  unsigned char buffer[4];
  ASSERT_EQ(ovtest::Read(port, buffer, 2), 2u);
  SetBaud(115200);
  EXPECT_EQ(CurrentPort(), port);
  EXPECT_TRUE(port->IsOpen());
  ASSERT_EQ(ovtest::Read(port, buffer, 4), 4u);
  // Two bytes were read before SetBaud and four after it; getting 2345 shows that the read
  // position did not move and nothing was reopened.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "2345");
  port->Close();
  ExitPortInstance(&port);
}

TEST_F(Entry, SetBaudBeforeAnyPortDoesNothing) {
  // Holds only if every earlier test in the same process released its current port.
  ASSERT_EQ(CurrentPort(), nullptr);
  SetBaud(9600);
  EXPECT_EQ(CurrentPort(), nullptr);
}

// One way for a serial open to fail. With withConfig false a null configuration is passed, and
// portNumber then plays no part.
struct SerialFailure {
  const char* name;
  unsigned kind;
  bool withConfig;
  std::uint8_t portNumber;
};

// GoogleTest finds this by name lookup and prints the case's name instead of its raw bytes.
void PrintTo(const SerialFailure& c, std::ostream* os) { *os << c.name; }

class SerialWithoutDevice : public Entry, public ::testing::WithParamInterface<SerialFailure> {};

// COM0 has no device on any platform.
TEST_P(SerialWithoutDevice, ReturnsFourAndLeavesNoCurrentPort) {
  IPort* replay = nullptr;
  ASSERT_EQ(CreatePortInstance(kPortFile, Path(), &replay), kOpenOk);

  const SerialFailure& c = GetParam();
  SerialConfig config{c.portNumber, 9600, 8, 0, 0, 4096, 4096};
  IPort* port = kUntouched;
  EXPECT_EQ(CreatePortInstance(static_cast<Orvanta::OvComm::PortKind>(c.kind),
                               c.withConfig ? &config : nullptr, &port),
            kOpenNoDevice);
  EXPECT_EQ(port, kUntouched);
  // The replay port was current before the call, so the failed serial open must have cleared it.
  EXPECT_EQ(CurrentPort(), nullptr);
  SetBaud(9600);

  replay->Close();
  ExitPortInstance(&replay);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SerialWithoutDevice,
    ::testing::Values(SerialFailure{"NoConfig", kPortSerial, false, 1},
                      SerialFailure{"NoConfigSecondKind", kPortSerialSecond, false, 1},
                      SerialFailure{"PortZero", kPortSerial, true, 0},
                      SerialFailure{"PortZeroSecondKind", kPortSerialSecond, true, 0}),
    [](const ::testing::TestParamInfo<SerialFailure>& info) { return info.param.name; });

}  // namespace
