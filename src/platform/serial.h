// Serial devices, as the serial port sees them on every platform. Every error is a Windows
// system error number (2 no such device, 5 in use or denied, 87 a setting the device refuses,
// ...), captured at the failing call and never 0.
#pragma once

#include <cstdint>

namespace Orvanta::OvComm::platform {

// An opaque device handle. kSerialNull is a port that was never opened; kSerialInvalid (all bits
// set, the platform's invalid-handle value) one whose open failed or that was closed.
using SerialHandle = std::uintptr_t;
inline constexpr SerialHandle kSerialNull = 0;
inline constexpr SerialHandle kSerialInvalid = ~SerialHandle(0);

// The part of the device's control block the serial port sets. The codes are the platform's
// (Windows) ones.
struct SerialLine {
  std::int32_t baudRate;  // bits per second
  std::uint8_t byteSize;  // 5 to 8
  std::uint8_t parity;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
  std::uint8_t stopBits;  // 0 one, 1 one and a half, 2 two
};

// Milliseconds. A read or write whose total multiplier and constant are both 0 has no total
// timeout.
struct SerialTimeouts {
  std::uint32_t readInterval;
  std::uint32_t readMultiplier;
  std::uint32_t readConstant;
  std::uint32_t writeMultiplier;  // per byte
  std::uint32_t writeConstant;
};

// Purge flags, with the platform's (Windows) values.
inline constexpr unsigned kSerialPurgeTx = 0x04;  // discard output not yet sent
inline constexpr unsigned kSerialPurgeRx = 0x08;  // discard input not yet read

// Makes the two events of the process-wide read and write overlap records afresh, releasing the
// earlier ones. Every port shares the records, so a port made earlier uses the new events too.
void SerialRenewEvents();

// Opens serial port number (the n of COMn) for reading and writing, exclusively. Returns
// kSerialInvalid and sets *error on failure. POSIX: the device is the path in the environment
// variable OVCOMM_COMn when that is set and not empty, read at each call, otherwise
// /dev/ttyS<n-1>. Windows: \\.\COMn; the variable is not read.
SerialHandle SerialOpen(int number, int* error);
// Releases the handle. Null and invalid handles are ignored.
void SerialClose(SerialHandle device);

// The calls below return 0 or the error number.

// Recommends driver queue sizes in bytes; the driver may ignore them.
int SerialSetup(SerialHandle device, std::int32_t inputQueue, std::int32_t outputQueue);
// Reads the device's control block, changes only what line holds and writes the block back.
// A setting the device cannot take fails the write.
int SerialSetLine(SerialHandle device, const SerialLine& line);
int SerialSetTimeouts(SerialHandle device, const SerialTimeouts& timeouts);
int SerialPurge(SerialHandle device, unsigned flags);
int SerialSetEventMask(SerialHandle device, std::uint32_t mask);
// The number of bytes the driver has received and not yet handed out; clears the device's
// error state.
int SerialWaiting(SerialHandle device, std::uint32_t* count);
// One read of up to length bytes; *got is what the read reported (0 when nothing was there).
int SerialRead(SerialHandle device, void* buffer, std::uint32_t length, std::uint32_t* got);
// One write, returning when the device took everything or the write timeouts ran out; *put is
// what the device took by then.
int SerialWrite(SerialHandle device, const void* data, std::uint32_t length, std::uint32_t* put);

// Line control. Values are the platform's (Windows) ones where it has them.
inline constexpr unsigned kSerialDtr = 1;
inline constexpr unsigned kSerialRts = 2;
// Modem status bits, as GetCommModemStatus reports them.
inline constexpr std::uint32_t kSerialCtsOn = 0x10;
inline constexpr std::uint32_t kSerialDsrOn = 0x20;
inline constexpr std::uint32_t kSerialRingOn = 0x40;
inline constexpr std::uint32_t kSerialDcdOn = 0x80;
enum class SerialFlow { kNone = 0, kRtsCts = 1, kXonXoff = 2 };

// Raises (on) or drops one output line, kSerialDtr or kSerialRts.
int SerialSetControlLine(SerialHandle device, unsigned line, bool on);
// Starts (on) or ends a break on the transmit line.
int SerialSetBreak(SerialHandle device, bool on);
// Sets byte size, parity and stop bits (SerialLine's codes) alone and reads them back: 87 when
// the device made another of them. Callers pass only what Windows takes together: one and a half
// stop bits with 5 data bits, two with 6 to 8.
int SerialSetFraming(SerialHandle device, std::uint8_t byteSize, std::uint8_t parity,
                     std::uint8_t stopBits);
// The input lines, kSerialCtsOn and the others.
int SerialModemStatus(SerialHandle device, std::uint32_t* bits);
// Replaces the flow control with flow; reads it back, 87 when the device did not take it. The
// line the flow control leaves alone (RTS when it is not hardware flow control) stays as it is.
int SerialSetFlow(SerialHandle device, SerialFlow flow);
// Any rate above 0 that the device takes, read back: 87 when it made another.
int SerialSetRate(SerialHandle device, std::int32_t rate);
// Asks the driver to hand received bytes on without its usual delay. 50 (ERROR_NOT_SUPPORTED)
// where the platform or the driver has no such setting or does not keep it.
int SerialSetLowLatency(SerialHandle device, bool on);

// Test seams. Not for the library's own use.

enum class SerialStep { kSetLine, kSetTimeouts, kPurge, kWaiting, kRead, kCount };

// Makes every later call of that step fail with error (without reaching the device); 0 lets
// the step reach the device again.
void SerialFailStep(SerialStep step, int error);
// POSIX only: port n without OVCOMM_COMn opens "<prefix><n-1>" instead of "/dev/ttyS<n-1>";
// null restores the default. The prefix is copied.
void SerialSetDevicePrefix(const char* prefix);

}  // namespace Orvanta::OvComm::platform
