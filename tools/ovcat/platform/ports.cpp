// The part of the serial port listing both platforms share; the rest is in ports_posix.cpp and
// ports_win32.cpp, one of which CMake builds.

#include "ports.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace ovcat {

bool AllDigits(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

void SortPorts(std::vector<SerialPortInfo>& ports) {
  std::sort(ports.begin(), ports.end(), [](const SerialPortInfo& a, const SerialPortInfo& b) {
    bool a_com = AllDigits(a.name), b_com = AllDigits(b.name);
    if (a_com != b_com) return a_com;
    if (a_com) return std::atoi(a.name.c_str()) < std::atoi(b.name.c_str());
    if (a.device.size() != b.device.size()) return a.device.size() < b.device.size();
    return a.device < b.device;
  });
}

}  // namespace ovcat
