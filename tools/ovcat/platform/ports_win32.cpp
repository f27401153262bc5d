// The serial ports of a Windows machine (ports.h): the COM names from the registry and the DOS
// device table, with what SetupAPI says of the device behind each.

#include <windows.h>
// After windows.h, which it needs.
#include <setupapi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "ports.h"

namespace ovcat {

namespace {

// The setup class of serial and parallel ports (GUID_DEVCLASS_PORTS), spelt out so that no
// translation unit has to define the class GUIDs.
const GUID kPortsClass = {
    0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// The n of "COMn" (any case), or 0 for another name; Windows numbers its ports up to 256, so
// more than five digits make no port.
int ComNumber(const std::string& name) {
  if (name.size() < 4 || name.size() > 8 || _strnicmp(name.c_str(), "COM", 3) != 0 ||
      !AllDigits(name.substr(3)))
    return 0;
  return std::atoi(name.c_str() + 3);
}

// The entry for COMn, made when there is none yet.
SerialPortInfo& Entry(std::vector<SerialPortInfo>& ports, int number) {
  const std::string name = std::to_string(number);
  for (SerialPortInfo& port : ports)
    if (port.name == name) return port;
  SerialPortInfo info;
  info.name = name;
  info.kind = "serial port";
  ports.push_back(info);
  return ports.back();
}

// What the DOS device table says COMn stands for (the driver's device, "\Device\Serial0"); empty
// when it has no such name.
std::string DosTarget(int number) {
  const std::string com = "COM" + std::to_string(number);
  char target[512] = {};
  if (QueryDosDeviceA(com.c_str(), target, sizeof target) == 0) return "";
  return target;
}

// The serial drivers enter their ports here: value name the device, data the COM name.
void FromSerialComm(std::vector<SerialPortInfo>& ports) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return;
  for (DWORD index = 0;; ++index) {
    char name[256];
    BYTE data[256];
    DWORD name_length = sizeof name, data_length = sizeof data - 1, type = 0;
    if (RegEnumValueA(key, index, name, &name_length, nullptr, &type, data, &data_length) !=
        ERROR_SUCCESS)
      break;
    if (type != REG_SZ) continue;
    data[data_length] = 0;
    const int number = ComNumber(reinterpret_cast<char*>(data));
    if (number == 0) continue;
    SerialPortInfo& info = Entry(ports, number);
    // The DOS device table's name for it, which is what the driver's device name is too on a
    // usual system; the registry's when the table has none.
    info.device = DosTarget(number);
    if (info.device.empty()) info.device = name;
  }
  RegCloseKey(key);
}

// The COM names of the DOS device table that the registry did not have (a driver that does not
// fill it, or a name defined by hand).
void FromDosDevices(std::vector<SerialPortInfo>& ports) {
  std::vector<char> names(1 << 16);
  for (;;) {
    DWORD got = QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()));
    if (got != 0) break;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || names.size() >= (1u << 24)) return;
    names.resize(names.size() * 4);
  }
  for (const char* name = names.data(); *name != '\0'; name += std::strlen(name) + 1) {
    const int number = ComNumber(name);
    if (number == 0) continue;
    SerialPortInfo& info = Entry(ports, number);
    if (info.device.empty()) info.device = DosTarget(number);
  }
}

// A text property of a device: the string, or the first of a list of strings; empty when the
// device has none.
std::string Property(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property) {
  char text[1024];
  DWORD type = 0, size = 0;
  if (!SetupDiGetDeviceRegistryPropertyA(set, device, property, &type,
                                         reinterpret_cast<BYTE*>(text), sizeof text - 2, &size))
    return "";
  if (type != REG_SZ && type != REG_MULTI_SZ) return "";
  text[std::min<DWORD>(size, sizeof text - 2)] = '\0';
  return text;
}

// "vvvv:pppp" (in lower case, as Linux shows them) from a hardware id such as
// "USB\VID_0403&PID_6001&REV_0600"; empty for an id without both.
std::string UsbId(std::string hardware_id) {
  for (char& c : hardware_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::size_t vid = hardware_id.find("VID_"), pid = hardware_id.find("PID_");
  if (vid == std::string::npos || pid == std::string::npos) return "";
  std::string id = hardware_id.substr(vid + 4, 4) + ":" + hardware_id.substr(pid + 4, 4);
  if (id.size() != 9) return "";
  for (char& c : id) {
    if (c != ':' && !std::isxdigit(static_cast<unsigned char>(c))) return "";
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return id;
}

// The devices of the ports class that are present. A device names its port in the PortName
// value of its own key ("Device Parameters"); parallel ports ("LPT1") are left out.
void FromSetupApi(std::vector<SerialPortInfo>& ports) {
  HDEVINFO set = SetupDiGetClassDevsA(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return;
  for (DWORD index = 0;; ++index) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (!SetupDiEnumDeviceInfo(set, index, &device)) break;
    HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) continue;
    char port_name[64] = {};
    DWORD type = 0, size = sizeof port_name - 1;
    const bool named =
        RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(port_name),
                         &size) == ERROR_SUCCESS &&
        type == REG_SZ;
    RegCloseKey(key);
    const int number = named ? ComNumber(port_name) : 0;
    if (number == 0) continue;
    SerialPortInfo& info = Entry(ports, number);
    info.product = Property(set, &device, SPDRP_FRIENDLYNAME);
    if (info.product.empty()) info.product = Property(set, &device, SPDRP_DEVICEDESC);
    info.manufacturer = Property(set, &device, SPDRP_MFG);
    info.usb_id = UsbId(Property(set, &device, SPDRP_HARDWAREID));
    if (info.device.empty()) info.device = DosTarget(number);
    if (info.device.empty())
      info.device = Property(set, &device, SPDRP_PHYSICAL_DEVICE_OBJECT_NAME);
  }
  SetupDiDestroyDeviceInfoList(set);
}

}  // namespace

std::vector<SerialPortInfo> ListSerialPorts() {
  std::vector<SerialPortInfo> ports;
  FromSerialComm(ports);
  FromDosDevices(ports);
  FromSetupApi(ports);
  // A port known by its number alone is shown by the name it is opened with.
  for (SerialPortInfo& port : ports)
    if (port.device.empty()) port.device = "\\\\.\\COM" + port.name;
  SortPorts(ports);
  return ports;
}

std::string ConsoleName(const std::string&) { return ""; }

std::string SerialDevicePath(int) { return ""; }

}  // namespace ovcat
