// Why CreatePortInstance failed, as a host reads it through the shared library (the DLL under
// Wine): GetLastPortOpenError's number and its text, and the texts of the results themselves.
#include <gtest/gtest.h>
#include <ovcomm/ErrorText.h>
#include <ovcomm/IPort.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "support/names.h"
#include "support/serial_line.h"

namespace {

using Orvanta::OvComm::IPort;
using Orvanta::OvComm::PortKind;
using Orvanta::OvComm::SerialConfig;
using ovtest::kOpenNoDevice;
using ovtest::kOpenOk;
using ovtest::kPortSerial;

// No machine of ours has this COM port: natively no OVCOMM_COM250 and no /dev/ttyS249, under
// Wine no link in the prefix.
constexpr int kAbsentCom = 250;

int CreateAndRelease(PortKind kind, void* parameter) {
  IPort* port = nullptr;
  const int result = CreatePortInstance(kind, parameter, &port);
  if (port != nullptr) {
    port->Close();
    ExitPortInstance(&port);
  }
  return result;
}

bool Contains(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }

TEST(PortOpenError, AbsentSerialPortIsNotFound) {
  SerialConfig config = ovtest::LineConfig(kAbsentCom);
  EXPECT_EQ(CreateAndRelease(kPortSerial, &config), kOpenNoDevice);
  EXPECT_EQ(GetLastPortOpenError(), 2);
  EXPECT_TRUE(Contains(OvCommErrorText(GetLastPortOpenError()), "cannot find"));
}

TEST(PortOpenError, MissingReplayFileIsNotFound) {
  EXPECT_EQ(CreateAndRelease(3, const_cast<char*>("port_open_error_missing.rec")), 1);
  EXPECT_EQ(GetLastPortOpenError(), 2);
}

TEST(PortOpenError, NoRecordNoPathAndUnsupportedKindEachHaveAReason) {
  struct Case {
    PortKind kind;
    int result;
    int reason;
  };
  for (const Case& c : {Case{kPortSerial, 4, 87}, Case{3, 1, 87}, Case{2, 2, 50}}) {
    SCOPED_TRACE("kind " + std::to_string(c.kind));
    EXPECT_EQ(CreateAndRelease(c.kind, nullptr), c.result);
    EXPECT_EQ(GetLastPortOpenError(), c.reason);
  }
  EXPECT_EQ(CreatePortInstance(3, nullptr, nullptr), 3);
  EXPECT_EQ(GetLastPortOpenError(), 87);
}

TEST(PortOpenError, SuccessClearsItAndEachThreadKeepsItsOwn) {
  std::string why;
  std::unique_ptr<ovtest::TestLine> line = ovtest::MakeHostTestLine(4, &why);
  if (!line) GTEST_SKIP() << why;
  SerialConfig absent = ovtest::LineConfig(kAbsentCom);
  ASSERT_EQ(CreateAndRelease(kPortSerial, &absent), kOpenNoDevice);
  ASSERT_EQ(GetLastPortOpenError(), 2);

  // Another thread's success leaves this thread's reason as it was.
  int other = -1;
  std::thread([&] {
    SerialConfig config = ovtest::LineConfig(line->Com());
    if (CreateAndRelease(kPortSerial, &config) == kOpenOk) other = GetLastPortOpenError();
  }).join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(GetLastPortOpenError(), 2);

  SerialConfig config = ovtest::LineConfig(line->Com());
  EXPECT_EQ(CreateAndRelease(kPortSerial, &config), kOpenOk);
  EXPECT_EQ(GetLastPortOpenError(), 0);
}

// A port that is open cannot be opened a second time: in use (Windows itself calls that access
// denied).
TEST(PortOpenError, PortHeldOpenIsInUse) {
  std::string why;
  std::unique_ptr<ovtest::TestLine> line = ovtest::MakeHostTestLine(4, &why);
  if (!line) GTEST_SKIP() << why;
  SerialConfig config = ovtest::LineConfig(line->Com());
  IPort* held = nullptr;
  ASSERT_EQ(CreatePortInstance(kPortSerial, &config, &held), kOpenOk);
  const int second = CreateAndRelease(kPortSerial, &config);
  if (second == kOpenOk) {
    held->Close();
    ExitPortInstance(&held);
    GTEST_SKIP() << "this platform opens a serial port twice (Wine does not apply the sharing "
                    "mode to a serial device)";
  }
  EXPECT_EQ(second, kOpenNoDevice);
  const int reason = GetLastPortOpenError();
  EXPECT_TRUE(reason == 32 || reason == 5) << reason;
  EXPECT_TRUE(Contains(OvCommErrorText(reason), "in use")) << OvCommErrorText(reason);
  held->Close();
  ExitPortInstance(&held);
}

TEST(PortOpenError, ResultTextsAreNotErrorTexts) {
  std::set<std::string> seen;
  for (int result : {0, 1, 2, 3, 4, 87}) {
    SCOPED_TRACE(result);
    const char* text = OvCommPortResultText(result);
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(seen.insert(text).second) << text;
    if (result > 0) {
      EXPECT_STRNE(text, OvCommErrorText(result));
    }
  }
  EXPECT_TRUE(Contains(OvCommPortResultText(0), "open"));
  EXPECT_TRUE(Contains(OvCommPortResultText(4), "serial device cannot be opened"));
  EXPECT_TRUE(Contains(OvCommPortResultText(2), "not supported"));
  // Any other number is a configuration error of the device's, read by OvCommErrorText.
  for (int other : {5, 31, 1117, -1})
    EXPECT_STREQ(OvCommPortResultText(other), OvCommPortResultText(87));
  EXPECT_STREQ(OvCommErrorText(32), "in use by another program");
  EXPECT_TRUE(Contains(OvCommErrorText(1), "not a serial device"));
}

}  // namespace
