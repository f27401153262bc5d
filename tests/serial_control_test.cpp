// The serial control calls through the shared library, against a real line: a pty natively, a
// socat pty pair as Wine COM ports. A pty has no modem lines and no serial settings, and sends
// no break; what it does take, XON/XOFF flow control and any rate, is checked on the line.
#include <gtest/gtest.h>
#include <ovcomm/IPort.h>
#include <ovcomm/SerialControl.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/names.h"
#include "support/serial_line.h"

namespace {

using namespace std::chrono_literals;
using Orvanta::OvComm::IPort;
using Orvanta::OvComm::SerialConfig;
using ovtest::kEventMs;
using ovtest::Ms;
using ovtest::TestLine;

class SerialControl : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    line_ = ovtest::MakeHostTestLine(2, &why);
    if (!line_) GTEST_SKIP() << why;
    SerialConfig config = ovtest::LineConfig(line_->Com());
    ASSERT_EQ(CreatePortInstance(ovtest::kPortSerial, &config, &port_), 0);
  }
  void TearDown() override {
    if (port_ == nullptr) return;
    port_->Close();
    ExitPortInstance(&port_);
  }

  std::uint32_t Write(const std::string& bytes) { return ovtest::WriteText(*port_, bytes); }
  std::string Read() { return ovtest::ReadText(*port_, 64); }
  // XOFF and XON go through as bytes like any other, both ways.
  void ExpectXonXoffAsData() {
    line_->Send("\x13x\x11");
    ASSERT_TRUE(line_->WaitQueued(3, Ms(kEventMs)));
    EXPECT_EQ(Read(), "\x13x\x11");
    EXPECT_EQ(Write("\x13y\x11"), 3u);
    EXPECT_EQ(line_->Receive(3, Ms(kEventMs)), "\x13y\x11");
  }

  std::unique_ptr<TestLine> line_;
  IPort* port_ = nullptr;
};

// Natively and under Wine alike a pty refuses with ERROR_NOT_SUPPORTED.
void ExpectDeviceRefusal(int result, const char* call) { EXPECT_EQ(result, 50) << call; }

TEST_F(SerialControl, PtyHasNoModemLinesAndSaysSo) {
  ExpectDeviceRefusal(SetSerialDtr(port_, 1), "SetSerialDtr on");
  ExpectDeviceRefusal(SetSerialDtr(port_, 0), "SetSerialDtr off");
  ExpectDeviceRefusal(SetSerialRts(port_, 1), "SetSerialRts on");
  unsigned int status = 0xDEAD;
  ExpectDeviceRefusal(GetSerialModemStatus(port_, &status), "GetSerialModemStatus");
  EXPECT_EQ(status, 0xDEADu);
  ExpectDeviceRefusal(SetSerialLowLatency(port_, 1), "SetSerialLowLatency");
  // None of it disturbed the line.
  EXPECT_EQ(Write("still"), 5u);
  EXPECT_EQ(line_->Receive(5, Ms(kEventMs)), "still");
}

TEST_F(SerialControl, BreakLastsItsLengthAndLeavesTheLineWorking) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SendSerialBreak(port_, 60), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  EXPECT_EQ(SendSerialBreak(port_, 0), 0);
  EXPECT_EQ(Write("after"), 5u);
  EXPECT_EQ(line_->Receive(5, Ms(kEventMs)), "after");
}

// The line discipline honours XON/XOFF: once the port's device has received XOFF its output
// waits until XON comes.
TEST_F(SerialControl, XonXoffHoldsOutputUntilXon) {
  ASSERT_EQ(SetSerialFlowControl(port_, OVCOMM_FLOW_XONXOFF), 0);
  line_->Send("\x13");
  std::this_thread::sleep_for(100ms);
  std::uint32_t took = 0;
  std::thread writer([&] { took = Write("held"); });
  EXPECT_EQ(line_->Receive(4, 300ms), "");
  line_->Send("\x11");
  EXPECT_EQ(line_->Receive(4, Ms(kEventMs)), "held");
  writer.join();
  EXPECT_EQ(took, 4u);
  // The flow control characters were the driver's, not data.
  EXPECT_EQ(Read(), "");

  // Without flow control they are bytes like any other.
  ASSERT_EQ(SetSerialFlowControl(port_, OVCOMM_FLOW_NONE), 0);
  ExpectXonXoffAsData();
}

