// The serial port against a real line: a pty pair natively, a socat pty pair as Wine COM ports.
#include "platform/serial.h"

#include <gtest/gtest.h>
#include <ovcomm/SerialControl.h>

#include <chrono>
#include <ostream>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "ports/SerialPort.h"
#include "ports/VirtualPort.h"
#include "support/names.h"
#include "support/serial_line.h"

namespace {

using namespace std::chrono_literals;
using Orvanta::OvComm::SerialConfig;
using Orvanta::OvComm::SerialPort;
using Orvanta::OvComm::platform::SerialFailStep;
using Orvanta::OvComm::platform::SerialStep;
using ovtest::kEventMs;
using ovtest::kOpenNoDevice;
using ovtest::kOpenOk;
using ovtest::kPlainLine;
using ovtest::kPortSerial;
using ovtest::LineConfig;
using ovtest::LineSettings;
using ovtest::MakeTestLine;
using ovtest::Ms;
using ovtest::ReadText;
using ovtest::TestLine;
using ovtest::WriteText;

// The message of the std::runtime_error that f throws, checking that it is exactly that type.
template <typename F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    // The handler also takes derived types such as std::system_error. Catching by reference keeps
    // the dynamic type, so typeid tells them apart and a derived exception fails here.
    EXPECT_EQ(typeid(e), typeid(std::runtime_error));
    return e.what();
  }
  // A marker in place of a message lets a caller check for no exception with the same comparison
  // it uses for an expected one.
  return "(nothing thrown)";
}

// Fixture for tests that need a working line on slot 0. Ports are locals of the test bodies, so
// they are destroyed before line_ is.
class Serial : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    line_ = MakeTestLine(0, &why);
    // A skip in SetUp drops the test body, but TearDown still runs, so TearDown must not use
    // line_, which is null then.
    if (!line_) GTEST_SKIP() << why;
  }
  void TearDown() override {
    // A forced failure is set by step alone, with no port named, so it would outlast a test that
    // an ASSERT ends early. Clearing each step below kCount keeps it out of the next test.
    for (int s = 0; s < static_cast<int>(SerialStep::kCount); ++s)
      SerialFailStep(static_cast<SerialStep>(s), 0);
  }

  // A failed ASSERT returns from this helper only; the calling test carries on with a port that
  // did not open.
  void OpenPort(SerialPort& port, LineSettings s = kPlainLine) {
    SerialConfig config = LineConfig(line_->Com(), s);
    ASSERT_EQ(port.Open(&config), kOpenOk);
  }

  // Sends bytes from the far end and waits until the port's device holds them.
  void Arrive(const std::string& bytes) {
    // The count waited for is that of these bytes alone, so callers start from an empty queue.
    // Without the wait a read could run before the bytes arrive and find fewer, since reads do not
    // wait for more input.
    line_->Send(bytes);
    ASSERT_TRUE(line_->WaitQueued(static_cast<std::uint32_t>(bytes.size()), Ms(kEventMs)));
  }

  std::unique_ptr<TestLine> line_;
};

struct SettingsCase {
  const char* name;
  LineSettings settings;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of SettingsCase.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.settings; }

// Not built on the Serial fixture, which is tied to slot 0: here the slot is a parameter and each
// test makes its own line.
class SerialSettings : public ::testing::TestWithParam<std::tuple<int, SettingsCase>> {};

TEST_P(SerialSettings, AreAppliedToTheDevice) {
  const int slot = std::get<0>(GetParam());
  const LineSettings wanted = std::get<1>(GetParam()).settings;
  std::string why;
  std::unique_ptr<TestLine> line = MakeTestLine(slot, &why);
  if (!line) GTEST_SKIP() << why;

  SerialPort port;
  SerialConfig config = LineConfig(line->Com(), wanted);
  ASSERT_EQ(port.Open(&config), kOpenOk);
  EXPECT_TRUE(port.IsOpen());
  EXPECT_EQ(port.GetType(), kPortSerial);
  // The device is compared with what the line can hold of the request, not with the request
  // itself, because a pty may drop part of the framing.
  EXPECT_EQ(line->Settings(), line->Held(wanted));
  port.Close();
}

