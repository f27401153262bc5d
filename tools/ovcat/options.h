// ovcat's command line: its options, their help, and what the options whose value is optional
// take before CLI11 reads the rest.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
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
  bool reconnect = false;
  bool serve_turns = false;  // --serve without a recording: play the conversation
  std::size_t queue = 1 << 20;
  int qos = 1;
  double frame_gap_ms = 0, spool_mib = 16, connect_timeout = 0;
  std::string cafile, password_file, fault_log;
};

// What --help says after the options: the channels, the exit codes and examples.
extern const char kHelpFooter[];

// The options, their help and where each one's value goes.
void SetUpOptions(CLI::App& app, CommandLine& c);

// Takes the options whose value is optional off the command line, before CLI11 sees it.
// Returns what is wrong, or an empty string.
std::string TakeOptionalValues(std::vector<std::string>& args, CommandLine& c);

// Says what is wrong with the command line on standard error; returns the exit code for it.
int Usage(const std::string& message);

}  // namespace ovcat
