#include "platform/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>

#include "platform/errors.h"
#include "platform/posix/error_map.h"
#include "platform/posix/serial_linux.h"

namespace Orvanta::OvComm::platform {
namespace {

constexpr int kWriteSlice = 20;  // ms

// The handle points at one of these. There are no overlap records here: every read and write
// finishes before it returns, so nothing is ever pending.
struct Device {
  int fd;
  SerialTimeouts timeouts;
};

std::atomic<int> injected[static_cast<int>(SerialStep::kCount)];

std::string& Prefix() {
  static std::string prefix = "/dev/ttyS";
  return prefix;
}

int Injected(SerialStep step) {
  return injected[static_cast<int>(step)].load(std::memory_order_relaxed);
}

Device* FromHandle(SerialHandle device) {
  if (device == kSerialNull || device == kSerialInvalid) return nullptr;
  return reinterpret_cast<Device*>(device);
}

struct BaudPair {
  std::int32_t rate;
  speed_t speed;
};

// The rates termios names; a rate between them is refused as SetCommState refuses a rate the
// driver cannot make.
constexpr BaudPair kBauds[] = {
    {50, B50},           {75, B75},         {110, B110},       {134, B134},     {150, B150},
    {200, B200},         {300, B300},       {600, B600},       {1200, B1200},   {1800, B1800},
    {2400, B2400},       {4800, B4800},     {9600, B9600},     {19200, B19200}, {38400, B38400},
    {57600, B57600},     {115200, B115200}, {230400, B230400},
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B576000
    {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B1152000
    {1152000, B1152000},
#endif
#ifdef B1500000
    {1500000, B1500000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
#ifdef B2500000
    {2500000, B2500000},
#endif
#ifdef B3000000
    {3000000, B3000000},
#endif
#ifdef B3500000
    {3500000, B3500000},
#endif
#ifdef B4000000
    {4000000, B4000000},
#endif
};

bool SpeedOf(std::int32_t rate, speed_t* speed) {
  for (const BaudPair& pair : kBauds) {
    if (pair.rate == rate) {
      *speed = pair.speed;
      return true;
    }
  }
  return false;
}

#ifdef CMSPAR
constexpr tcflag_t kParityBits = PARENB | PARODD | CMSPAR;
#else
constexpr tcflag_t kParityBits = PARENB | PARODD;
#endif
constexpr tcflag_t kLineBits = CSIZE | kParityBits | CSTOPB;
// A driver that cannot make a setting leaves it out of the block it keeps, and the port then
// fails as SetCommState fails. Byte size and parity enable are the exception: the
// pseudo-terminal driver rewrites them to CS8 without parity on every change, whatever was
// asked, and a pty is as good a byte channel as any, so those two are taken as the driver
// leaves them.
constexpr tcflag_t kCheckedBits = kLineBits & ~(CSIZE | PARENB);

// The cflag bits the line asks for, or false for a setting termios cannot express.
bool LineBits(const SerialLine& line, tcflag_t* bits) {
  tcflag_t result = 0;
  switch (line.byteSize) {
    case 5:
      result |= CS5;
      break;
    case 6:
      result |= CS6;
      break;
    case 7:
      result |= CS7;
      break;
    case 8:
      result |= CS8;
      break;
    default:
      return false;
  }
  switch (line.parity) {
    case 0:
      break;
    case 1:
      result |= PARENB | PARODD;
      break;
    case 2:
      result |= PARENB;
      break;
#ifdef CMSPAR
    // With CMSPAR the parity bit is constant: PARODD makes it 1 (mark), its absence 0 (space).
    case 3:
      result |= PARENB | CMSPAR | PARODD;
      break;
    case 4:
      result |= PARENB | CMSPAR;
      break;
#endif
    default:
      return false;
  }
  switch (line.stopBits) {
    case 0:
      break;
    // One and a half stop bits have no termios code of their own, but a UART of the 16550 kind
    // sends two stop bits with 5-bit characters as one and a half, and 5-bit characters are the
    // only ones Windows takes one and a half with.
    case 1:
      if (line.byteSize != 5) return false;
      result |= CSTOPB;
      break;
    case 2:
      result |= CSTOPB;
      break;
    default:
      return false;
  }
  *bits = result;
  return true;
}

int Fail(int fd, int error) {
  ::close(fd);
  return DeviceErrorFromErrno(error);
}

// Why the device could not be opened. A tty another program holds refuses a second open (EBUSY
// from TIOCEXCL) or the lock (EWOULDBLOCK): in use, which Windows numbers apart from a denied
// access. A folder named as the device is no serial device, as a regular file is (ENOTTY).
int OpenError(int error) {
  if (error == EBUSY || error == EWOULDBLOCK) return kErrSharingViolation;
  if (error == EISDIR) return kErrInvalidFunction;
  return DeviceErrorFromErrno(error);
}

// What Wine reports for a tty without modem lines (a pty) too; the device table's
// ERROR_INVALID_FUNCTION is for opening something that is no tty at all.
int ControlError(int error) {
  return error == ENOTTY ? kErrRequestNotSupported : DeviceErrorFromErrno(error);
}

}  // namespace

void SerialRenewEvents() {}

SerialHandle SerialOpen(int number, int* error) {
  // COMn is the device OVCOMM_COMn names, looked up afresh at every open so that a host can set
  // it just before; without it /dev/ttyS<n-1>, as Wine and Cygwin number them, and COM0 has no
  // device. Open is a port slot, which must not throw: a path that cannot be made is a device
  // that cannot be opened.
  std::string path;
  try {
    const std::string variable = "OVCOMM_COM" + std::to_string(number);
    const char* named = std::getenv(variable.c_str());
    if (named != nullptr && named[0] != '\0') {
      path = named;
    } else if (number > 0) {
      path = Prefix() + std::to_string(number - 1);
    } else {
      *error = kErrFileNotFound;
      return kSerialInvalid;
    }
  } catch (const std::bad_alloc&) {
    *error = kErrNotEnoughMemory;
    return kSerialInvalid;
  }
  // Non-blocking: the open must not wait for a carrier, reads take only what is queued and
  // writes wait in poll, where their timeout is kept.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = OpenError(errno);
    return kSerialInvalid;
  }
  // TIOCEXCL makes other opens of the tty fail with EBUSY, but root passes it: the lock keeps
  // root out too.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *error = OpenError(errno);
    ::close(fd);
    return kSerialInvalid;
  }
  termios settings;
  if (::tcgetattr(fd, &settings) != 0) {
    *error = Fail(fd, errno);
    return kSerialInvalid;
  }
  // A raw byte channel, as the device is on Windows. Software flow control goes too: it would
  // eat XON and XOFF bytes out of binary data. Everything the control block describes (rate,
  // framing, hardware flow control) stays as the device has it until the port sets it.
  settings.c_iflag &=
      ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
  settings.c_oflag &= ~OPOST;
  settings.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  settings.c_cflag |= CLOCAL | CREAD;
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
    *error = Fail(fd, errno);
    return kSerialInvalid;
  }
  if (::ioctl(fd, TIOCEXCL) != 0) {
    *error = Fail(fd, errno);
    return kSerialInvalid;
  }
  auto* device = new (std::nothrow) Device{fd, SerialTimeouts{}};
  if (device == nullptr) {
    ::ioctl(fd, TIOCNXCL);
    *error = Fail(fd, ENOMEM);
    return kSerialInvalid;
  }
  return reinterpret_cast<SerialHandle>(device);
}

