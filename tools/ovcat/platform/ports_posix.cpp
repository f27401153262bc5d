// The serial ports of a Linux machine, from sysfs and /dev (ports.h).

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ports.h"

namespace ovcat {

namespace {

std::string Root() {
  const char* root = std::getenv("OVCAT_SYSFS_ROOT");
  return root != nullptr ? root : "";
}

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

std::string Resolve(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return "";
  return resolved;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d))
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    closedir(d);
  }
  return names;
}

// The names under /dev of the kernel's consoles: console= on the kernel command line (the last
// one is /dev/console) and what the console driver reports as active.
std::vector<std::string> Consoles(const std::string& root) {
  std::vector<std::string> names;
  std::istringstream command_line(ReadFirstLine(root + "/proc/cmdline"));
  std::string word;
  while (command_line >> word) {
    if (word == "--") break;  // what follows belongs to init
    if (word.compare(0, 8, "console=") != 0) continue;
    std::string name = word.substr(
        8, word.find(',') == std::string::npos ? std::string::npos : word.find(',') - 8);
    if (name.compare(0, 5, "/dev/") == 0) name = name.substr(5);
    if (!name.empty()) names.push_back(name);
  }
  std::istringstream active(ReadFirstLine(root + "/sys/class/tty/console/active"));
  while (active >> word) names.push_back(word);
  return names;
}

bool IsConsole(const std::vector<std::string>& consoles, const std::string& name) {
  return std::find(consoles.begin(), consoles.end(), name) != consoles.end();
}

// The USB device a tty hangs off: the nearest directory above its device with an idVendor.
std::string UsbDevice(const std::string& root, const std::string& tty) {
  std::string dir = Resolve(root + "/sys/class/tty/" + tty + "/device");
  const std::string top = Resolve(root + "/sys");
  while (!dir.empty() && dir.size() > top.size() && dir.compare(0, top.size(), top) == 0) {
    if (Exists(dir + "/idVendor")) return dir;
    dir = dir.substr(0, dir.rfind('/'));
  }
  return "";
}

}  // namespace

std::vector<SerialPortInfo> ListSerialPorts() {
  const std::string root = Root();
  const std::vector<std::string> consoles = Consoles(root);
  // The stable names by device, from the links udev keeps.
  const std::string by_id_dir = "/dev/serial/by-id";
  std::vector<std::pair<std::string, std::string> > by_id;  // device name, link
  for (const std::string& link : Entries(root + by_id_dir)) {
    char target[PATH_MAX];
    ssize_t n = readlink((root + by_id_dir + "/" + link).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    std::string t = target;
    by_id.emplace_back(t.substr(t.rfind('/') + 1), by_id_dir + "/" + link);
  }

  std::vector<SerialPortInfo> ports;
  for (const std::string& name : Entries(root + "/sys/class/tty")) {
    const std::string sys = root + "/sys/class/tty/" + name;
    // A tty with a device behind it; the virtual consoles and pseudo-terminals have none.
    if (!Exists(sys + "/device")) continue;
    if (!Exists(root + "/dev/" + name)) continue;  // nothing to open
    SerialPortInfo info;
    info.device = "/dev/" + name;
    info.name = info.device;
    info.console = IsConsole(consoles, name);
    if (name.compare(0, 4, "ttyS") == 0 && AllDigits(name.substr(4))) {
      // The kernel makes ttyS0 to ttyS31 whether or not a UART is behind them; a port type of
      // 0 means there is none.
      if (ReadFirstLine(sys + "/type") == "0") continue;
      info.name = std::to_string(std::atoi(name.c_str() + 4) + 1);
      info.kind = "serial port";
    } else if (name.compare(0, 6, "ttyUSB") == 0) {
      info.kind = "USB serial";
    } else if (name.compare(0, 6, "ttyACM") == 0) {
      info.kind = "USB modem";
    } else {
      info.kind = "serial device";
    }
    std::string usb = UsbDevice(root, name);
    if (!usb.empty()) {
      info.usb_id = ReadFirstLine(usb + "/idVendor") + ":" + ReadFirstLine(usb + "/idProduct");
      info.manufacturer = ReadFirstLine(usb + "/manufacturer");
      info.product = ReadFirstLine(usb + "/product");
      info.serial = ReadFirstLine(usb + "/serial");
    }
    for (const auto& link : by_id)
      if (link.first == name) info.by_id = link.second;
    ports.push_back(info);
  }
  SortPorts(ports);
  return ports;
}

std::string ConsoleName(const std::string& device_path) {
  const std::string root = Root();
  // A link (by-id, by-path, one of OVCOMM_COMn) counts as the device it leads to.
  std::string path = Resolve(root + device_path);
  const std::string dev = Resolve(root + "/dev");
  if (path.empty() || dev.empty() || path.compare(0, dev.size() + 1, dev + "/") != 0) return "";
  std::string name = path.substr(dev.size() + 1);
  return IsConsole(Consoles(root), name) ? name : "";
}

std::string SerialDevicePath(int number) {
  std::string variable = "OVCOMM_COM" + std::to_string(number);
  const char* named = std::getenv(variable.c_str());
  if (named != nullptr && *named != '\0') return named;
  return number > 0 ? "/dev/ttyS" + std::to_string(number - 1) : "";
}

}  // namespace ovcat
