// The serial ports of a Windows machine (ports.h), from the registry and the DOS device table.

#include <windows.h>

#include <cstring>

#include "ports.h"

namespace ovcat {

std::vector<SerialPortInfo> ListSerialPorts() {
  std::vector<SerialPortInfo> ports;
  // The serial drivers enter their ports here: value name the device, data the COM name.
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) ==
      ERROR_SUCCESS) {
    for (DWORD index = 0;; ++index) {
      char name[256];
      BYTE data[256];
      DWORD name_length = sizeof name, data_length = sizeof data - 1, type = 0;
      if (RegEnumValueA(key, index, name, &name_length, nullptr, &type, data, &data_length) !=
          ERROR_SUCCESS)
        break;
      if (type != REG_SZ) continue;
      data[data_length] = 0;
      std::string com = reinterpret_cast<char*>(data);
      if (com.size() < 4 || _strnicmp(com.c_str(), "COM", 3) != 0 || !AllDigits(com.substr(3)))
        continue;
      SerialPortInfo info;
      info.name = com.substr(3);
      // What the COM name stands for says more (under Wine, the Unix device) than the
      // driver's device name, which stays for when there is nothing else.
      char target[512] = {};
      info.device = QueryDosDeviceA(com.c_str(), target, sizeof target) != 0 ? target : name;
      info.kind = "serial port";
      ports.push_back(info);
    }
    RegCloseKey(key);
  }
  if (ports.empty()) {
    // Without that key (a system whose drivers do not fill it), the COM names of the DOS
    // device table, with the device each stands for.
    std::vector<char> names(1 << 16);
    for (;;) {
      DWORD got = QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()));
      if (got != 0) break;
      if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || names.size() >= (1u << 24)) return ports;
      names.resize(names.size() * 4);
    }
    for (const char* name = names.data(); *name != '\0'; name += std::strlen(name) + 1) {
      std::string device = name;
      if (device.size() < 4 || _strnicmp(device.c_str(), "COM", 3) != 0) continue;
      std::string digits = device.substr(3);
      if (!AllDigits(digits)) continue;
      char target[512] = {};
      if (QueryDosDeviceA(device.c_str(), target, sizeof target) == 0) target[0] = '\0';
      SerialPortInfo info;
      info.name = digits;
      info.device = target;
      info.kind = "serial port";
      ports.push_back(info);
    }
  }
  SortPorts(ports);
  return ports;
}

std::string ConsoleName(const std::string&) { return ""; }

std::string SerialDevicePath(int) { return ""; }

}  // namespace ovcat
