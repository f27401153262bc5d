// ovcat --show FILE --timing T: a recorded conversation printed a line per chunk; no channel
// runs.
#pragma once

namespace ovcat {

struct CommandLine;

// Checks the command line and prints the conversation; returns the exit code.
int Show(CommandLine& c);

}  // namespace ovcat
