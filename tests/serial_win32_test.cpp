// Win32 only: the process-wide overlap events, and COM numbers that OVCOMM_COMn does not move.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "ports/SerialPort.h"
#include "support/names.h"
#include "support/serial_line.h"

namespace {

using Orvanta::OvComm::SerialConfig;
using Orvanta::OvComm::SerialPort;
using ovtest::kOpenOk;

// The value the next handle of this process gets. Handle slots are reused, so with no handle
// left behind it stays where it was. (Wine counts no handles in GetProcessHandleCount.)
std::uintptr_t NextHandle() {
  const HANDLE probe = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CloseHandle(probe);
  return reinterpret_cast<std::uintptr_t>(probe);
}

// Every construction makes two fresh events for the shared overlap records; the ones they
// replace are released, so making ports costs no handles.
TEST(SerialWin32, ConstructionsLeaveNoHandlesBehind) {
  { SerialPort first; }
  const std::uintptr_t before = NextHandle();
  for (int i = 0; i < 100; ++i) {
    SerialPort port;
  }
  // Two events live at a time; 200 left behind would move the next handle by 800.
  EXPECT_LT(NextHandle(), before + 64);
}

// The variable names devices on POSIX only; here COMn stays the system's COMn.
TEST(SerialWin32, ComVariableIsIgnored) {
  std::string why;
  std::unique_ptr<ovtest::TestLine> line = ovtest::MakeTestLine(0, &why);
  if (!line) GTEST_SKIP() << why;
  const std::string variable = "OVCOMM_COM" + std::to_string(line->Com());
  ASSERT_EQ(_putenv((variable + "=C:\\nowhere\\ttyUSB0").c_str()), 0);
  ASSERT_NE(std::getenv(variable.c_str()), nullptr);
  SerialPort port;
  SerialConfig config = ovtest::LineConfig(line->Com());
  EXPECT_EQ(port.Open(&config), kOpenOk);
  EXPECT_EQ(port.WriteData(reinterpret_cast<const unsigned char*>("here"), 4), 4u);
  EXPECT_EQ(line->Receive(4, ovtest::Ms(ovtest::kEventMs)), "here");
  port.Close();
  _putenv((variable + "=").c_str());
}

}  // namespace
