// The serial control calls through the shared library, seen from the far side of a pty: the
// master reads the slave's termios, as a program on the other end of a pty would, and holds what
// the port wrote until it reads it.
#include <gtest/gtest.h>
#include <ovcomm/IPort.h>
#include <ovcomm/SerialControl.h>
#include <termios.h>

#include <string>

#include "support/names.h"
#include "support/pty_line.h"

namespace {

using Orvanta::OvComm::IPort;
using Orvanta::OvComm::SerialConfig;
using ovtest::kEventMs;
using ovtest::Ms;
using ovtest::PtyLine;

class SerialControlPty : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    line_ = PtyLine::Open(29, &why);
    ASSERT_TRUE(line_) << why;
    ovtest::RouteByVariable(*line_);
    SerialConfig config = ovtest::LineConfig(line_->Com());
    ASSERT_EQ(CreatePortInstance(ovtest::kPortSerial, &config, &port_), ovtest::kOpenOk);
  }
  void TearDown() override {
    if (port_ == nullptr) return;
    port_->Close();
    ExitPortInstance(&port_);
  }

  tcflag_t MasterCflag() {
    termios t{};
    EXPECT_EQ(::tcgetattr(line_->MasterFd(), &t), 0);
    return t.c_cflag;
  }

  std::unique_ptr<PtyLine> line_;
  IPort* port_ = nullptr;
};

// What reaches the driver, as the master reads it: the pty then rewrites the size to 8 bits and
// drops the parity enable, so every framing but 8 bits without parity reads back as another one
// (87), yet PARODD and CMSPAR show which parity was asked for, and CSTOPB the stop bits, one and a
// half with 5-bit characters included.
TEST_F(SerialControlPty, FramingReachesTheDriverAsTermiosBits) {
  const struct {
    int dataBits;
    int parity;
    int stopBits;
    tcflag_t size;
    tcflag_t bits;  // PARENB, PARODD, CMSPAR and CSTOPB
  } cases[] = {
      {8, OVCOMM_PARITY_NONE, OVCOMM_STOP_TWO, CS8, CSTOPB},
      {8, OVCOMM_PARITY_NONE, OVCOMM_STOP_ONE, CS8, 0},
      {7, OVCOMM_PARITY_ODD, OVCOMM_STOP_ONE, CS7, PARENB | PARODD},
      {7, OVCOMM_PARITY_EVEN, OVCOMM_STOP_TWO, CS7, PARENB | CSTOPB},
      {8, OVCOMM_PARITY_MARK, OVCOMM_STOP_ONE, CS8, PARENB | PARODD | CMSPAR},
      {6, OVCOMM_PARITY_SPACE, OVCOMM_STOP_TWO, CS6, PARENB | CMSPAR | CSTOPB},
      {5, OVCOMM_PARITY_NONE, OVCOMM_STOP_ONE5, CS5, CSTOPB},
      {8, OVCOMM_PARITY_NONE, OVCOMM_STOP_ONE, CS8, 0},
  };
  const bool holds = line_->HoldsFraming();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.dataBits << " " << c.parity << " " << c.stopBits);
    const bool taken = holds || (c.size == CS8 && (c.bits & PARENB) == 0);
    EXPECT_EQ(SetSerialFraming(port_, c.dataBits, c.parity, c.stopBits), taken ? 0 : 87);
    const tcflag_t size = holds ? c.size : CS8;
    const tcflag_t bits = holds ? c.bits : c.bits & ~PARENB;
    EXPECT_EQ(MasterCflag() & (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB), size | bits);
  }
}

// The pty's master takes up to 4 KiB of what the port wrote into its own input; the rest waits
// in the pty until the master reads, and a transmit purge discards that. A receive purge leaves
// it, and without a purge all of it arrives.
TEST_F(SerialControlPty, TransmitPurgeDiscardsWhatTheFarEndHasNotTaken) {
  const std::string bytes(6000, 'p');
  for (int which : {OVCOMM_PURGE_TX, OVCOMM_PURGE_BOTH, OVCOMM_PURGE_RX, 0}) {
    SCOPED_TRACE(which);
    ASSERT_EQ(ovtest::WriteText(*port_, bytes), bytes.size());
    if (which != 0) {
      EXPECT_EQ(PurgeSerial(port_, which), 0);
    }
    const bool discards = (which & OVCOMM_PURGE_TX) != 0;
    // Bytes that are discarded never come, so the wait for them is cut short.
    const std::string got = line_->Receive(bytes.size(), discards ? Ms(500) : Ms(kEventMs));
    if (discards) {
      EXPECT_LT(got.size(), bytes.size());
      EXPECT_LE(got.size(), 4096u);
    } else {
      EXPECT_EQ(got.size(), bytes.size());
    }
  }
}

}  // namespace