// The settings are baud rate, data bits, parity and stop bits, the last two as Win32 codes: parity
// 0 to 4 is none, odd, even, mark, space, and stop bits 0 is one, 2 is two. So {19200, 7, 2, 0}
// asks for 7 data bits, even parity and one stop bit. Two slots times six settings give 12 tests.
INSTANTIATE_TEST_SUITE_P(
    Lines, SerialSettings,
    ::testing::Combine(::testing::Values(0, 1),
                       ::testing::Values(SettingsCase{"Plain9600", {9600, 8, 0, 0}},
                                         SettingsCase{"Even7", {19200, 7, 2, 0}},
                                         SettingsCase{"OddTwoStop", {115200, 8, 1, 2}},
                                         SettingsCase{"Mark6", {57600, 6, 3, 0}},
                                         SettingsCase{"SpaceTwoStop", {2400, 8, 4, 2}},
                                         SettingsCase{"Five", {300, 5, 0, 0}})),
    [](const ::testing::TestParamInfo<SerialSettings::ParamType>& info) {
      return std::string(std::get<0>(info.param) == 0 ? "Low" : "High") +
             std::get<1>(info.param).name;
    });

TEST_F(Serial, ReadTakesOnlyWhatIsQueued) {
  SerialPort port;
  OpenPort(port);
  Arrive("0123456789");
  EXPECT_EQ(ReadText(port, 4), "0123");
  // Four of the ten bytes were taken, so six must still be in the device. A port that drained the
  // queue into a buffer of its own would fail here.
  EXPECT_TRUE(line_->WaitQueued(6, Ms(kEventMs)));
  EXPECT_EQ(ReadText(port, 100), "456789");
  EXPECT_EQ(ReadText(port, 100), "");
  port.Close();
}

TEST_F(Serial, ReadLongerThanQueuedReturnsTheQueue) {
  SerialPort port;
  OpenPort(port);
  Arrive("abcdefghij");
  EXPECT_EQ(ReadText(port, 100), "abcdefghij");
  port.Close();
}

// The read timeouts (an interval of 65 s) would hold a read that asked for more than is queued.
TEST_F(Serial, ReadWithNothingQueuedReturnsAtOnce) {
  SerialPort port;
  OpenPort(port);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ReadText(port, 64), "");
  // The ten reads share this limit, and a single one held by the 65 s interval would break it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  port.Close();
}

// Bytes a terminal would act on (XON, XOFF, CR, LF, interrupt, NUL) pass unchanged both ways.
TEST_F(Serial, BytesPassUnchangedBothWays) {
  // The length is explicit because a plain C string would end at the NUL, after five bytes. The 15
  // are ten escaped bytes, the four of " end" and the literal's own terminating NUL.
  const std::string binary("\x11\x13\r\n\x03\x00\xff\x7f\x1a\x04 end", 15);
  SerialPort port;
  OpenPort(port);

  EXPECT_EQ(WriteText(port, binary), binary.size());
  EXPECT_EQ(line_->Receive(binary.size(), Ms(kEventMs)), binary);

  Arrive(binary);
  EXPECT_EQ(ReadText(port, 100), binary);
  port.Close();
}

TEST_F(Serial, SetBaudReappliesAndDiscardsUnreadInput) {
  SerialPort port;
  // Framing a pty can hold: under Wine a pty refuses the same framing it dropped twice.
  OpenPort(port, {9600, 8, 0, 2});
  // Arrive's wait matters here: bytes still on their way when SetBaud discards the input could
  // turn up afterwards and spoil the empty read below.
  Arrive("stale bytes");

  port.SetBaud(38400);
  // Only the rate differs from the settings given to Open; the framing has to survive the change.
  EXPECT_EQ(line_->Settings(), line_->Held({38400, 8, 0, 2}));
  EXPECT_EQ(ReadText(port, 100), "");
  EXPECT_TRUE(port.IsOpen());

  Arrive("fresh");
  EXPECT_EQ(ReadText(port, 100), "fresh");
  port.Close();
}

TEST_F(Serial, ClosedPortIsNotOpenAndRefusesIo) {
  SerialPort port;
  OpenPort(port);
  port.Close();
  EXPECT_FALSE(port.IsOpen());
  // The handle is the invalid value now, not null: the status query fails on it, which reads
  // as nothing received rather than a raise.
  Arrive("after close");
  // The inner check covers the returned text and the outer one the absence of an exception. An
  // unopened port behaves differently: its read throws.
  EXPECT_EQ(ErrorOf([&] { EXPECT_EQ(ReadText(port, 10), ""); }), "(nothing thrown)");
  EXPECT_EQ(WriteText(port, "x"), 0u);
  port.Close();
  EXPECT_FALSE(port.IsOpen());
}

