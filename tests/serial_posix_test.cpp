// What the serial port does with termios that has no Windows counterpart to compare with:
// exclusive opens, settings termios cannot express, the rest of the termios block, write
// timeouts and a line that hangs up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ovcomm/SerialControl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "ports/SerialPort.h"
#include "support/names.h"
#include "support/pty_line.h"

namespace {

using namespace std::chrono_literals;
using Orvanta::OvComm::SerialConfig;
using Orvanta::OvComm::SerialPort;
using ovtest::kEventMs;
using ovtest::kOpenNoDevice;
using ovtest::kOpenOk;
using ovtest::LineSettings;
using ovtest::Ms;
using ovtest::PtyLine;

class SerialPosix : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    owner_ = ovtest::MakeTestLine(0, &why);
    line_ = dynamic_cast<PtyLine*>(owner_.get());
    if (!line_) GTEST_SKIP() << why;
  }

  SerialConfig Config(LineSettings s = ovtest::kPlainLine) const {
    return ovtest::LineConfig(line_->Com(), s);
  }

  std::unique_ptr<ovtest::TestLine> owner_;
  PtyLine* line_ = nullptr;
};

std::string ErrorOf(SerialPort& port, int baud) {
  try {
    port.SetBaud(baud);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

TEST_F(SerialPosix, SecondOpenOfTheDeviceIsRefused) {
  SerialPort first;
  SerialConfig config = Config();
  ASSERT_EQ(first.Open(&config), kOpenOk);

  SerialPort second;
  EXPECT_EQ(second.Open(&config), kOpenNoDevice);
  EXPECT_FALSE(second.IsOpen());

  // Root passes TIOCEXCL; the lock still refuses.
  const int fd = ::open(line_->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(fd);
  } else {
    EXPECT_EQ(errno, EBUSY);
  }

  first.Close();
  EXPECT_EQ(second.Open(&config), kOpenOk);
  second.Close();
}

// Exit status of a child that, as an unprivileged user, tries to open path: 0 opened, 1 EBUSY,
// 2 anything else.
int OpenAsNobody(const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ::_exit(fd >= 0 ? 0 : errno == EBUSY ? 1 : 2);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// TIOCEXCL belongs to the tty and would outlive the port while the test's own descriptor keeps
// the tty open, if Close did not clear it.
TEST_F(SerialPosix, UnprivilegedOpenerIsRefusedUntilClose) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(::fchmod(line_->SlaveFd(), 0666), 0);
  ASSERT_EQ(OpenAsNobody(line_->SlavePath()), 0);

  SerialPort port;
  SerialConfig config = Config();
  ASSERT_EQ(port.Open(&config), kOpenOk);
  EXPECT_EQ(OpenAsNobody(line_->SlavePath()), 1);
  port.Close();
  EXPECT_EQ(OpenAsNobody(line_->SlavePath()), 0);
}

struct Inexpressible {
  const char* name;
  LineSettings settings;
};

void PrintTo(const Inexpressible& c, std::ostream* os) { *os << c.settings; }

class SerialPosixRefused : public SerialPosix,
                           public ::testing::WithParamInterface<Inexpressible> {};

// SetCommState refuses these with ERROR_INVALID_PARAMETER, and so does the termios mapping.
TEST_P(SerialPosixRefused, OpenReturnsInvalidParameter) {
  SerialPort port;
  SerialConfig config = Config(GetParam().settings);
  EXPECT_EQ(port.Open(&config), 87);
  EXPECT_FALSE(port.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Settings, SerialPosixRefused,
                         ::testing::Values(Inexpressible{"RateBetweenRates", {12345, 8, 0, 0}},
                                           Inexpressible{"RateZero", {0, 8, 0, 0}},
                                           Inexpressible{"RateNegative", {-9600, 8, 0, 0}},
                                           Inexpressible{"OneAndAHalfStop", {9600, 8, 0, 1}},
                                           Inexpressible{"StopCodeThree", {9600, 8, 0, 3}},
                                           Inexpressible{"FourBits", {9600, 4, 0, 0}},
                                           Inexpressible{"NineBits", {9600, 9, 0, 0}},
                                           Inexpressible{"ParityFive", {9600, 8, 5, 0}}),
                         [](const ::testing::TestParamInfo<Inexpressible>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(SerialPosix, RefusedRateLeavesTheDeviceAsItWas) {
  SerialPort port;
  SerialConfig config = Config({4800, 7, 1, 0});
  ASSERT_EQ(port.Open(&config), kOpenOk);
  EXPECT_EQ(ErrorOf(port, 12345), "fail to set com state");
  EXPECT_EQ(line_->Settings(), line_->Held({4800, 7, 1, 0}));
  EXPECT_TRUE(port.IsOpen());
  port.Close();
}

// The control block is read, changed in the four settings and written back: hardware flow
// control, hang-up on close and the flow control characters stay as the device had them.
TEST_F(SerialPosix, OtherSettingsStayAsTheDeviceHadThem) {
  termios before{};
  ASSERT_EQ(::tcgetattr(line_->SlaveFd(), &before), 0);
  before.c_cflag |= CRTSCTS | HUPCL;
  before.c_cc[VSTART] = 0x05;
  before.c_cc[VSTOP] = 0x06;
  ASSERT_EQ(::tcsetattr(line_->SlaveFd(), TCSANOW, &before), 0);

  SerialPort port;
  SerialConfig config = Config({19200, 7, 2, 0});
  ASSERT_EQ(port.Open(&config), kOpenOk);
  port.SetBaud(4800);

  termios after{};
  ASSERT_EQ(::tcgetattr(line_->SlaveFd(), &after), 0);
  EXPECT_EQ(line_->Settings(), line_->Held({4800, 7, 2, 0}));
  EXPECT_EQ(after.c_cflag & (CRTSCTS | HUPCL), tcflag_t(CRTSCTS | HUPCL));
  EXPECT_EQ(after.c_cc[VSTART], 0x05);
  EXPECT_EQ(after.c_cc[VSTOP], 0x06);
  // And the line is raw: no echo, no line editing, no flow control characters taken out.
  EXPECT_EQ(after.c_lflag & (ECHO | ICANON | ISIG), tcflag_t(0));
  EXPECT_EQ(after.c_iflag & (IXON | IXOFF | ICRNL), tcflag_t(0));
  EXPECT_EQ(after.c_oflag & OPOST, tcflag_t(0));
  port.Close();
}

// A pty rewrites the parity enable bit but keeps which parity was asked for: odd and mark set
// PARODD, mark and space CMSPAR.
TEST_F(SerialPosix, ParityMapsOntoTermios) {
  struct {
    int parity;
    tcflag_t bits;
  } const cases[] = {
      {0, 0}, {1, PARODD}, {2, 0}, {3, PARODD | CMSPAR}, {4, CMSPAR},
  };
  SerialPort port;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parity);
    SerialConfig config = Config({9600, 8, c.parity, 0});
    ASSERT_EQ(port.Open(&config), kOpenOk);
    termios t{};
    ASSERT_EQ(::tcgetattr(line_->SlaveFd(), &t), 0);
    EXPECT_EQ(t.c_cflag & (PARODD | CMSPAR), c.bits);
    if (line_->HoldsFraming()) {
      EXPECT_EQ((t.c_cflag & PARENB) != 0, c.parity != 0);
    }
  }
  port.Close();
}

// One and a half stop bits, which Windows takes with 5-bit characters only, open as CSTOPB with
// them: what a UART of the 16550 kind sends as one and a half. SetBaud sets them again, and
// SetSerialFraming sets them on an open port.
TEST_F(SerialPosix, OneAndAHalfStopBitsAreTwoWithFiveBitCharacters) {
  SerialPort port;
  SerialConfig config = Config({9600, 5, 0, 1});
  ASSERT_EQ(port.Open(&config), kOpenOk);
  termios t{};
  ASSERT_EQ(::tcgetattr(line_->SlaveFd(), &t), 0);
  EXPECT_EQ(t.c_cflag & CSTOPB, tcflag_t(CSTOPB));
  if (line_->HoldsFraming()) {
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS5));
  }
  ASSERT_EQ(SetSerialFraming(&port, 8, OVCOMM_PARITY_NONE, OVCOMM_STOP_ONE), 0);
  port.SetBaud(4800);
  ASSERT_EQ(::tcgetattr(line_->SlaveFd(), &t), 0);
  EXPECT_EQ(t.c_cflag & CSTOPB, tcflag_t(0));
  port.Close();
}

// With the far end reading nothing the device takes nothing; the write gives up after its
// timeouts (10 ms per byte and 1000 ms) and reports what was taken.
TEST_F(SerialPosix, WriteToADeviceThatTakesNothingEndsAtItsTimeout) {
  SerialPort port;
  SerialConfig config = Config();
  ASSERT_EQ(port.Open(&config), kOpenOk);

  // The kernel keeps moving what the pty holds on to the far side for a while, making room
  // again: fill until a pause makes none.
  const int fd = line_->SlaveFd();
  ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  const std::string chunk(4096, 'f');
  std::size_t filled = 0;
  for (int round = 0, added = 1; added > 0 && round < 100; ++round) {
    added = 0;
    for (int i = 0; i < 1024; ++i) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n <= 0) break;
      added += static_cast<int>(n);
    }
    filled += static_cast<std::size_t>(added);
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GT(filled, 0u);
  ASSERT_EQ(::write(fd, "f", 1), -1) << "the pty never filled";

  const std::string bytes(10, 'w');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(port.WriteData(reinterpret_cast<const unsigned char*>(bytes.data()), 10), 0u);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 60s);

  // Once the far end reads again the port writes as before.
  EXPECT_EQ(line_->Receive(filled, Ms(3 * kEventMs)).size(), filled);
  EXPECT_EQ(port.WriteData(reinterpret_cast<const unsigned char*>(bytes.data()), 10), 10u);
  EXPECT_EQ(line_->Receive(10, Ms(kEventMs)), bytes);
  port.Close();
}

// The hung-up tty fails the status query with EIO; ReadData reads that as nothing received.
TEST_F(SerialPosix, LineThatHangsUpReadsNothingAndRefusesSettings) {
  SerialPort port;
  SerialConfig config = Config();
  ASSERT_EQ(port.Open(&config), kOpenOk);
  line_->HangUp();

  unsigned char buffer[8];
  try {
    EXPECT_EQ(port.ReadData(buffer, sizeof buffer), 0u);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "ReadData threw " << e.what();
  }
  unsigned int count = 0;
  EXPECT_EQ(GetSerialQueued(&port, &count), 1117);  // ERROR_IO_DEVICE, from EIO
  EXPECT_EQ(ErrorOf(port, 19200), "fail to set com state");
  EXPECT_TRUE(port.IsOpen());
  port.Close();
  EXPECT_FALSE(port.IsOpen());
}

}  // namespace
