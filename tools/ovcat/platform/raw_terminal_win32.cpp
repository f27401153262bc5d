// The Windows side of the raw terminal (raw_terminal.h): the console's modes. Input without line
// editing, echo or Ctrl-C processing, with virtual-terminal input (the keys as the escape
// sequences a POSIX terminal sends); output with virtual-terminal processing, for colour. A
// console has no job control: SuspendWithRawTerminal does nothing.

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform.h"
#include "raw_terminal.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_INPUT
#define ENABLE_VIRTUAL_TERMINAL_INPUT 0x0200
#endif
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace ovcat {

namespace {

DWORD g_input_found = 0;
DWORD g_output_found = 0;
bool g_output_console = false;
std::atomic<bool> g_raw_active{false};

}  // namespace

bool EnterRawTerminal(std::string& error) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!GetConsoleMode(input, &g_input_found)) {
    error = "standard input is not a console";
    return false;
  }
  g_output_console = GetConsoleMode(output, &g_output_found) != 0;
  DWORD raw = g_input_found &
              ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
  // A console that does not know virtual-terminal input (older systems, Wine's) refuses the
  // bit: the keys then come as the console gives them.
  if (!SetConsoleMode(input, raw | ENABLE_VIRTUAL_TERMINAL_INPUT) && !SetConsoleMode(input, raw)) {
    error = "the console cannot be made raw: error " + std::to_string(GetLastError());
    return false;
  }
  if (g_output_console) SetConsoleMode(output, g_output_found | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  static const bool registered = [] {
    std::atexit(LeaveRawTerminal);
    return true;
  }();
  (void)registered;
  g_raw_active = true;
  return true;
}

void LeaveRawTerminal() {
  if (!g_raw_active.exchange(false)) return;
  SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), g_input_found);
  if (g_output_console) SetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), g_output_found);
}

bool RawTerminalActive() { return g_raw_active; }

void SuspendWithRawTerminal() {}

bool TerminalColour() {
  const char* no_colour = std::getenv("NO_COLOR");
  if (no_colour != nullptr && *no_colour != '\0') return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

}  // namespace ovcat
