// ovcat --list: the serial ports present, with what identifies each device.
#pragma once

namespace ovcat {

// Prints the ports; returns the exit code.
int ListPorts();

}  // namespace ovcat
