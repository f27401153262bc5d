// The terminal ovcat runs on, as the interactive mode uses it: raw while a run is a terminal of
// its own, and given back as it was found on every way out ovcat can see (the end of the run,
// exit, an interrupt, a crash it can catch) and while the job is stopped (Ctrl-Z).
#pragma once

#include <string>

namespace ovcat {

// Puts the terminal on standard input into raw mode: each key reaches ovcat at once, nothing is
// echoed, Ctrl-C and Ctrl-\ are bytes like any other; Ctrl-Z still stops the job where the
// platform has job control. The settings found are kept for LeaveRawTerminal, which also runs at
// exit and on a fatal signal. Before WatchInterrupts, so that the watcher takes the job-control
// signals too. False, with error saying why, when it cannot.
bool EnterRawTerminal(std::string& error);
// Gives the terminal back its settings as EnterRawTerminal found them. Async-signal-safe, and
// harmless when the terminal is not raw.
void LeaveRawTerminal();
// Whether the terminal is in raw mode now (entered and not left).
bool RawTerminalActive();
// The interrupt watcher's, around a stop of the job: the settings found go back, the process
// stops, and once it goes on again (fg) the terminal is raw again. Returns once it goes on.
// Without a raw terminal it just stops.
void SuspendWithRawTerminal();
// Whether escape sequences for colour may be written: NO_COLOR unset or empty, and a terminal
// that is not "dumb".
bool TerminalColour();

}  // namespace ovcat
