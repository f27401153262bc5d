// The checks of a command line against itself and its channels, which complete the settings of
// a run from it.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "bridge.h"
#include "options.h"
#include "session.h"

namespace ovcat {

// The line mode --lines names (none when not given).
LineMode LineModeNamed(const std::string& name);

// The first option of a broker's that was given, or null.
const char* MqttOptionGiven(const CLI::App& app);

// --record beside --conversation: --timing is the conversation's, and the recording's own
// timing goes to the recording's name with .timing for its extension (dev.rec: dev.timing), as
// the example recordings are named. Returns what is wrong, or an empty string.
std::string RecordTiming(Settings& settings);

// Checks the options against each other and against the channel, and completes the settings
// from them. Returns what is wrong, or an empty string.
std::string Validate(const CLI::App& app, CommandLine& c, const std::string& command);

// A broker as the bridge's second side: its options, and the password from a file or the
// environment. Returns what is wrong, or an empty string; never the password itself.
std::string MqttSettings(const CLI::App& app, CommandLine& c, BridgeSettings& bridge);

}  // namespace ovcat
