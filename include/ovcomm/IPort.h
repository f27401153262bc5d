// The port interface shared by every channel of the library, the serial port configuration
// record and the exported C entry points that make device ports.
#ifndef OVCOMM_IPORT_H
#define OVCOMM_IPORT_H

#include <ovcomm/export.h>

#include <cstddef>
#include <cstdint>

namespace Orvanta {
namespace OvComm {

// Selects what CreatePortInstance builds and is what IPort::GetType reports.
//   0  serial port
//   1  serial port (second kind, the same object as 0; GetType reports 0)
//   2  network socket (MySocket; not made by CreatePortInstance)
//   3  file replay
using PortKind = std::uint8_t;

// One channel to a device. The slot order of these operations is a binary promise: hosts built
// by other compilers call them by position. There is deliberately no virtual destructor; ports
// made by CreatePortInstance are released with ExitPortInstance.
//
// Exceptions. Exactly one slot raises, ReadData of a serial port, and only std::runtime_error:
//   "error: port == NULL"  the port's Open was never called (CreatePortInstance never hands
//                          out such a port)
//   "error is N"           the device reported bytes waiting and then refused to hand them
//                          out; N is its Windows error number
// Every other slot of every port, and ReadData in every other case, returns its failure
// instead: Open its code, ReadData 0 (also when the device hung up or the port was closed),
// WriteData 0. A host that cannot catch C++ exceptions (one calling through the slots from C)
// gets its process ended by a raise. Outside the slots only SetBaud raises, as it says below.
class IPort {
 public:
  // Opens the channel. The parameter's meaning depends on the kind. Returns 0 on success.
  virtual int Open(void* parameter) = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() = 0;
  // Places up to length bytes in buffer and returns how many; never waits for input.
  virtual std::uint32_t ReadData(unsigned char* buffer, std::uint32_t length) = 0;
  // Returns the number of bytes taken.
  virtual std::uint32_t WriteData(const unsigned char* data, std::uint32_t length) = 0;
  virtual std::uint32_t GetType() const = 0;

 protected:
  ~IPort() = default;
};

// The record a host passes to open a serial port (kinds 0 and 1). Its layout is fixed: 20 bytes
// with natural alignment, so a host may fill it by position:
//   SerialConfig c{3, 9600, 8, 0, 0, 4096, 4096};
// Which device port number n opens:
//   Windows  COMn (\\.\COMn from 10 up). The environment variable below is ignored.
//   POSIX    the path in the environment variable OVCOMM_COMn when it is set and not empty, read
//            at each open (so a host may set it just before): any tty node or a link to one,
//            such as /dev/ttyUSB0, /dev/ttyACM0, /dev/serial/by-id/usb-..., a pty slave.
//            Otherwise /dev/ttyS<n-1>; port 0 then has no device.
struct SerialConfig {
  std::uint8_t portNumber;       // n in "COMn"
  std::int32_t baudRate;         // bits per second
  std::uint8_t dataBits;         // bits per character
  std::uint8_t parity;           // 0 none, 1 odd, 2 even, 3 mark, 4 space
  std::uint8_t stopBits;         // 0 one, 1 one and a half, 2 two
  std::int32_t inputQueueSize;   // recommended driver input buffer, bytes
  std::int32_t outputQueueSize;  // recommended driver output buffer, bytes
};

static_assert(sizeof(SerialConfig) == 20, "SerialConfig must be 20 bytes");
static_assert(offsetof(SerialConfig, portNumber) == 0 && offsetof(SerialConfig, baudRate) == 4 &&
                  offsetof(SerialConfig, dataBits) == 8 && offsetof(SerialConfig, parity) == 9 &&
                  offsetof(SerialConfig, stopBits) == 10 &&
                  offsetof(SerialConfig, inputQueueSize) == 12 &&
                  offsetof(SerialConfig, outputQueueSize) == 16,
              "SerialConfig field offsets are fixed");

}  // namespace OvComm
}  // namespace Orvanta

extern "C" {

// Builds a port of the given kind (only its low 8 bits count), opens it with parameter and, on
// success, stores it in *out. The parameter is a SerialConfig* for kinds 0 and 1 and a
// NUL-terminated narrow path for kind 3. The port that succeeds becomes the current port, the
// one SetBaud reaches.
// Returns:
//   0  the port is open and *out holds it
//   1  file replay: the file cannot be opened (or the path is null)
//   2  the kind is not supported (nothing is made; the current port is unchanged)
//   3  the port object cannot be made, or out is null (nothing is made and nothing changes)
//   4  serial: no SerialConfig, or the device cannot be opened
//   other: serial: the platform's error code after the device refused its configuration
// On any failure *out is left as it was.
OVCOMM_API int CreatePortInstance(Orvanta::OvComm::PortKind kind, void* parameter,
                                  Orvanta::OvComm::IPort** out);

// Destroys the port *port (without closing it: call Close first) and sets *port to null.
// Does nothing when port or *port is null.
OVCOMM_API void ExitPortInstance(Orvanta::OvComm::IPort** port);

// Sets the baud rate of the current port and applies its settings again, purging both
// directions. Does nothing when there is no current port or it is not a serial port. A
// configuration failure throws std::runtime_error with "fail to set com state", "fail to set
// com timeouts" or "fail to purge com"; the port stays open.
OVCOMM_API void SetBaud(int baud);
}

#endif  // OVCOMM_IPORT_H
