// Win32 only: the process-wide overlap events.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>

#include "ports/SerialPort.h"

namespace {

using Orvanta::OvComm::SerialPort;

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

}  // namespace
