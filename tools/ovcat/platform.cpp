#include "platform.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h first: windows.h alone brings the old sockets header.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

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

}  // namespace

#ifdef _WIN32
using NativeSocket = SOCKET;
using AddressLength = int;
#else
using NativeSocket = int;
using AddressLength = socklen_t;
#endif

SocketEnds EndsOf(std::uintptr_t handle) {
  SocketEnds ends;
  NativeSocket s = static_cast<NativeSocket>(handle);
  sockaddr_in address{};
  AddressLength length = sizeof address;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
      address.sin_family == AF_INET)
    ends.local = AddressText(address);
  length = sizeof address;
  if (getpeername(s, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
      address.sin_family == AF_INET)
    ends.peer = AddressText(address);
  return ends;
}

int ProbeLocalAddress(const std::string& text) {
#ifdef _WIN32
  // Counted: the library's own start of the sockets layer is not undone by the cleanup below.
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 10093;
#endif
  sockaddr_in address{};
  address.sin_family = AF_INET;
  int error = 0;
  if (inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1) {
    error = 10022;
  } else {
    NativeSocket s = socket(AF_INET, SOCK_STREAM, 0);
#ifdef _WIN32
    if (s == INVALID_SOCKET) {
      error = WSAGetLastError();
    } else {
      if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        error = WSAGetLastError();
      closesocket(s);
    }
#else
    if (s < 0) {
      error = 10024;
    } else {
      if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        error = errno == EADDRNOTAVAIL ? 10049 : errno == EACCES ? 10013 : 10022;
      close(s);
    }
#endif
  }
#ifdef _WIN32
  WSACleanup();
#endif
  return error;
}

std::string ErrnoText(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

#ifdef _WIN32

namespace {

std::atomic<int> g_interrupts{0};

BOOL WINAPI ConsoleHandler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      // The system runs this handler on a thread of its own, so the callback may take locks.
      if (g_interrupts.fetch_add(1) == 0) {
        if (StopCallback()) StopCallback()();
      } else {
        ExitProcess(130);
      }
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void PlatformInit() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void WatchInterrupts(std::function<void()> on_stop) {
  StopCallback() = std::move(on_stop);
  SetConsoleCtrlHandler(ConsoleHandler, TRUE);
}

void StopWatchingInterrupts() { SetConsoleCtrlHandler(ConsoleHandler, FALSE); }

bool IsTerminal(int fd) { return _isatty(fd) != 0; }

bool IsForegroundTerminal(int fd) { return IsTerminal(fd); }

bool SetEnvironment(const std::string&, const std::string&) { return false; }

namespace {

// How standard input can be waited on. A pipe that answers PeekNamedPipe is polled, so that its
// reader can stop; a Unix pipe under Wine does not (ERROR_NOT_SUPPORTED), nor does a console,
// and those are read with a plain blocking ReadFile.
enum class InputKind { kNone, kPolledPipe, kBlocking, kFile };

InputKind StandardInputKind() {
  static const InputKind kind = [] {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE) return InputKind::kNone;
    switch (GetFileType(input)) {
      case FILE_TYPE_DISK:
        return InputKind::kFile;
      case FILE_TYPE_PIPE: {
        DWORD available = 0;
        if (PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr) ||
            GetLastError() == ERROR_BROKEN_PIPE)
          return InputKind::kPolledPipe;
        return InputKind::kBlocking;
      }
      default:
        return InputKind::kBlocking;
    }
  }();
  return kind;
}

}  // namespace

long ReadStandardInput(void* buffer, std::size_t length, const std::atomic<bool>& stop) {
  InputKind kind = StandardInputKind();
  if (kind == InputKind::kNone) return 0;
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(length, 1u << 20));
  while (kind == InputKind::kPolledPipe) {
    if (stop) return -2;
    DWORD available = 0;
    if (!PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr)) {
      DWORD error = GetLastError();
      return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA ? 0 : -1;
    }
    if (available > 0) {
      chunk = std::min(chunk, available);
      break;
    }
    Sleep(10);
  }
  if (stop) return -2;
  DWORD got = 0;
  if (!ReadFile(input, buffer, chunk, &got, nullptr)) {
    DWORD error = GetLastError();
    return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF ? 0 : -1;
  }
  return static_cast<long>(got);
}

bool StandardInputInterruptible() { return StandardInputKind() != InputKind::kBlocking; }

#else  // POSIX

namespace {

sigset_t InterruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

std::atomic<bool> g_watch_quit{false};
std::thread g_watcher;

}  // namespace

void PlatformInit() { signal(SIGPIPE, SIG_IGN); }

void WatchInterrupts(std::function<void()> on_stop) {
  StopCallback() = std::move(on_stop);
  // Blocked here, before any other thread exists, the signals stay blocked in every thread the
  // library starts later, and only the watcher takes them, synchronously, where it may lock.
  sigset_t set = InterruptSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  g_watch_quit = false;
  g_watcher = std::thread([set] {
    int seen = 0;
    while (!g_watch_quit) {
      timespec wait{0, 100 * 1000 * 1000};
      if (sigtimedwait(&set, nullptr, &wait) < 0) continue;
      if (++seen == 1) {
        if (StopCallback()) StopCallback()();
      } else {
        _exit(130);
      }
    }
  });
}

void StopWatchingInterrupts() {
  g_watch_quit = true;
  if (g_watcher.joinable()) g_watcher.join();
}

bool IsTerminal(int fd) { return isatty(fd) == 1; }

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
    if (stop) return -2;
    pollfd fd{0, POLLIN, 0};
    int ready = poll(&fd, 1, 100);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (ready == 0) continue;
    if (fd.revents & POLLNVAL) return 0;
    if (stop) return -2;
    ssize_t got = read(0, buffer, length);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    return static_cast<long>(got);
  }
}

bool StandardInputInterruptible() { return true; }

#endif

}  // namespace ovcat
