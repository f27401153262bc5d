// The Windows side of ovcat's platform seam (platform.h).

#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h first: windows.h alone brings the old sockets header.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>

#include "names.h"
#include "platform.h"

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

SocketEnds EndsOf(std::uintptr_t handle) {
  SocketEnds ends;
  SOCKET s = static_cast<SOCKET>(handle);
  sockaddr_in address{};
  int length = sizeof address;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
      address.sin_family == AF_INET)
    ends.local = AddressText(address);
  length = sizeof address;
  if (getpeername(s, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
      address.sin_family == AF_INET)
    ends.peer = AddressText(address);
  return ends;
}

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

bool IsDirectory(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsTerminal(int fd) { return _isatty(fd) != 0; }

long UtcOffsetSeconds(std::int64_t unix_seconds) {
  // FILETIME counts 100 ns from 1601-01-01 UTC.
  constexpr std::int64_t kTicks = 10000000, kFrom1601 = 11644473600;
  const std::uint64_t ticks = static_cast<std::uint64_t>((unix_seconds + kFrom1601) * kTicks);
  FILETIME utc_file = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)}, local_file;
  SYSTEMTIME utc, local;
  if (!FileTimeToSystemTime(&utc_file, &utc) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
      !SystemTimeToFileTime(&local, &local_file))
    return 0;
  const std::uint64_t local_ticks =
      (static_cast<std::uint64_t>(local_file.dwHighDateTime) << 32) | local_file.dwLowDateTime;
  return static_cast<long>(
      (static_cast<std::int64_t>(local_ticks) - static_cast<std::int64_t>(ticks)) / kTicks);
}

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
    if (stop) return kInputStopped;
    DWORD available = 0;
    if (!PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr)) {
      DWORD error = GetLastError();
      return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA ? 0 : kInputFailed;
    }
    if (available > 0) {
      chunk = std::min(chunk, available);
      break;
    }
    Sleep(10);
  }
  if (stop) return kInputStopped;
  DWORD got = 0;
  if (!ReadFile(input, buffer, chunk, &got, nullptr)) {
    DWORD error = GetLastError();
    return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF ? 0 : kInputFailed;
  }
  return static_cast<long>(got);
}

bool StandardInputAbsent() {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return true;
  // The null device is a character device that is not a console; so is a serial port, which
  // nobody gives a program as its standard input.
  DWORD mode = 0;
  const DWORD type = GetFileType(input);
  if (type == FILE_TYPE_CHAR) return !GetConsoleMode(input, &mode);
  // Wine started with its standard input closed hands the program, as standard input, a
  // directory it opened in its place; nothing can be read from a directory either.
  FILE_BASIC_INFO info;
  return type == FILE_TYPE_DISK &&
         GetFileInformationByHandleEx(input, FileBasicInfo, &info, sizeof info) &&
         (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool WriteStandardOutput(const OutputPiece* pieces, std::size_t count) {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  // WriteFile takes one buffer: several pieces are joined first, so a batch is still one call.
  std::string joined;
  const char* data = reinterpret_cast<const char*>(count > 0 ? pieces[0].data : nullptr);
  std::size_t length = count > 0 ? pieces[0].length : 0;
  if (count > 1) {
    for (std::size_t i = 0; i < count; ++i)
      joined.append(reinterpret_cast<const char*>(pieces[i].data), pieces[i].length);
    data = joined.data();
    length = joined.size();
  }
  while (length > 0) {
    DWORD wrote = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(length, 1u << 30));
    if (!WriteFile(output, data, chunk, &wrote, nullptr) || wrote == 0) return false;
    data += wrote;
    length -= wrote;
  }
  return true;
}

void WakeStandardInput() {}

bool StandardInputInterruptible() { return StandardInputKind() != InputKind::kBlocking; }

}  // namespace ovcat
