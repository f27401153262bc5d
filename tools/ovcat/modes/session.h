// One run of ovcat over one channel.
#pragma once

#include <string>

#include "channel.h"
#include "faults.h"
#include "monitor_options.h"
#include "output.h"
#include "recording.h"
#include "turns.h"

namespace ovcat {

// How received line ends are shown and typed ones sent, in the terminal mode (--map).
enum class ShowMap { kNone, kLfToCrLf, kCrToCrLf, kCrLfToLf };
enum class SendMap { kNone, kCrToLf, kCrToCrLf, kLfToCrLf, kCrLfToLf };

// The terminal mode's own settings.
struct TerminalOptions {
  bool active = false;          // standard input is a terminal of ovcat's own, raw
  unsigned char escape = 0x14;  // Ctrl-T: the key before a command
  bool local_echo = false;
  // A received LF is shown as a new line at its start, as the terminal showed it before it was
  // raw; show:none shows each byte as it came.
  ShowMap show = ShowMap::kLfToCrLf;
  SendMap send = SendMap::kNone;
};

struct Settings {
  Channel channel;
  OutputOptions output;
  std::string record_path;
  std::string timing_path;
  std::string serve_path;
  std::string conversation_path;   // both directions, with timing_path as its timing file
  std::string record_timing_path;  // beside a conversation: the timing of record_path's chunks
  std::string command;             // the command line, for the conversation's files
  std::string bind_address;        // --bind, as given; the channel carries it as its host
  bool append = false;             // --record and --conversation go on after what the files hold
  PlayOptions play;
  FaultPlan faults;  // --fault: put into what is served
  // --serve --conversation: serve_path is a conversation, played in turns.
  bool turns = false;
  TurnOptions turn_options;
  // --serve-log: the served run as a conversation (what was served is what came from the
  // device), and its timing file, named after it.
  std::string serve_log_path;
  std::string serve_log_timing_path;
  bool no_input = false;
  bool force = false;      // open the kernel console's serial port too
  int dtr = -1, rts = -1;  // com: set the line at open: 1 on, 0 off, -1 leave it
  unsigned break_ms = 0;   // com: a break this long at start, 0 none
  double linger = 0.5;     // seconds to go on receiving after the end of input
  // com:, tcp: the longest wait between attempts to get a device back that went away; 0 ends
  // the run instead.
  double reconnect = 0;
  MonitorOptions monitor;  // --monitor: the page that shows the run
  TerminalOptions terminal;
};

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // the channel, a file or the system failed
constexpr int kExitUsage = 2;    // the command line is wrong

int RunSession(const Settings& settings);

}  // namespace ovcat