// Software flow control that the device kept from an earlier port is gone once a port opens:
// XON and XOFF are bytes like any other until the port asks for flow control.
TEST_F(SerialControl, OpeningClearsSoftwareFlowControl) {
  ASSERT_EQ(SetSerialFlowControl(port_, OVCOMM_FLOW_XONXOFF), 0);
  port_->Close();
  ExitPortInstance(&port_);
  SerialConfig config = ovtest::LineConfig(line_->Com());
  ASSERT_EQ(CreatePortInstance(ovtest::kPortSerial, &config, &port_), 0);
  ExpectXonXoffAsData();
}

TEST_F(SerialControl, HardwareFlowControlIsTakenAndCanBeUndone) {
  EXPECT_EQ(SetSerialFlowControl(port_, OVCOMM_FLOW_RTSCTS), 0);
  EXPECT_EQ(SetSerialFlowControl(port_, OVCOMM_FLOW_NONE), 0);
  EXPECT_EQ(SetSerialFlowControl(port_, 3), 87);
  EXPECT_EQ(SetSerialFlowControl(port_, -1), 87);
  EXPECT_EQ(Write("flows"), 5u);
  EXPECT_EQ(line_->Receive(5, Ms(kEventMs)), "flows");
}

// Rates termios has no name for, and ones it has, as the device reports them back. A device
// that makes another rate of it is caught by the read-back.
TEST_F(SerialControl, AnyRateIsSetAndReadBack) {
  for (int rate : {9600, 115200, 12345, 31250, 250000, 1}) {
    SCOPED_TRACE(rate);
    const bool named = rate == 9600 || rate == 115200;
    const int before = line_->Settings().baudRate;
    if (named || line_->TakesAnyRate()) {
      EXPECT_EQ(SetSerialBaudRate(port_, rate), 0);
      EXPECT_EQ(line_->Settings().baudRate, rate);
    } else {
      EXPECT_EQ(SetSerialBaudRate(port_, rate), 87);
      EXPECT_NE(line_->Settings().baudRate, rate);
      ASSERT_EQ(SetSerialBaudRate(port_, before), 0);
    }
  }
  const int held = line_->Settings().baudRate;
  EXPECT_EQ(SetSerialBaudRate(port_, 0), 87);
  EXPECT_EQ(SetSerialBaudRate(port_, -9600), 87);
  EXPECT_EQ(line_->Settings().baudRate, held);
  // SetBaud sets its own rate again.
  SetBaud(19200);
  EXPECT_EQ(line_->Settings().baudRate, 19200);
}

