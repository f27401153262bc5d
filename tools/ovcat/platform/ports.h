// The serial ports of this machine: what --list shows, and whether a port is the kernel's
// console, which ovcat opens only when told to.
//
// On Linux the listing reads sysfs and /dev. The environment variable OVCAT_SYSFS_ROOT, a test
// setting, puts a directory in front of every path it reads (ROOT/sys/class/tty, ROOT/dev,
// ROOT/proc/cmdline), so that a test can describe a machine with ports it does not have. Paths
// are shown as the machine would show them, without ROOT.
//
// On Windows the listing takes the COM names the serial drivers enter in the registry
// (HARDWARE\DEVICEMAP\SERIALCOMM) and those of the DOS device table, and adds what SetupAPI
// knows of each port's device: its friendly name, maker and, for USB, VID:PID.
//
// ports.cpp holds what both platforms share; ports_posix.cpp and ports_win32.cpp the rest, one
// of which CMake builds.
#pragma once

#include <string>
#include <vector>

namespace ovcat {

struct SerialPortInfo {
  std::string name;  // what to write after com: (a COM number, or the device path)
  // The device path. Windows: the driver's device the COM name stands for ("\Device\Serial0"),
  // or \\.\COMn when nothing names one.
  std::string device;
  std::string kind;    // "serial port", "USB serial", "USB modem", ...
  std::string usb_id;  // VID:PID, for a USB device
  // Windows: the device's maker and friendly name as SetupAPI gives them ("USB Serial Port
  // (COM3)"); there is no serial number.
  std::string manufacturer, product, serial;
  std::string by_id;     // the stable /dev/serial/by-id/ link to the device
  bool console = false;  // the kernel's console
};

std::vector<SerialPortInfo> ListSerialPorts();

// The kernel console's device among the names under /dev ("ttyS0"), for the device path (links
// followed); empty when it is not the console or the platform has none.
std::string ConsoleName(const std::string& device_path);

// The device com:N opens (POSIX: OVCOMM_COMn or /dev/ttyS<N-1>); empty on Windows.
std::string SerialDevicePath(int number);

// For the two platform halves.

// Whether text is digits only and not empty, as a COM number is.
bool AllDigits(const std::string& text);
// The order --list shows: COM numbers first, by number; then device paths, shorter first.
void SortPorts(std::vector<SerialPortInfo>& ports);

}  // namespace ovcat
