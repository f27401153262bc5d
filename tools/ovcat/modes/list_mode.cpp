// ovcat --list.
#include "list_mode.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ports.h"
#include "session.h"

namespace ovcat {

int ListPorts() {
  std::vector<SerialPortInfo> ports = ListSerialPorts();
  // Finding no port is not an error: the loop below does nothing and the exit code is still
  // kExitOk.
  if (ports.empty()) std::printf("no serial ports found\n");
  for (const SerialPortInfo& port : ports) {
    // The name to give ovcat first, then what identifies the device.
    std::string line = "com:" + port.name;
    // Pads to column 20 but leaves at least two spaces: "com:COM3" (8 characters) grows to 20, a
    // name of 25 characters to 27.
    line.resize(std::max<std::size_t>(line.size() + 2, 20), ' ');
    line += port.device + "  " + port.kind;
    if (!port.usb_id.empty()) line += " " + port.usb_id;
    for (const std::string* field : {&port.manufacturer, &port.product})
      if (!field->empty()) line += ", " + *field;
    if (!port.serial.empty()) line += ", serial " + port.serial;
    if (port.console) line += "  [kernel console: opened only with --force]";
    std::printf("%s\n", line.c_str());
    // The empty string padded to 20 puts this second line under the device column.
    if (!port.by_id.empty()) std::printf("%20sstable name: com:%s\n", "", port.by_id.c_str());
  }
  return kExitOk;
}

}  // namespace ovcat
