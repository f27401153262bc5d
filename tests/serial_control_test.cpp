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
    EXPECT_EQ(GetSerialQueued(port, &value), 87);
    EXPECT_EQ(value, 7u);
  }
  if (closed != nullptr) ExitPortInstance(&closed);
  replay->Close();
  ExitPortInstance(&replay);
  std::remove(path);
}

}  // namespace
