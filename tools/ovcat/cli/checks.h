// The checks of a command line against itself and its channels, which complete the settings of
// a run from it. Which option goes with which mode and channel kind is option_table.h's; what is
// here is the rest, each rule once, for one channel and a bridge alike where both have it.
#pragma once

#include <string>

#include "bridge.h"
#include "options.h"

namespace ovcat {

// What goes with another option in every mode (--list and --show too). Returns what is wrong,
// or an empty string.
std::string CheckAnyMode(const CommandLine& c);

// One channel: checks c and completes c.settings. Returns what is wrong, or an empty string.
std::string CheckOneChannel(CommandLine& c);

// Two channels: checks c and fills bridge from it, bridge.mqtt too when the second is a
// broker's topic (the password from a file or the environment). Returns what is wrong, or an
// empty string; never the password itself.
std::string CheckBridge(CommandLine& c, BridgeSettings& bridge);

}  // namespace ovcat
