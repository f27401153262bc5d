// The POSIX side of ovcat's platform seam (platform.h).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>
#include <vector>

#include "names.h"
#include "platform.h"
#include "raw_terminal.h"

namespace ovcat {

namespace {

std::function<void()>& StopCallback() {
  static std::function<void()> callback;
  return callback;
}

std::string AddressText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) return "";
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

sigset_t InterruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// A pipe whose read end the standard input reader polls beside standard input, so that a stop
// does not wait for the poll's timeout. Made once, on first use by either side.
const int* WakePipe() {
  static int ends[2] = {-1, -1};
  static const bool made = [] {
    if (pipe(ends) != 0) return false;
    for (int end : ends) {
      fcntl(end, F_SETFD, FD_CLOEXEC);
      fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
    }
    return true;
  }();
  (void)made;
  return ends;
}

std::atomic<bool> g_watch_quit{false};
std::thread g_watcher;

}  // namespace

SocketEnds EndsOf(std::uintptr_t handle) {
  SocketEnds ends;
  int s = static_cast<int>(handle);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
      address.sin_family == AF_INET)
    ends.local = AddressText(address);
  length = sizeof address;
  if (getpeername(s, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
      address.sin_family == AF_INET)
    ends.peer = AddressText(address);
  return ends;
}

void PlatformInit() { signal(SIGPIPE, SIG_IGN); }

void WatchInterrupts(std::function<void()> on_stop) {
  StopCallback() = std::move(on_stop);
  // Blocked here, before any other thread exists, the signals stay blocked in every thread the
  // library starts later, and only the watcher takes them, synchronously, where it may lock.
  sigset_t set = InterruptSignals();
  // A raw terminal is given back before the job stops (Ctrl-Z) and made raw again after: the
  // watcher takes the job-control signals too, so that no handler of its own competes with it.
  if (RawTerminalActive()) {
    sigaddset(&set, SIGTSTP);
    sigaddset(&set, SIGCONT);
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  g_watch_quit = false;
  g_watcher = std::thread([set] {
    int seen = 0;
    for (;;) {
      siginfo_t info;
      if (sigwaitinfo(&set, &info) < 0) continue;
      // StopWatchingInterrupts wakes this thread with a signal of the set sent to it alone.
      if (g_watch_quit) return;
      if (info.si_signo == SIGTSTP) {
        SuspendWithRawTerminal();
        continue;
      }
      if (info.si_signo == SIGCONT) continue;  // the job went on: the stop above returned
      if (++seen == 1) {
        if (StopCallback()) StopCallback()();
      } else {
        LeaveRawTerminal();
        _exit(130);
      }
    }
  });
}

void StopWatchingInterrupts() {
  if (!g_watcher.joinable()) return;
  g_watch_quit = true;
  // A thread-directed signal is taken by that thread's sigwaitinfo only: it wakes the watcher
  // at once instead of a timed wait that the run's end would have to sit out.
  pthread_kill(g_watcher.native_handle(), SIGHUP);
  g_watcher.join();
}

bool IsDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsTerminal(int fd) { return isatty(fd) == 1; }

long UtcOffsetSeconds(std::int64_t unix_seconds) {
  const time_t when = static_cast<time_t>(unix_seconds);
  struct tm local;
  return localtime_r(&when, &local) != nullptr ? local.tm_gmtoff : 0;
}

bool SetEnvironment(const std::string& name, const std::string& value) {
  return setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool IsForegroundTerminal(int fd) {
  // A terminal that is not this process's controlling terminal fails with ENOTTY: which job
  // is in front there cannot be told, so it counts as not ours.
  return IsTerminal(fd) && tcgetpgrp(fd) == getpgrp();
}

long ReadStandardInput(void* buffer, std::size_t length, const std::atomic<bool>& stop) {
  for (;;) {
    if (stop) return kInputStopped;
    const int wake = WakePipe()[0];
    pollfd fds[2] = {{0, POLLIN, 0}, {wake, POLLIN, 0}};
    int ready = poll(fds, wake >= 0 ? 2 : 1, 100);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return kInputFailed;
    }
    if (ready == 0 || fds[0].revents == 0) continue;  // the wake-up: stop is looked at first
    if (fds[0].revents & POLLNVAL) return 0;
    if (stop) return kInputStopped;
    ssize_t got = read(0, buffer, length);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return kInputFailed;
    }
    return static_cast<long>(got);
  }
}

void WakeStandardInput() {
  // The byte stays in the pipe: every later read returns at once too, as stop stays set.
  const int wake = WakePipe()[1];
  if (wake >= 0) {
    ssize_t wrote = write(wake, "", 1);
    (void)wrote;
  }
}

bool StandardInputInterruptible() { return true; }

bool StandardInputAbsent() {
  struct stat input, null;
  if (fstat(0, &input) != 0) return errno == EBADF;
  // Nothing is ever read from a directory either.
  if (S_ISDIR(input.st_mode)) return true;
  return S_ISCHR(input.st_mode) && stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
         input.st_rdev == null.st_rdev;
}

bool WriteStandardOutput(const OutputPiece* pieces, std::size_t count) {
  std::vector<iovec> vector(count);
  for (std::size_t i = 0; i < count; ++i)
    vector[i] = iovec{const_cast<unsigned char*>(pieces[i].data), pieces[i].length};
  iovec* next = vector.data();
  std::size_t left = count;
  while (left > 0) {
    if (next->iov_len == 0) {
      ++next;
      --left;
      continue;
    }
    ssize_t wrote = writev(1, next, static_cast<int>(std::min<std::size_t>(left, IOV_MAX)));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A pipe may take less than all: go on from where it stopped.
    std::size_t done = static_cast<std::size_t>(wrote);
    while (left > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return true;
}

}  // namespace ovcat
