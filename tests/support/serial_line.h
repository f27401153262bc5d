// A serial line for the tests: the library opens one end as a COM port, the test holds the
// other. Natively the line is a pseudo-terminal pair; under Wine it is a socat pty pair that the
// serial_com test fixture links into the prefix as two COM ports.
#pragma once

#include <ovcomm/IPort.h>

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "support/time_bounds.h"

namespace ovtest {

// The device's line settings as the test reads them back, in the platform's (Windows) codes.
struct LineSettings {
  std::int32_t baudRate;
  int byteSize;
  int parity;
  int stopBits;
};

class TestLine {
 public:
  virtual ~TestLine() = default;

  // The port number the library opens to reach the line.
  virtual int Com() const = 0;
  // Sends bytes from the test's end; the port receives them.
  virtual void Send(const std::string& bytes) = 0;
  // Returns what the port sent, once count bytes arrived or the timeout ran out.
  virtual std::string Receive(std::size_t count, std::chrono::milliseconds timeout) = 0;
  // Waits until the port's device holds at least count received, unread bytes. Returns false
  // when it did not within the timeout.
  virtual bool WaitQueued(std::uint32_t count, std::chrono::milliseconds timeout) = 0;
  // The settings of the port's device as they are now. Byte size and parity are -1 where the
  // line does not hold them.
  virtual LineSettings Settings() = 0;
  // Whether the device keeps byte size and parity. A pseudo-terminal does not on Linux: it
  // reports 8 bits without parity whatever it was given.
  virtual bool HoldsFraming() = 0;
  // Whether the device keeps a rate the platform names no constant for. A Linux pty does; Wine
  // makes such a rate 38400 on it.
  virtual bool TakesAnyRate() = 0;
  // What Settings() reports once the port asked for settings.
  LineSettings Held(LineSettings asked) {
    if (!HoldsFraming()) asked.byteSize = asked.parity = -1;
    return asked;
  }
  // Takes the line away under the port, as an unplugged adapter does: the device stays open
  // but refuses every setting from now on. Returns once the device refuses them. Under Wine the
  // line stays down for the rest of the process, so one test at most hangs each slot up.
  virtual void HangUp() = 0;
};

// When a line cannot be made these return null and set *why. They record a test failure
// themselves unless the platform lacks the means for the line, where the test may skip.

// A line the library's own objects reach (tests linked with them). slot 0 and 1 are two
// independent lines; under Wine slot 0 is a port below 10 and slot 1 one above.
std::unique_ptr<TestLine> MakeTestLine(int slot, std::string* why);

// A line that a host reaches through the shared library, without any of the library's internal
// seams. slot 0 to 4 are five independent lines; 4 is port_open_error_test's alone, since under
// Wine every test program shares the fixture's lines and one hangs its slot up. Natively
// OVCOMM_COMn names the pty (no root needed); under Wine the fixture's COM ports are the lines.
std::unique_ptr<TestLine> MakeHostTestLine(int slot, std::string* why);

// The settings most tests open a line with: 9600 bits per second, 8 bits, no parity, one stop.
constexpr LineSettings kPlainLine{9600, 8, 0, 0};

// The configuration that opens COMcom with settings s (and 4096-byte driver queues).
Orvanta::OvComm::SerialConfig LineConfig(int com, LineSettings s = kPlainLine);

// Writes bytes to the port; the count it took.
std::uint32_t WriteText(Orvanta::OvComm::IPort& port, const std::string& bytes);
// One read of up to length bytes from the port, as text.
std::string ReadText(Orvanta::OvComm::IPort& port, std::uint32_t length);

std::ostream& operator<<(std::ostream& out, const LineSettings& settings);
bool operator==(const LineSettings& a, const LineSettings& b);

}  // namespace ovtest
