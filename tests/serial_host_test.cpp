// A serial port made and driven by a host through the shared library (the DLL under Wine),
// with none of the library's internals: the port interface by slot, SetBaud reaching the
// current port, and SetBaud's configuration error crossing the library's boundary.
#include <gtest/gtest.h>
#include <ovcomm/IPort.h>
#include <ovcomm/SerialControl.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "support/names.h"
#include "support/serial_line.h"

namespace {

using namespace std::chrono_literals;
using Orvanta::OvComm::IPort;
using Orvanta::OvComm::PortKind;
using Orvanta::OvComm::SerialConfig;
using ovtest::kEventMs;
using ovtest::kOpenNoDevice;
using ovtest::kOpenOk;
using ovtest::kPortSerial;
using ovtest::kPortSerialSecond;
using ovtest::LineSettings;
using ovtest::MakeHostTestLine;
using ovtest::Ms;
using ovtest::TestLine;

// Two stop bits, so that a port left at the defaults shows.
SerialConfig Config(int com, int dataBits = 8) {
  return ovtest::LineConfig(com, {9600, dataBits, 0, 2});
}

// The port kind as a number, so that it prints as one.
class SerialHost : public ::testing::TestWithParam<int> {};

TEST_P(SerialHost, PortCarriesBytesAndTakesSetBaud) {
  std::string why;
  std::unique_ptr<TestLine> line = MakeHostTestLine(0, &why);
  if (!line) GTEST_SKIP() << why;

  SerialConfig config = Config(line->Com());
  IPort* port = nullptr;
  ASSERT_EQ(CreatePortInstance(static_cast<PortKind>(GetParam()), &config, &port), kOpenOk);
  ASSERT_NE(port, nullptr);
  EXPECT_TRUE(port->IsOpen());
  EXPECT_EQ(port->GetType(), kPortSerial);
  EXPECT_EQ(line->Settings(), line->Held({9600, 8, 0, 2}));

  const std::string out = "to the device";
  EXPECT_EQ(port->WriteData(reinterpret_cast<const unsigned char*>(out.data()),
                            static_cast<std::uint32_t>(out.size())),
            out.size());
  EXPECT_EQ(line->Receive(out.size(), Ms(kEventMs)), out);

  line->Send("from it");
  ASSERT_TRUE(line->WaitQueued(7, Ms(kEventMs)));
  unsigned char buffer[32];
  ASSERT_EQ(port->ReadData(buffer, sizeof buffer), 7u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 7), "from it");

  SetBaud(57600);
  EXPECT_EQ(line->Settings(), line->Held({57600, 8, 0, 2}));

  port->Close();
  EXPECT_FALSE(port->IsOpen());
  ExitPortInstance(&port);
  EXPECT_EQ(port, nullptr);
  // The port is gone, and with it the one SetBaud would reach.
  SetBaud(9600);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SerialHost,
                         ::testing::Values(int{kPortSerial}, int{kPortSerialSecond}),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Kind" + std::to_string(info.param);
                         });

TEST(SerialHostRefused, SettingTheDeviceRefusesDuringOpenComesBackAsItsCode) {
  std::string why;
  std::unique_ptr<TestLine> line = MakeHostTestLine(0, &why);
  if (!line) GTEST_SKIP() << why;

  IPort* const untouched = reinterpret_cast<IPort*>(std::uintptr_t{0x5A5A5A50});
  IPort* port = untouched;
  SerialConfig refused = Config(line->Com(), 9);
  const int code = CreatePortInstance(kPortSerial, &refused, &port);
  EXPECT_NE(code, kOpenOk);
  EXPECT_NE(code, kOpenNoDevice);
  EXPECT_EQ(port, untouched);

  // The refused port let its device go.
  SerialConfig config = Config(line->Com());
  port = nullptr;
  ASSERT_EQ(CreatePortInstance(kPortSerial, &config, &port), kOpenOk);
  port->Close();
  ExitPortInstance(&port);
}

// A device that goes away under an open port refuses its settings on every platform; the error
// SetBaud raises inside the library reaches the host as the standard exception, while ReadData
// raises nothing.
TEST(SerialHostRefused, SetBaudOnALineThatHungUpThrowsToTheHost) {
  std::string why;
  std::unique_ptr<TestLine> line = MakeHostTestLine(1, &why);
  if (!line) GTEST_SKIP() << why;

  SerialConfig config = Config(line->Com());
  IPort* port = nullptr;
  ASSERT_EQ(CreatePortInstance(kPortSerial, &config, &port), kOpenOk);
  line->HangUp();

  std::string message = "(nothing thrown)";
  try {
    SetBaud(19200);
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "fail to set com state");
  EXPECT_TRUE(port->IsOpen());

  // Through the slot a hung-up line reads as nothing: a host calling from C could not catch.
  unsigned char buffer[8];
  try {
    EXPECT_EQ(port->ReadData(buffer, sizeof buffer), 0u);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "ReadData threw " << e.what();
  }
  // Which number the platform gives a vanished device varies; that it is the device's own one
  // does not.
  unsigned int count = 0;
  const int queued = GetSerialQueued(port, &count);
  EXPECT_NE(queued, 0);
  EXPECT_NE(queued, 87);

  port->Close();
  EXPECT_FALSE(port->IsOpen());
  ExitPortInstance(&port);
}

}  // namespace
