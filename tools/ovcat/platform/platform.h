// What ovcat needs from the operating system beyond the library: interruption, terminals,
// standard input without blocking shutdown, socket addresses. The serial ports present are in
// ports.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ovcat {

// Puts standard input and output in binary mode where the platform translates line ends, and
// makes a write to a closed pipe an error instead of a fatal signal.
void PlatformInit();

// Calls on_stop (on a thread of its own) for the first Ctrl-C, termination request or hang-up;
// a second one ends the process at once with exit code 130. Must run before any other thread is
// started, so that every later thread inherits the signal arrangement.
void WatchInterrupts(std::function<void()> on_stop);
void StopWatchingInterrupts();

bool IsTerminal(int fd);
// True when fd is a terminal this process may draw on: on POSIX only while the process is in
// the terminal's foreground process group, so that a server started with & leaves the
// terminal to the job in front. Windows has no such groups: a console is enough.
bool IsForegroundTerminal(int fd);

// What ReadStandardInput returns besides a byte count or 0 at the end of input.
constexpr long kInputFailed = -1;   // a read error
constexpr long kInputStopped = -2;  // stop was set

// Reads standard input. Returns the byte count, 0 at the end of input, kInputFailed on a read
// error, or kInputStopped once stop is set. Waits at most about 100 ms between looks at stop where
// the platform allows it (on Windows a console, and a pipe that cannot be polled, get a plain
// blocking read).
long ReadStandardInput(void* buffer, std::size_t length, const std::atomic<bool>& stop);
// Makes a ReadStandardInput that waits return at once to look at its stop (POSIX; on Windows
// a polled pipe looks every 10 ms anyway).
void WakeStandardInput();
// True when ReadStandardInput always returns soon after stop is set, so its thread can be
// joined; false when the thread must be left to end with the process.
bool StandardInputInterruptible();
// True when standard input is closed or is the null device, as under nohup, cron, a service
// manager or a script's background job, or a directory: nothing can ever come from it, so it
// counts as no input rather than as input that has ended.
bool StandardInputAbsent();

// One piece of a gathered write.
struct OutputPiece {
  const unsigned char* data;
  std::size_t length;
};
// Writes the pieces to standard output, all of them, in one system call (writev, or one
// WriteFile of a joined copy) where the pipe takes them at once. False once a write failed.
bool WriteStandardOutput(const OutputPiece* pieces, std::size_t count);

// The two ends of a connected socket handle as "a.b.c.d:port"; empty when the system cannot
// say.
struct SocketEnds {
  std::string local;
  std::string peer;
};
SocketEnds EndsOf(std::uintptr_t handle);

// Sets an environment variable of this process; false where the library does not read it
// (Windows, where the variables that name serial devices do not apply).
bool SetEnvironment(const std::string& name, const std::string& value);

// Whether path names a directory (which the C library opens, on POSIX, as if it were a file).
bool IsDirectory(const std::string& path);

// How many seconds east of UTC the local time is at unix_seconds (seconds since 1970-01-01
// UTC), summer time counted; 0 when the system cannot say.
long UtcOffsetSeconds(std::int64_t unix_seconds);

// The text for an errno value, lower case.
std::string ErrnoText(int error);

}  // namespace ovcat
