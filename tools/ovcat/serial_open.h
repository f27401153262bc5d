// Opening a com: channel's port, the same way for one channel and for a side of a bridge.
#pragma once

#include <ovcomm/IPort.h>

#include <string>

#include "channel.h"

namespace ovcat {

// Why channel's device must not be opened, or empty when it may be: reconfiguring the kernel
// console's line would garble the kernel's messages and any login on it, so it opens only when
// forced.
std::string ConsoleRefusal(const Channel& channel, bool force);

enum class SerialOpened {
  kYes,     // *port is open, at the channel's rate and flow control
  kAbsent,  // only when retrying: the port is not there (yet)
  kFailed,  // *problem says why ("rate 31250 failed: 87 ..."); nothing is left open
};

// Opens channel's port into *port: a device path through the COM number the library reads
// from OVCOMM_COMn, then the rate Open does not take itself and the flow control the channel
// names, each of which must be taken.
SerialOpened OpenSerialPort(const Channel& channel, bool retry, Orvanta::OvComm::IPort** port,
                            std::string* problem);

// Closes *port (any kind of port), if there is one, and lets go of it.
void ClosePort(Orvanta::OvComm::IPort** port);

// The frame of channel's line as "9600 8N1 rtscts", for status lines.
std::string LineSettings(const Channel& channel);

}  // namespace ovcat
