/*
 * Turns a com: channel into an open port and supplies what its users need around it: the console
 * check before opening, the text of the line settings, timed writes and modem line changes.
 * OpenSerialPort goes through the library first, then sets the rate and flow control on the open
 * port, and closes it again if either is refused, so a caller holds a port only on kYes.
 * SerialWriter and ModemLines own no port: they are handed one at each call and keep only their
 * timing and the last status.
 */
#include "serial_open.h"

#include <ovcomm/ErrorText.h>
#include <ovcomm/SerialControl.h>

#include <algorithm>
#include <cstdint>

#include "errors.h"
#include "names.h"
#include "platform.h"
#include "ports.h"

namespace ovcat {
namespace {

using Orvanta::OvComm::IPort;

// The COM number com:PATH opens; a high one keeps clear of the ports a user names by number.
constexpr std::uint8_t kPathPort = 255;

const char* const kFlow[] = {"", " rtscts", " xonxoff"};

}  // namespace

std::string ConsoleRefusal(const Channel& channel, bool force) {
  const std::string device =
      channel.device.empty() ? SerialDevicePath(channel.serial.portNumber) : channel.device;
  const std::string console = device.empty() ? "" : ConsoleName(device);
  if (console.empty() || force) return "";
  return "open refused: " + device + " is the kernel console (" + console +
         "); --force opens it anyway";
}

SerialOpened OpenSerialPort(const Channel& channel, bool retry, IPort** port,
                            std::string* problem) {
  Orvanta::OvComm::SerialConfig config = channel.serial;
  *port = nullptr;
  if (!channel.device.empty()) {
    config.portNumber = kPathPort;
    // The variable belongs to the whole process and every path uses the same number, so it is set
    // just before the open that reads it.
    if (!SetEnvironment("OVCOMM_COM" + std::to_string(kPathPort), channel.device)) {
      *problem = "a device path needs a POSIX system; on Windows name the port com:N";
      return SerialOpened::kFailed;
    }
  }
  const int rc = CreatePortInstance(kPortSerial, &config, port);
  if (rc != 0) *port = nullptr;
  // The result says which step failed; the library keeps the cause apart, in the numbering
  // of every other message.
  const int cause = rc == 0 ? 0 : GetLastPortOpenError();
  // *problem stays unset here. A device that is not serial fails below even when retrying.
  if (rc == kOpenNoDevice && retry && cause != kErrorNotSerial) return SerialOpened::kAbsent;
  if (rc == kOpenNoDevice || (rc != 0 && cause == kErrorNotSerial)) {
    *problem = "open failed: " + DescribeError(cause);
    return SerialOpened::kFailed;
  }
  if (rc != 0) {
    *problem = "configuration failed: " + DescribeError(rc);
    return SerialOpened::kFailed;
  }
  // A rate or flow control the device refuses fails the open: the data would otherwise go at
  // whatever the line was left at.
  auto refused = [&](const std::string& what, int error) {
    ClosePort(port);
    *problem = what + " failed: " + DescribeError(error);
    return SerialOpened::kFailed;
  };
  if (channel.baud != config.baudRate) {
    if (int error = SetSerialBaudRate(*port, channel.baud))
      return refused("rate " + std::to_string(channel.baud), error);
  }
  // A negative flow leaves the line as the open set it; 0 is still applied, and adds no name to
  // the message.
  if (channel.flow >= 0) {
    if (int error = SetSerialFlowControl(*port, channel.flow))
      return refused(std::string("flow control") + kFlow[channel.flow], error);
  }
  return SerialOpened::kYes;
}

void ClosePort(IPort** port) {
  if (*port == nullptr) return;
  (*port)->Close();
  ExitPortInstance(port);
  *port = nullptr;
}

std::string LineSettings(const Channel& channel) {
  static const char* kParity = "NOEMS";
  static const char* kStop[] = {"1", "1.5", "2"};
  const Orvanta::OvComm::SerialConfig& config = channel.serial;
  return std::to_string(channel.baud) + " " + std::to_string(config.dataBits) +
         kParity[config.parity] + kStop[config.stopBits] +
         (channel.flow > 0 ? kFlow[channel.flow] : "");
}

SerialWriter::SerialWriter(const Channel& channel) : sent_by_(Clock::now()) {
  const Orvanta::OvComm::SerialConfig& config = channel.serial;
  const double stop = config.stopBits == 0 ? 1.0 : config.stopBits == 1 ? 1.5 : 2.0;
  // Bits per byte over the rate, start bit included: 8N1 at 9600 is 10 / 9600, about 1.04 ms.
  seconds_per_byte_ = (1.0 + config.dataBits + (config.parity != 0 ? 1 : 0) + stop) /
                      static_cast<double>(channel.baud);
}

bool SerialWriter::Write(IPort* port, const unsigned char* data, std::size_t length) {
  // Writes made while the line is busy add up, and after a pause the count restarts from now: two
  // 960-byte writes in a row at 9600 8N1 end about 2 s after the first began.
  sent_by_ =
      std::max(sent_by_, Clock::now()) + Seconds(seconds_per_byte_ * static_cast<double>(length));
  // WriteData returns what the device took before its write timeout.
  while (length > 0) {
    std::uint32_t took = port->WriteData(data, static_cast<std::uint32_t>(length));
    // A count above length would wrap the unsigned subtraction below, so it fails as 0 does.
    if (took == 0 || took > length) return false;
    data += took;
    length -= took;
  }
  return true;
}

std::string ModemLines::Changed(IPort* port) {
  if (!watch_ || Clock::now() < due_) return "";
  due_ = Clock::now() + std::chrono::milliseconds(100);
  unsigned int status = 0;
  if (GetSerialModemStatus(port, &status) != 0) {
    watch_ = false;
    return "";
  }
  // shown_ starts with all bits set, so the first status read is normally reported as a change.
  if (status == shown_) return "";
  shown_ = status;
  auto bit = [status](const char* name, unsigned int mask) {
    return std::string(name) + ((status & mask) ? " on" : " off");
  };
  return "lines: " + bit("CTS", OVCOMM_MS_CTS_ON) + ", " + bit("DSR", OVCOMM_MS_DSR_ON) + ", " +
         bit("DCD", OVCOMM_MS_RLSD_ON) + ", " + bit("RI", OVCOMM_MS_RING_ON);
}

}  // namespace ovcat
