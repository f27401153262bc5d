// Opening a com: channel's port, the same way for one channel and for a side of a bridge.
#pragma once

#include <ovcomm/IPort.h>

#include <cstddef>
#include <string>

#include "channel.h"
#include "recording.h"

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

// Writes to a port, keeping the time by which the line will have carried what was written: a
// write returns once the driver holds the bytes, and closing the port purges what it has not
// sent yet, so the end of a run waits until then.
class SerialWriter {
 public:
  explicit SerialWriter(const Channel& channel);
  // Writes all of data. False when the device took nothing within its write timeout: it does
  // not drain.
  bool Write(Orvanta::OvComm::IPort* port, const unsigned char* data, std::size_t length);
  Clock::time_point SentBy() const { return sent_by_; }

 private:
  double seconds_per_byte_;
  Clock::time_point sent_by_;
};

// The modem input lines, for a status line when they change. A device without them (a
// pseudo-terminal) is not asked again.
class ModemLines {
 public:
  explicit ModemLines(bool watch) : watch_(watch) {}
  // "lines: CTS on, ..." when they changed since last shown, else empty; asks the device at
  // most every 100 ms.
  std::string Changed(Orvanta::OvComm::IPort* port);

 private:
  bool watch_;
  unsigned int shown_ = ~0u;
  Clock::time_point due_ = Clock::now();
};

}  // namespace ovcat
