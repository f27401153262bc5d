// Which device COMn opens on POSIX, seen by a host through the shared library: the path in
// OVCOMM_COMn, read at each open, and /dev/ttyS<n-1> without it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ovcomm/ErrorText.h>
#include <ovcomm/IPort.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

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

// What GetLastPortOpenError says for paths that are no serial device, or no device at all.
TEST(SerialDevicePath, OpenErrorNamesTheCause) {
  char folder[] = "/tmp/ovcomm-open-error-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string file = std::string(folder) + "/plain.txt";
  const std::string locked = std::string(folder) + "/locked";
  ASSERT_EQ(::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
  ASSERT_EQ(::close(::open(locked.c_str(), O_CREAT | O_WRONLY, 0)), 0);
  struct Case {
    std::string path;
    int reason;
  };
  std::vector<Case> cases = {
      {"/nonexistent/ttyUSB0", 2},
      {std::string(folder) + "/missing", 2},
      {file + "/below-a-file", 3},
      {file, 1},         // a regular file
      {folder, 1},       // a folder
      {"/dev/null", 1},  // a device, but no tty
  };
  // Root opens a file without permissions all the same.
  if (::geteuid() != 0) cases.push_back({locked, 5});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(::setenv("OVCOMM_COM31", c.path.c_str(), 1), 0);
    EXPECT_EQ(OpenResult(31), kOpenNoDevice);
    EXPECT_EQ(GetLastPortOpenError(), c.reason) << OvCommErrorText(GetLastPortOpenError());
  }
  ::unsetenv("OVCOMM_COM31");
  ::unlink(file.c_str());
  ::unlink(locked.c_str());
  ::rmdir(folder);
}

// A device another program holds: its exclusive-use flag or its lock refuses the open.
TEST(SerialDevicePath, DeviceAnotherProgramHoldsIsInUse) {
  std::string why;
  std::unique_ptr<TestLine> line = ovtest::MakeHostTestLine(2, &why);
  if (!line) GTEST_SKIP() << why;
  const std::string variable = "OVCOMM_COM" + std::to_string(line->Com());
  const char* path = std::getenv(variable.c_str());
  ASSERT_NE(path, nullptr);
  const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(OpenResult(line->Com()), kOpenNoDevice);
  EXPECT_EQ(GetLastPortOpenError(), 32);
  EXPECT_STREQ(OvCommErrorText(32), "in use by another program");
  ::close(fd);
  EXPECT_EQ(OpenResult(line->Com()), kOpenOk);
  EXPECT_EQ(GetLastPortOpenError(), 0);
}

}  // namespace
