#include "platform/posix/serial_linux.h"

#include <sys/ioctl.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/posix/error_map.h"

#if __has_include(<asm/termbits.h>) && __has_include(<linux/serial.h>)
#include <asm/termbits.h>
#include <linux/serial.h>
#define OVCOMM_LINUX_SERIAL 1
#endif

namespace Orvanta::OvComm::platform {

#if defined(OVCOMM_LINUX_SERIAL) && defined(BOTHER) && defined(TCGETS2)

int SerialSetOtherRate(int fd, std::int32_t rate) {
  termios2 settings{};
  if (::ioctl(fd, TCGETS2, &settings) != 0) return DeviceErrorFromErrno(errno);
  // The input rate follows the output rate when its field says B0.
  settings.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  settings.c_cflag |= BOTHER;
  settings.c_ospeed = static_cast<speed_t>(rate);
  settings.c_ispeed = static_cast<speed_t>(rate);
  if (::ioctl(fd, TCSETS2, &settings) != 0) return DeviceErrorFromErrno(errno);
  // A driver rounds to the rate its divisor makes and reports that, for each direction.
  termios2 applied{};
  if (::ioctl(fd, TCGETS2, &applied) != 0) return DeviceErrorFromErrno(errno);
  if (applied.c_ospeed != static_cast<speed_t>(rate) ||
      applied.c_ispeed != static_cast<speed_t>(rate))
    return kErrInvalidParameter;
  return 0;
}

int SerialSetLowLatencyFlag(int fd, bool on) {
  serial_struct settings{};
  // A tty without serial settings (a pty) has no such flag either.
  if (::ioctl(fd, TIOCGSERIAL, &settings) != 0)
    return errno == ENOTTY ? kErrRequestNotSupported : DeviceErrorFromErrno(errno);
  if (on)
    settings.flags |= ASYNC_LOW_LATENCY;
  else
    settings.flags &= ~ASYNC_LOW_LATENCY;
  if (::ioctl(fd, TIOCSSERIAL, &settings) != 0) return DeviceErrorFromErrno(errno);
  serial_struct applied{};
  if (::ioctl(fd, TIOCGSERIAL, &applied) != 0) return DeviceErrorFromErrno(errno);
  if (((applied.flags & ASYNC_LOW_LATENCY) != 0) != on) return kErrRequestNotSupported;
  return 0;
}

#else

int SerialSetOtherRate(int, std::int32_t) { return kErrInvalidParameter; }

int SerialSetLowLatencyFlag(int, bool) { return kErrRequestNotSupported; }

#endif

}  // namespace Orvanta::OvComm::platform
