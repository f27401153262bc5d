// ovcat as a terminal: one channel with the terminal raw, each key sent as it is typed, and an
// escape key (Ctrl-T unless --escape says) before the commands that work the line.
#pragma once

#include <string>

#include "session.h"

namespace ovcat {

int RunTerminal(const Settings& settings);

}  // namespace ovcat
