// Which device COMn opens on POSIX, seen by a host through the shared library: the path in
// OVCOMM_COMn, read at each open, and /dev/ttyS<n-1> without it.
#include <gtest/gtest.h>
#include <ovcomm/IPort.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/names.h"
#include "support/pty_line.h"

namespace {

using namespace std::chrono_literals;
using Orvanta::OvComm::IPort;
using Orvanta::OvComm::SerialConfig;
using ovtest::kEventMs;
using ovtest::kOpenNoDevice;
using ovtest::kOpenOk;
using ovtest::kPortSerial;
using ovtest::Ms;
using ovtest::PtyLine;
using ovtest::TestLine;

// Opens COMcom and checks that what the port writes comes out of line.
void ExpectReaches(int com, TestLine& line, const std::string& text) {
  SerialConfig config = ovtest::LineConfig(com);
  IPort* port = nullptr;
  ASSERT_EQ(CreatePortInstance(kPortSerial, &config, &port), kOpenOk);
  EXPECT_EQ(port->WriteData(reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<std::uint32_t>(text.size())),
            text.size());
  EXPECT_EQ(line.Receive(text.size(), Ms(kEventMs)), text);
  port->Close();
  ExitPortInstance(&port);
}

int OpenResult(int com) {
  SerialConfig config = ovtest::LineConfig(com);
  IPort* port = nullptr;
  const int result = CreatePortInstance(kPortSerial, &config, &port);
  if (port != nullptr) {
    port->Close();
    ExitPortInstance(&port);
  }
  return result;
}

std::unique_ptr<TestLine> Line(int slot) {
  std::string why;
  std::unique_ptr<TestLine> line = ovtest::MakeHostTestLine(slot, &why);
  EXPECT_TRUE(line) << why;
  return line;
}

TEST(SerialDevicePath, VariableIsReadAtEachOpen) {
  std::unique_ptr<TestLine> first = Line(0);
  std::unique_ptr<TestLine> second = Line(1);
  if (!first || !second) return;
  const int com = first->Com();
  const std::string variable = "OVCOMM_COM" + std::to_string(com);
  ExpectReaches(com, *first, "to the first");

  const char* secondPath = ::getenv(("OVCOMM_COM" + std::to_string(second->Com())).c_str());
  ASSERT_NE(secondPath, nullptr);
  ASSERT_EQ(::setenv(variable.c_str(), secondPath, 1), 0);
  ExpectReaches(com, *second, "now the second");
}

// Stable names (by-id and by-path links) are symbolic links to the device.
TEST(SerialDevicePath, AnyPathToADeviceWorks) {
  std::unique_ptr<TestLine> line = Line(0);
  if (!line) return;
  const std::string variable = "OVCOMM_COM" + std::to_string(line->Com());
  char dir[] = "/tmp/ovcomm-by-id-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string link = std::string(dir) + "/usb-Maker_Adapter_0001-if00-port0";
  ASSERT_EQ(::symlink(::getenv(variable.c_str()), link.c_str()), 0);
  ASSERT_EQ(::setenv(variable.c_str(), link.c_str(), 1), 0);
  ExpectReaches(line->Com(), *line, "through a stable name");
  ::unlink(link.c_str());
  ::rmdir(dir);
}

TEST(SerialDevicePath, PathWithoutADeviceIsFour) {
  ASSERT_EQ(::setenv("OVCOMM_COM31", "/nonexistent/ttyUSB0", 1), 0);
  EXPECT_EQ(OpenResult(31), kOpenNoDevice);
  // A path that is no tty is no serial device either.
  ASSERT_EQ(::setenv("OVCOMM_COM31", "/dev/null", 1), 0);
  EXPECT_EQ(OpenResult(31), kOpenNoDevice);
  ::unsetenv("OVCOMM_COM31");
}

// Root only (a private mount namespace puts the pty at /dev/ttyS<n-1>); skips without it.
TEST(SerialDevicePath, WithoutTheVariableOrWithItEmptyTheDefaultDevice) {
  std::string why;
  std::unique_ptr<PtyLine> line = ovtest::MakeDefaultPathHostLine(0, &why);
  if (!line) GTEST_SKIP() << why;
  const std::string variable = "OVCOMM_COM" + std::to_string(line->Com());
  ::unsetenv(variable.c_str());
  ExpectReaches(line->Com(), *line, "by the default path");
  ASSERT_EQ(::setenv(variable.c_str(), "", 1), 0);
  ExpectReaches(line->Com(), *line, "an empty name is no name");
  ::unsetenv(variable.c_str());
}

}  // namespace