// 87 for everything that is not an open serial port. The calls run a closed port past its
// device, so a host that closes before it stops calling is safe.
TEST(SerialControlRefusedPort, NullReplayAndClosedPorts) {
  const char* path = "serial_control_replay.bin";
  std::FILE* f = std::fopen(path, "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("replay", f);
  std::fclose(f);
  IPort* replay = nullptr;
  ASSERT_EQ(CreatePortInstance(ovtest::kPortFile, const_cast<char*>(path), &replay), 0);

  IPort* closed = nullptr;
  std::string why;
  std::unique_ptr<TestLine> line = ovtest::MakeHostTestLine(3, &why);
  if (line) {
    SerialConfig config = ovtest::LineConfig(line->Com());
    ASSERT_EQ(CreatePortInstance(ovtest::kPortSerial, &config, &closed), 0);
    closed->Close();
  }

  std::vector<IPort*> ports{nullptr, replay};
  if (closed != nullptr) ports.push_back(closed);
  for (IPort* port : ports) {
    unsigned int value = 7;
    EXPECT_EQ(SetSerialDtr(port, 1), 87);
    EXPECT_EQ(SetSerialRts(port, 0), 87);
    EXPECT_EQ(SendSerialBreak(port, 1), 87);
    EXPECT_EQ(GetSerialModemStatus(port, &value), 87);
    EXPECT_EQ(SetSerialFlowControl(port, OVCOMM_FLOW_NONE), 87);
    EXPECT_EQ(SetSerialBaudRate(port, 9600), 87);
    EXPECT_EQ(SetSerialLowLatency(port, 1), 87);
    EXPECT_EQ(SetSerialFraming(port, 8, OVCOMM_PARITY_NONE, OVCOMM_STOP_ONE), 87);
    EXPECT_EQ(SetSerialBreak(port, 1), 87);
    EXPECT_EQ(SetSerialBreak(port, 0), 87);
    EXPECT_EQ(PurgeSerial(port, OVCOMM_PURGE_BOTH), 87);
    EXPECT_EQ(GetSerialQueued(port, &value), 87);
    EXPECT_EQ(value, 7u);
  }
  if (closed != nullptr) ExitPortInstance(&closed);
  replay->Close();
  ExitPortInstance(&replay);
  std::remove(path);
}

struct Framing {
  int dataBits;
  int parity;
  int stopBits;
};

std::ostream& operator<<(std::ostream& out, const Framing& f) {
  return out << f.dataBits << " bits, parity " << f.parity << ", stop " << f.stopBits;
}

// Every data size, parity and stop code Windows takes together, as the device reports them back.
// A pty keeps only 8 bits without parity: there the rest is a framing the device did not make,
// caught by the read-back, and only the stop bits show on the line.
TEST_F(SerialControl, FramingIsSetAndReadBack) {
  ASSERT_EQ(SetSerialBaudRate(port_, 57600), 0);
  const Framing cases[] = {
      {8, OVCOMM_PARITY_NONE, OVCOMM_STOP_TWO},   {7, OVCOMM_PARITY_EVEN, OVCOMM_STOP_ONE},
      {7, OVCOMM_PARITY_ODD, OVCOMM_STOP_TWO},    {6, OVCOMM_PARITY_MARK, OVCOMM_STOP_ONE},
      {5, OVCOMM_PARITY_SPACE, OVCOMM_STOP_ONE5}, {5, OVCOMM_PARITY_NONE, OVCOMM_STOP_ONE},
      {8, OVCOMM_PARITY_NONE, OVCOMM_STOP_ONE},   {8, OVCOMM_PARITY_NONE, OVCOMM_STOP_TWO},
  };
  for (const Framing& f : cases) {
    SCOPED_TRACE(::testing::Message() << f);
    const ovtest::LineSettings asked{57600, f.dataBits, f.parity, f.stopBits};
    if (line_->HoldsFraming() || (f.dataBits == 8 && f.parity == OVCOMM_PARITY_NONE)) {
      EXPECT_EQ(SetSerialFraming(port_, f.dataBits, f.parity, f.stopBits), 0);
      EXPECT_EQ(line_->Settings(), line_->Held(asked));
    } else {
      EXPECT_EQ(SetSerialFraming(port_, f.dataBits, f.parity, f.stopBits), 87);
      EXPECT_EQ(line_->Settings().baudRate, 57600);
    }
  }
  // The last framing the device took stays through SetBaud's reapply, and the line carries bytes.
  SetBaud(19200);
  EXPECT_EQ(line_->Settings(), line_->Held({19200, 8, OVCOMM_PARITY_NONE, OVCOMM_STOP_TWO}));
  EXPECT_EQ(Write("framed"), 6u);
  EXPECT_EQ(line_->Receive(6, Ms(kEventMs)), "framed");
}

// Values out of range, and the combinations Windows refuses (one and a half stop bits with more
// than 5 data bits, two with 5), never reach the device: its framing stays as it was.
TEST_F(SerialControl, FramingOutOfRangeIsRefusedUntouched) {
  ASSERT_EQ(SetSerialFraming(port_, 8, OVCOMM_PARITY_NONE, OVCOMM_STOP_ONE), 0);
  const ovtest::LineSettings before = line_->Settings();
  const Framing cases[] = {
      {4, OVCOMM_PARITY_NONE, OVCOMM_STOP_ONE},
      {9, OVCOMM_PARITY_NONE, OVCOMM_STOP_ONE},
      {0, OVCOMM_PARITY_NONE, OVCOMM_STOP_ONE},
      {8, -1, OVCOMM_STOP_ONE},
      {8, 5, OVCOMM_STOP_ONE},
      {8, OVCOMM_PARITY_NONE, -1},
      {8, OVCOMM_PARITY_NONE, 3},
      {8, OVCOMM_PARITY_NONE, OVCOMM_STOP_ONE5},
      {7, OVCOMM_PARITY_EVEN, OVCOMM_STOP_ONE5},
      {5, OVCOMM_PARITY_NONE, OVCOMM_STOP_TWO},
  };
  for (const Framing& f : cases) {
    SCOPED_TRACE(::testing::Message() << f);
    EXPECT_EQ(SetSerialFraming(port_, f.dataBits, f.parity, f.stopBits), 87);
    EXPECT_EQ(line_->Settings(), before);
  }
}

// A pty takes a break and sends nothing, so what shows is that on and off are separate calls
// that each return at once, and that the line works after them.
TEST_F(SerialControl, BreakOnAndOffAreSeparateCalls) {
  EXPECT_EQ(SetSerialBreak(port_, 1), 0);
  EXPECT_EQ(SetSerialBreak(port_, 1), 0);
  EXPECT_EQ(SetSerialBreak(port_, 0), 0);
  EXPECT_EQ(SetSerialBreak(port_, 7), 0);
  // The timed break ends one that is on.
  EXPECT_EQ(SendSerialBreak(port_, 10), 0);
  EXPECT_EQ(SetSerialBreak(port_, 0), 0);
  EXPECT_EQ(Write("broken"), 6u);
  EXPECT_EQ(line_->Receive(6, Ms(kEventMs)), "broken");
}

// Received bytes that were not read yet go with a receive purge and stay with a transmit one;
// what arrives afterwards is read as usual.
TEST_F(SerialControl, PurgeDiscardsWhatWasReceivedOnlyWhenAsked) {
  const struct {
    int which;
    bool discards;
  } cases[] = {{OVCOMM_PURGE_RX, true}, {OVCOMM_PURGE_BOTH, true}, {OVCOMM_PURGE_TX, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.which);
    line_->Send("stale");
    ASSERT_TRUE(line_->WaitQueued(5, Ms(kEventMs)));
    EXPECT_EQ(PurgeSerial(port_, c.which), 0);
    unsigned int queued = 99;
    EXPECT_EQ(GetSerialQueued(port_, &queued), 0);
    EXPECT_EQ(queued, c.discards ? 0u : 5u);
    EXPECT_EQ(Read(), c.discards ? "" : "stale");
    line_->Send("fresh");
    ASSERT_TRUE(line_->WaitQueued(5, Ms(kEventMs)));
    EXPECT_EQ(Read(), "fresh");
  }
  EXPECT_EQ(Write("sent"), 4u);
  EXPECT_EQ(line_->Receive(4, Ms(kEventMs)), "sent");
}

// Anything but the two bits, alone or together, is refused and discards nothing: the abort bits
// of PurgeComm (1 and 2) included.
TEST_F(SerialControl, PurgeOfNothingOrOtherBitsIsRefused) {
  line_->Send("kept");
  ASSERT_TRUE(line_->WaitQueued(4, Ms(kEventMs)));
  for (int which : {0, 1, 2, 0x10, -1, OVCOMM_PURGE_RX | 1, OVCOMM_PURGE_BOTH | 0x100}) {
    SCOPED_TRACE(which);
    EXPECT_EQ(PurgeSerial(port_, which), 87);
  }
  EXPECT_EQ(Read(), "kept");
}

}  // namespace
