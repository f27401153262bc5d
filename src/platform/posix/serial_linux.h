// The serial settings only Linux has, apart from the termios code: its kernel headers for them
// cannot be included together with <termios.h>.
#pragma once

#include <cstdint>

namespace Orvanta::OvComm::platform {

// Sets a rate termios names no constant for (termios2, BOTHER) and reads it back. Returns 0,
// 87 when the device made another rate or the system has no such means, or the error number.
int SerialSetOtherRate(int fd, std::int32_t rate);
// ASYNC_LOW_LATENCY through TIOCSSERIAL, read back. Returns 0, 50 (ERROR_NOT_SUPPORTED) for a tty
// without serial settings or a driver that kept the flag as it was, or the error number.
int SerialSetLowLatencyFlag(int fd, bool on);

}  // namespace Orvanta::OvComm::platform