void SerialClose(SerialHandle handle) {
  Device* device = FromHandle(handle);
  if (device == nullptr) return;
  // The exclusive flag belongs to the tty, not to this descriptor: it would outlive the close
  // while anyone else holds the tty open.
  ::ioctl(device->fd, TIOCNXCL);
  ::close(device->fd);
  delete device;
}

int SerialSetup(SerialHandle handle, std::int32_t, std::int32_t) {
  // The tty layer sizes its own queues.
  return FromHandle(handle) ? 0 : kErrInvalidHandle;
}

int SerialSetLine(SerialHandle handle, const SerialLine& line) {
  if (int error = Injected(SerialStep::kSetLine)) return error;
  Device* device = FromHandle(handle);
  if (device == nullptr) return kErrInvalidHandle;
  speed_t speed;
  tcflag_t bits;
  if (!SpeedOf(line.baudRate, &speed) || !LineBits(line, &bits)) return kErrInvalidParameter;
  termios settings{};
  if (::tcgetattr(device->fd, &settings) != 0) return DeviceErrorFromErrno(errno);
  settings.c_cflag = (settings.c_cflag & ~kLineBits) | bits;
  ::cfsetispeed(&settings, speed);
  ::cfsetospeed(&settings, speed);
  if (::tcsetattr(device->fd, TCSANOW, &settings) != 0) return DeviceErrorFromErrno(errno);
  // tcsetattr succeeds when it could make any of the changes; read back whether it made all.
  termios applied{};
  if (::tcgetattr(device->fd, &applied) != 0) return DeviceErrorFromErrno(errno);
  if ((applied.c_cflag & kCheckedBits) != (bits & kCheckedBits) ||
      ::cfgetospeed(&applied) != speed || ::cfgetispeed(&applied) != speed)
    return kErrInvalidParameter;
  return 0;
}