TEST_F(Serial, QueuedCountsWhatTheDeviceHolds) {
  SerialPort port;
  OpenPort(port);
  // Starting from 99 shows that the 0 below was really written, and later that a refused call
  // leaves the count alone.
  unsigned int count = 99;
  EXPECT_EQ(GetSerialQueued(&port, &count), 0);
  EXPECT_EQ(count, 0u);
  Arrive("12345");
  EXPECT_EQ(GetSerialQueued(&port, &count), 0);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(ReadText(port, 2), "12");
  ASSERT_TRUE(line_->WaitQueued(3, Ms(kEventMs)));
  EXPECT_EQ(GetSerialQueued(&port, &count), 0);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(GetSerialQueued(&port, nullptr), 87);

  port.Close();
  count = 99;
  EXPECT_EQ(GetSerialQueued(&port, &count), 87);
  EXPECT_EQ(count, 99u);
}

// Only a kind 0 port with a device is a serial line.
TEST(SerialControlRefused, PortsThatAreNoOpenSerialLine) {
  unsigned int count = 99;
  EXPECT_EQ(GetSerialQueued(nullptr, &count), 87);
  SerialPort unopened;
  EXPECT_EQ(GetSerialQueued(&unopened, &count), 87);
  Orvanta::OvComm::VirtualPort replay;
  EXPECT_EQ(GetSerialQueued(&replay, &count), 87);
  // One check serves all three refusals, as a count written by any of them would replace the 99.
  EXPECT_EQ(count, 99u);
}

// A port never opened differs from a closed one: IsOpen is true although there is no device, and a
// read throws instead of returning nothing. IsOpen alone therefore does not prove that a device is
// there.
TEST(SerialUnopened, ReportsOpenButHasNoDevice) {
  SerialPort port;
  EXPECT_TRUE(port.IsOpen());
  EXPECT_EQ(port.GetType(), kPortSerial);
  EXPECT_EQ(ErrorOf([&] { ReadText(port, 10); }), "error: port == NULL");
  EXPECT_EQ(WriteText(port, "x"), 0u);
  EXPECT_EQ(port.Open(nullptr), kOpenNoDevice);
  // Open with no configuration leaves the port in its unopened state, whereas a failed Open of a
  // missing device, tested below, makes IsOpen false.
  EXPECT_TRUE(port.IsOpen());
  // Close leaves a port that never had a device alone.
  port.Close();
  EXPECT_TRUE(port.IsOpen());
}

// Serial already brings the ::testing::Test base, so only the parameter interface is added;
// TestWithParam would bring a second one. The fixture's skip applies here too, although line_ is
// not used.
class SerialMissing : public Serial, public ::testing::WithParamInterface<int> {};

TEST_P(SerialMissing, OpenReturnsFour) {
  SerialPort port;
  SerialConfig config = LineConfig(GetParam());
  EXPECT_EQ(port.Open(&config), kOpenNoDevice);
  EXPECT_FALSE(port.IsOpen());
  EXPECT_EQ(WriteText(port, "x"), 0u);
}

// 0 has no device anywhere; 255 is the longest name.
INSTANTIATE_TEST_SUITE_P(Numbers, SerialMissing, ::testing::Values(0, 9, 99, 255),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Com" + std::to_string(info.param);
                         });

TEST_F(Serial, SecondOpenReleasesTheFirstDevice) {
  std::string why;
  std::unique_ptr<TestLine> other = MakeTestLine(1, &why);
  if (!other) GTEST_SKIP() << why;

  SerialPort port;
  OpenPort(port);
  // The same device again: opened without sharing, it would refuse a handle still held.
  OpenPort(port);
  SerialConfig elsewhere = LineConfig(other->Com());
  ASSERT_EQ(port.Open(&elsewhere), kOpenOk);

  // A second port can open the first device only if the earlier one let go of it when it moved to
  // the other line.
  SerialPort next;
  OpenPort(next);
  Arrive("moved");
  EXPECT_EQ(ReadText(next, 100), "moved");
  next.Close();
  port.Close();
}

