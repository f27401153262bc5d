// ovcat's command line: its options, their help, and what the options whose value is optional
// take before CLI11 reads the rest.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "session.h"

namespace ovcat {

// The command line as CLI11 fills it in, before it is checked and completed into Settings.
struct CommandLine {
  Settings settings;
  std::string channel_text, second_text, writers, slow_client, fault, lines, chunk, show_path,
      match, on_mismatch, dtr, rts;
  bool list = false;
  bool interactive = false, no_interactive = false;  // -i, --no-interactive
  std::string escape, map;                           // --escape, --map
  std::string timestamps;                            // --timestamps' style; empty when not given
  bool reconnect = false;
  bool serve_turns = false;  // --serve without a recording: play the conversation
  std::size_t queue = 1 << 20;
  int qos = 1;
  double frame_gap_ms = 0, spool_mib = 16, connect_timeout = 0;
  std::string cafile, password_file, fault_log;
  std::string command;          // the command line as given, for the conversation's files
  std::set<std::string> given;  // the long name (--name) of every option given
  bool mqtt_built_in = false;   // whether this ovcat has mqtt:// (main sets it)
  // --monitor [ADDR:]PORT, as given; and whether this ovcat has the monitor (main sets it).
  std::string monitor;
  bool monitor_built_in = false;

  bool Given(const std::string& option) const { return given.count(option) > 0; }
};

// What --help says after the options: the channels, the exit codes and examples.
extern const char kHelpFooter[];

// The options, their help and where each one's value goes.
void SetUpOptions(CLI::App& app, CommandLine& c);

// Fills c from the arguments after the program's name, with app set up for it. Returns what
// is wrong, or an empty string; --help and --version throw CLI::Success, for app.exit.
std::string ParseCommandLine(CLI::App& app, std::vector<std::string> args, CommandLine& c);

// Says what is wrong with the command line on standard error; returns the exit code for it.
int Usage(const std::string& message);

}  // namespace ovcat
