// ovcat: standard input to a device channel and the channel to standard output, with
// recording, replay and a device simulator.

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "bridge.h"
#include "checks.h"
#include "list_mode.h"
#include "monitor.h"
#include "mqtt.h"
#include "options.h"
#include "platform.h"
#include "session.h"
#include "show_mode.h"
#include "terminal.h"

namespace {

using namespace ovcat;

// Two channels: bridged both ways.
int Bridge(CommandLine& c) {
  BridgeSettings bridge;
  // CheckBridge fills bridge from the command line, and an empty string means it found no problem;
  // only then may the bridge run.
  std::string problem = CheckBridge(c, bridge);
  if (!problem.empty()) return Usage(problem);
  return RunBridge(bridge);
}

// One channel.
int OneChannel(CommandLine& c) {
  std::string problem = CheckOneChannel(c);
  if (!problem.empty()) return Usage(problem);
  // Terminal mode returns before standard input is tested, so no_input is changed only for a plain
  // session.
  if (c.settings.terminal.active) return RunTerminal(c.settings);
  if (StandardInputAbsent()) c.settings.no_input = true;
  return RunSession(c.settings);
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine c;
  // Both flags are set before c is handed to the option set-up, the parse and the checks.
  c.mqtt_built_in = MqttBuiltIn();
  c.monitor_built_in = MonitorBuiltIn();
  CLI::App app{
      "ovcat: monitor, record, replay and simulate a device over a serial port, TCP, "
      "UDP or a recording.",
      "ovcat"};
  SetUpOptions(app, c);
  std::string problem;
  try {
    // Starting at argv + 1 leaves the program name out.
    problem = ParseCommandLine(app, std::vector<std::string>(argv + 1, argv + argc), c);
  } catch (const CLI::Success& e) {  // --help, --version
    // CLI11 throws Success for requests that are complete once their text is printed, so the mode
    // checks below never run for them.
    return app.exit(e);
  }
  if (problem.empty()) problem = CheckAnyMode(c);
  if (!problem.empty()) return Usage(problem);

  // --list is decided first, then the show path; a second channel selects the bridge only when
  // neither applies.
  if (c.list) return c.channel_text.empty() ? ListPorts() : Usage("--list takes no channel");
  if (!c.show_path.empty()) return Show(c);
  return c.second_text.empty() ? OneChannel(c) : Bridge(c);
}
