// The POSIX side of the raw terminal (raw_terminal.h).

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform.h"
#include "raw_terminal.h"

namespace ovcat {

namespace {

// Written once before raw mode is entered, then only read, also from signal handlers.
termios g_found;
termios g_raw;
std::atomic<bool> g_raw_active{false};

void OnFatalSignal(int signal_number) {
  LeaveRawTerminal();
  // The handler was reset on entry: the signal raised again does what it would have done.
  raise(signal_number);
}

void CatchFatalSignals() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnFatalSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (int fatal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(fatal, &action, nullptr);
}

bool Apply(const termios& settings) {
  // A stopped and continued job may have been put in the background: a terminal it does not
  // own in front would stop it again (SIGTTOU), so it is left alone then.
  while (tcsetattr(0, TCSADRAIN, &settings) != 0)
    if (errno != EINTR) return false;
  return true;
}

}  // namespace

bool EnterRawTerminal(std::string& error) {
  if (!IsTerminal(0)) {
    error = "standard input is not a terminal";
    return false;
  }
  if (tcgetattr(0, &g_found) != 0) {
    error = "the terminal's settings cannot be read: " + ErrnoText(errno);
    return false;
  }
  g_raw = g_found;
  g_raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                          ICRNL | IXON | IXOFF);
  g_raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  g_raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
  // Signals stay for Ctrl-Z alone: Ctrl-C and Ctrl-\ go to the device, as a terminal's users
  // expect of a device's console.
  g_raw.c_lflag |= ISIG;
  g_raw.c_cc[VINTR] = _POSIX_VDISABLE;
  g_raw.c_cc[VQUIT] = _POSIX_VDISABLE;
  g_raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  g_raw.c_cflag |= CS8;
  g_raw.c_cc[VMIN] = 1;
  g_raw.c_cc[VTIME] = 0;
  static const bool registered = [] {
    std::atexit(LeaveRawTerminal);
    CatchFatalSignals();
    return true;
  }();
  (void)registered;
  if (!Apply(g_raw)) {
    error = "the terminal cannot be made raw: " + ErrnoText(errno);
    return false;
  }
  g_raw_active = true;
  return true;
}

void LeaveRawTerminal() {
  if (!g_raw_active.exchange(false)) return;
  Apply(g_found);
}

bool RawTerminalActive() { return g_raw_active; }

void SuspendWithRawTerminal() {
  const bool was_raw = g_raw_active.exchange(false);
  if (was_raw) Apply(g_found);
  // SIGSTOP, which nothing blocks: the job-control signals are taken by the watcher and never
  // reach their default action.
  kill(getpid(), SIGSTOP);
  // kill may return before the stop takes hold: the job has gone on only once SIGCONT came,
  // which the watcher's threads keep blocked, so that it waits here.
  sigset_t go_on;
  sigemptyset(&go_on);
  sigaddset(&go_on, SIGCONT);
  while (sigwaitinfo(&go_on, nullptr) != SIGCONT) {
  }
  // In the background the terminal is not ours to change.
  if (was_raw && IsForegroundTerminal(0) && Apply(g_raw)) g_raw_active = true;
}

bool TerminalColour() {
  const char* no_colour = std::getenv("NO_COLOR");
  if (no_colour != nullptr && *no_colour != '\0') return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

}  // namespace ovcat
