/*
 * Opens a serial port for a channel, by number or by device path, and applies the rate and flow
 * control that the port's configuration does not carry. A failure at any step leaves the caller's
 * port pointer null and the reason in problem, except for an absent device under retry, which is
 * reported by the result alone. Separate helpers refuse a kernel console and word the line
 * settings.
 */
#include "serial_open.h"

#include <ovcomm/SerialControl.h>

#include "errors.h"
#include "names.h"
#include "platform.h"
#include "ports.h"

namespace ovcat {
namespace {

using Orvanta::OvComm::IPort;

// The COM number com:PATH opens; a high one keeps clear of the ports a user names by number.
constexpr std::uint8_t kPathPort = 255;

// Indexed by a channel's flow, 0 to 2; the leading space lets a name be appended as it is.
const char* const kFlow[] = {"", " rtscts", " xonxoff"};

}  // namespace

// An empty result means the open may go ahead, also when no device path or no console name is
// found.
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
    // Must come before CreatePortInstance, whose configuration holds only the number 255; the path
    // travels in OVCOMM_COM255.
    if (!SetEnvironment("OVCOMM_COM" + std::to_string(kPathPort), channel.device)) {
      *problem = "a device path needs a POSIX system; on Windows name the port com:N";
      return SerialOpened::kFailed;
    }
  }
  const int rc = CreatePortInstance(kPortSerial, &config, port);
  if (rc != 0) *port = nullptr;
  if (rc == kOpenNoDevice && retry) return SerialOpened::kAbsent;
  if (rc == kOpenNoDevice) {
    *problem = "open failed: 4 the port does not exist or is in use";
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
  // Needed only when the channel's rate differs from the one the port was just configured with.
  if (channel.baud != config.baudRate) {
    if (int error = SetSerialBaudRate(*port, channel.baud))
      return refused("rate " + std::to_string(channel.baud), error);
  }
  // A negative flow leaves the port's flow control as the open set it.
  if (channel.flow >= 0) {
    if (int error = SetSerialFlowControl(*port, channel.flow))
      return refused(std::string("flow control") + kFlow[channel.flow], error);
  }
  return SerialOpened::kYes;
}

void ClosePort(IPort** port) {
  // A null port, from a failed open or an earlier close, is passed over.
  if (*port == nullptr) return;
  (*port)->Close();
  ExitPortInstance(port);
  *port = nullptr;
}

// Parity and stop bits index the tables: rate 115200, 8 data bits, parity 0, stop 0 and flow 1
// give "115200 8N1 rtscts".
std::string LineSettings(const Channel& channel) {
  static const char* kParity = "NOEMS";
  static const char* kStop[] = {"1", "1.5", "2"};
  const Orvanta::OvComm::SerialConfig& config = channel.serial;
  return std::to_string(channel.baud) + " " + std::to_string(config.dataBits) +
         kParity[config.parity] + kStop[config.stopBits] +
         (channel.flow > 0 ? kFlow[channel.flow] : "");
}

}  // namespace ovcat