int SerialSetTimeouts(SerialHandle handle, const SerialTimeouts& timeouts) {
  if (int error = Injected(SerialStep::kSetTimeouts)) return error;
  Device* device = FromHandle(handle);
  if (device == nullptr) return kErrInvalidHandle;
  device->timeouts = timeouts;
  return 0;
}

int SerialPurge(SerialHandle handle, unsigned flags) {
  if (int error = Injected(SerialStep::kPurge)) return error;
  Device* device = FromHandle(handle);
  if (device == nullptr) return kErrInvalidHandle;
  const bool tx = (flags & kSerialPurgeTx) != 0;
  const bool rx = (flags & kSerialPurgeRx) != 0;
  if (!tx && !rx) return 0;
  const int queue = tx && rx ? TCIOFLUSH : tx ? TCOFLUSH : TCIFLUSH;
  if (::tcflush(device->fd, queue) != 0) return DeviceErrorFromErrno(errno);
  return 0;
}

int SerialSetEventMask(SerialHandle handle, std::uint32_t) {
  // Nothing here waits on comm events.
  return FromHandle(handle) ? 0 : kErrInvalidHandle;
}

int SerialWaiting(SerialHandle handle, std::uint32_t* count) {
  if (int error = Injected(SerialStep::kWaiting)) return error;
  Device* device = FromHandle(handle);
  if (device == nullptr) return kErrInvalidHandle;
  int queued = 0;
  if (::ioctl(device->fd, FIONREAD, &queued) != 0) return DeviceErrorFromErrno(errno);
  *count = queued > 0 ? static_cast<std::uint32_t>(queued) : 0;
  return 0;
}

int SerialRead(SerialHandle handle, void* buffer, std::uint32_t length, std::uint32_t* got) {
  if (int error = Injected(SerialStep::kRead)) return error;
  *got = 0;
  Device* device = FromHandle(handle);
  if (device == nullptr) return kErrInvalidHandle;
  for (;;) {
    const ssize_t n = ::read(device->fd, buffer, length);
    if (n >= 0) {
      *got = static_cast<std::uint32_t>(n);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return DeviceErrorFromErrno(errno);
  }
}

int SerialWrite(SerialHandle handle, const void* data, std::uint32_t length, std::uint32_t* put) {
  using Clock = std::chrono::steady_clock;
  *put = 0;
  Device* device = FromHandle(handle);
  if (device == nullptr) return kErrInvalidHandle;
  const SerialTimeouts& timeouts = device->timeouts;
  const bool bounded = timeouts.writeMultiplier != 0 || timeouts.writeConstant != 0;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(std::uint64_t(timeouts.writeMultiplier) * length +
                                               timeouts.writeConstant);
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::uint32_t taken = 0;
  while (taken < length) {
    const ssize_t n = ::write(device->fd, bytes + taken, length - taken);
    if (n > 0) {
      taken += static_cast<std::uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      // Bytes the device took are gone; the caller learns how many.
      if (taken > 0) break;
      return DeviceErrorFromErrno(errno);
    }
    // Short slices: a pty makes room when the kernel moves buffered bytes on to the far side,
    // without waking a writer that polls.
    int wait = kWriteSlice;
    if (bounded) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      if (left.count() < wait) wait = static_cast<int>(left.count());
    }
    pollfd ready{device->fd, POLLOUT, 0};
    if (::poll(&ready, 1, wait) < 0 && errno != EINTR) {
      if (taken > 0) break;
      return DeviceErrorFromErrno(errno);
    }
  }
  *put = taken;
  return 0;
}

int SerialSetControlLine(SerialHandle handle, unsigned line, bool on) {
  Device* device = FromHandle(handle);
  if (device == nullptr) return kErrInvalidHandle;
  int bits = 0;
  if (line & kSerialDtr) bits |= TIOCM_DTR;
  if (line & kSerialRts) bits |= TIOCM_RTS;
  if (::ioctl(device->fd, on ? TIOCMBIS : TIOCMBIC, &bits) != 0) return ControlError(errno);
  return 0;
}

int SerialSetBreak(SerialHandle handle, bool on) {
  Device* device = FromHandle(handle);
  if (device == nullptr) return kErrInvalidHandle;
  if (::ioctl(device->fd, on ? TIOCSBRK : TIOCCBRK) != 0) return ControlError(errno);
  return 0;
}

