// Win32 only: the process-wide overlap events.
#include <gtest/gtest.h>
#include <windows.h>

#include "ports/SerialPort.h"

namespace {

using Orvanta::OvComm::SerialPort;

// Every construction makes two fresh events for the shared overlap records; the ones they
// replace are released, so making ports costs no handles.
TEST(SerialWin32, ConstructionsLeaveNoHandlesBehind) {
  { SerialPort first; }
  DWORD before = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
  for (int i = 0; i < 100; ++i) {
    SerialPort port;
  }
  DWORD after = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &after));
  EXPECT_LE(after, before + 2);
}

}  // namespace