// One refused step shows in two ways: Open returns error as its result, while SetBaud throws
// message.
struct StepCase {
  const char* name;
  SerialStep step;
  const char* message;
  int error;
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

// The codes differ from step to step, so returning a fixed code or that of another step would be
// noticed.
const StepCase kConfigurationSteps[] = {
    {"State", SerialStep::kSetLine, "fail to set com state", 31},
    {"Timeouts", SerialStep::kSetTimeouts, "fail to set com timeouts", 1117},
    {"Purge", SerialStep::kPurge, "fail to purge com", 1234},
};

class SerialRefused : public Serial, public ::testing::WithParamInterface<StepCase> {};

TEST_P(SerialRefused, DuringOpenReturnsTheErrorAndReleasesTheDevice) {
  SerialFailStep(GetParam().step, GetParam().error);
  SerialPort port;
  SerialConfig config = LineConfig(line_->Com());
  EXPECT_EQ(port.Open(&config), GetParam().error);
  EXPECT_FALSE(port.IsOpen());

  // The failure has to be lifted first, or this second Open would be refused as well. Its success
  // then shows that the failed Open kept no handle on the unshared device.
  SerialFailStep(GetParam().step, 0);
  SerialPort next;
  OpenPort(next);
  next.Close();
}

TEST_P(SerialRefused, DuringSetBaudThrowsAndKeepsThePortOpen) {
  SerialPort port;
  OpenPort(port);
  // Set only after OpenPort, because Open goes through the same steps and would fail on it.
  SerialFailStep(GetParam().step, GetParam().error);
  EXPECT_EQ(ErrorOf([&] { port.SetBaud(19200); }), GetParam().message);
  EXPECT_TRUE(port.IsOpen());

  SerialFailStep(GetParam().step, 0);
  // Traffic in both directions shows that the port kept a usable handle after the throw, not
  // merely that IsOpen says so.
  Arrive("still here");
  EXPECT_EQ(ReadText(port, 100), "still here");
  EXPECT_EQ(WriteText(port, "and out"), 7u);
  EXPECT_EQ(line_->Receive(7, Ms(kEventMs)), "and out");
  port.Close();
}

INSTANTIATE_TEST_SUITE_P(Steps, SerialRefused, ::testing::ValuesIn(kConfigurationSteps),
                         [](const ::testing::TestParamInfo<StepCase>& info) {
                           return std::string(info.param.name);
                         });

// Only a refused read raises; a device that cannot say what it holds has nothing to hand out.
TEST_F(Serial, FailedStatusQueryReadsNothing) {
  SerialPort port;
  OpenPort(port);
  Arrive("queued");
  SerialFailStep(SerialStep::kWaiting, 1117);
  EXPECT_EQ(ErrorOf([&] { EXPECT_EQ(ReadText(port, 10), ""); }), "(nothing thrown)");
  unsigned int count = 0;
  // The same failure that a read passes off as an empty queue is reported here with its code.
  EXPECT_EQ(GetSerialQueued(&port, &count), 1117);
  SerialFailStep(SerialStep::kWaiting, 0);
  // The bytes were still in the device all along; the failed query lost none of them.
  EXPECT_EQ(ReadText(port, 10), "queued");
  port.Close();
}

TEST_F(Serial, FailedReadRaisesItsCode) {
  SerialPort port;
  OpenPort(port);
  Arrive("queued");
  SerialFailStep(SerialStep::kRead, 5);
  EXPECT_EQ(ErrorOf([&] { ReadText(port, 10); }), "error is 5");
  SerialFailStep(SerialStep::kRead, 0);
  // The refused read consumed nothing, so the whole text is still there once reads work again.
  EXPECT_EQ(ReadText(port, 10), "queued");
  port.Close();
}

// A read refused with nothing queued is never attempted.
TEST_F(Serial, ReadFailureNeedsSomethingQueued) {
  // The failure stays set during the read, so the empty result shows that the port looks at the
  // queue first; an attempted read would throw and fail the test.
  SerialPort port;
  OpenPort(port);
  SerialFailStep(SerialStep::kRead, 5);
  EXPECT_EQ(ReadText(port, 10), "");
  port.Close();
}

// The line calls added beside the first ones: no device, no line.
TEST(SerialControlRefused, FramingBreakAndPurgeOnAPortNeverOpened) {
  SerialPort unopened;
  EXPECT_EQ(SetSerialFraming(&unopened, 8, OVCOMM_PARITY_NONE, OVCOMM_STOP_ONE), 87);
  EXPECT_EQ(SetSerialBreak(&unopened, 1), 87);
  EXPECT_EQ(PurgeSerial(&unopened, OVCOMM_PURGE_BOTH), 87);
}

// A purge the device refuses reports the device's error and leaves the input as it was.
TEST_F(Serial, RefusedPurgeReportsTheDevicesError) {
  SerialPort port;
  OpenPort(port);
  Arrive("held");
  SerialFailStep(SerialStep::kPurge, 1117);
  EXPECT_EQ(PurgeSerial(&port, OVCOMM_PURGE_RX), 1117);
  SerialFailStep(SerialStep::kPurge, 0);
  EXPECT_EQ(ReadText(port, 10), "held");
  port.Close();
}

}  // namespace