int SerialSetFraming(SerialHandle handle, std::uint8_t byteSize, std::uint8_t parity,
                     std::uint8_t stopBits) {
  Device* device = FromHandle(handle);
  if (device == nullptr) return kErrInvalidHandle;
  tcflag_t bits;
  if (!LineBits(SerialLine{0, byteSize, parity, stopBits}, &bits)) return kErrInvalidParameter;
  termios settings{};
  if (::tcgetattr(device->fd, &settings) != 0) return DeviceErrorFromErrno(errno);
  settings.c_cflag = (settings.c_cflag & ~kLineBits) | bits;
  if (::tcsetattr(device->fd, TCSANOW, &settings) != 0) return DeviceErrorFromErrno(errno);
  // Unlike SerialSetLine every bit counts here, byte size and parity enable included: a pty's
  // 8 bits without parity are another framing than the one asked for.
  termios applied{};
  if (::tcgetattr(device->fd, &applied) != 0) return DeviceErrorFromErrno(errno);
  if ((applied.c_cflag & kLineBits) != bits) return kErrInvalidParameter;
  return 0;
}

int SerialModemStatus(SerialHandle handle, std::uint32_t* bits) {
  Device* device = FromHandle(handle);
  if (device == nullptr) return kErrInvalidHandle;
  int lines = 0;
  if (::ioctl(device->fd, TIOCMGET, &lines) != 0) return ControlError(errno);
  std::uint32_t status = 0;
  if (lines & TIOCM_CTS) status |= kSerialCtsOn;
  if (lines & TIOCM_DSR) status |= kSerialDsrOn;
  if (lines & TIOCM_RNG) status |= kSerialRingOn;
  if (lines & TIOCM_CAR) status |= kSerialDcdOn;
  *bits = status;
  return 0;
}

int SerialSetFlow(SerialHandle handle, SerialFlow flow) {
  Device* device = FromHandle(handle);
  if (device == nullptr) return kErrInvalidHandle;
  termios settings{};
  if (::tcgetattr(device->fd, &settings) != 0) return DeviceErrorFromErrno(errno);
  settings.c_cflag &= ~CRTSCTS;
  settings.c_iflag &= ~(IXON | IXOFF | IXANY);
  if (flow == SerialFlow::kRtsCts) settings.c_cflag |= CRTSCTS;
  // XON and XOFF then become flow control both ways and never reach the reader.
  if (flow == SerialFlow::kXonXoff) {
    settings.c_iflag |= IXON | IXOFF;
    settings.c_cc[VSTART] = 0x11;
    settings.c_cc[VSTOP] = 0x13;
  }
  if (::tcsetattr(device->fd, TCSANOW, &settings) != 0) return DeviceErrorFromErrno(errno);
  termios applied{};
  if (::tcgetattr(device->fd, &applied) != 0) return DeviceErrorFromErrno(errno);
  if ((applied.c_cflag & CRTSCTS) != (settings.c_cflag & CRTSCTS) ||
      (applied.c_iflag & (IXON | IXOFF)) != (settings.c_iflag & (IXON | IXOFF)))
    return kErrInvalidParameter;
  return 0;
}

int SerialSetRate(SerialHandle handle, std::int32_t rate) {
  Device* device = FromHandle(handle);
  if (device == nullptr) return kErrInvalidHandle;
  if (rate <= 0) return kErrInvalidParameter;
  speed_t speed;
  // A rate termios names goes the portable way, so that the block keeps its usual form.
  if (!SpeedOf(rate, &speed)) return SerialSetOtherRate(device->fd, rate);
  termios settings{};
  if (::tcgetattr(device->fd, &settings) != 0) return DeviceErrorFromErrno(errno);
  ::cfsetispeed(&settings, speed);
  ::cfsetospeed(&settings, speed);
  if (::tcsetattr(device->fd, TCSANOW, &settings) != 0) return DeviceErrorFromErrno(errno);
  termios applied{};
  if (::tcgetattr(device->fd, &applied) != 0) return DeviceErrorFromErrno(errno);
  if (::cfgetospeed(&applied) != speed || ::cfgetispeed(&applied) != speed)
    return kErrInvalidParameter;
  return 0;
}

int SerialSetLowLatency(SerialHandle handle, bool on) {
  Device* device = FromHandle(handle);
  if (device == nullptr) return kErrInvalidHandle;
  return SerialSetLowLatencyFlag(device->fd, on);
}

void SerialFailStep(SerialStep step, int error) {
  injected[static_cast<int>(step)].store(error, std::memory_order_relaxed);
}

void SerialSetDevicePrefix(const char* prefix) { Prefix() = prefix ? prefix : "/dev/ttyS"; }

}  // namespace Orvanta::OvComm::platform
