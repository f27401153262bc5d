// Native test lines over pseudo-terminals, and the host routers: OVCOMM_COM<n> naming the pty,
// and for the default device path a private mount namespace in which /dev/ttyS<n-1> leads to
// the pty.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/pty_line.h"

namespace ovtest {
namespace {

using Clock = std::chrono::steady_clock;

struct Rate {
  std::int32_t rate;
  speed_t speed;
};

constexpr Rate kRates[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

std::int32_t RateOf(speed_t speed) {
  for (const Rate& r : kRates)
    if (r.speed == speed) return r.rate;
  return -1;
}

}  // namespace

std::int32_t TtyRate(int fd);

namespace {

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::unique_ptr<PtyLine> PtyLine::Open(int com, std::string* why) {
  int master = -1;
  int slave = -1;
  char name[128];
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    *why = Errno("openpty");
    ADD_FAILURE() << *why;
    return nullptr;
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  // The master side starts raw on Linux; the slave is the port's to set.
  return std::unique_ptr<PtyLine>(new PtyLine(com, master, slave, name));
}

PtyLine::PtyLine(int com, int master, int slave, std::string slavePath)
    : com_(com), master_(master), slave_(slave), slavePath_(std::move(slavePath)) {}

PtyLine::~PtyLine() {
  if (release_) release_();
  if (master_ >= 0) ::close(master_);
  ::close(slave_);
}

void PtyLine::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::write(master_, bytes.data() + sent, bytes.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::string PtyLine::Receive(std::size_t count, std::chrono::milliseconds timeout) {
  std::string got;
  const Clock::time_point deadline = Clock::now() + timeout;
  while (got.size() < count) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd ready{master_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

bool PtyLine::WaitQueued(std::uint32_t count, std::chrono::milliseconds timeout) {
  // The pty moves written bytes to the slave's input queue from a kernel worker, so they are
  // not there at once.
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    int queued = 0;
    if (::ioctl(slave_, FIONREAD, &queued) == 0 && queued >= 0 &&
        static_cast<std::uint32_t>(queued) >= count)
      return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

LineSettings PtyLine::Settings() {
  termios t{};
  if (::tcgetattr(slave_, &t) != 0) return LineSettings{-1, -1, -1, -1};
  LineSettings s{};
  s.baudRate = RateOf(::cfgetospeed(&t));
  if (s.baudRate < 0) s.baudRate = TtyRate(slave_);
  switch (t.c_cflag & CSIZE) {
    case CS5:
      s.byteSize = 5;
      break;
    case CS6:
      s.byteSize = 6;
      break;
    case CS7:
      s.byteSize = 7;
      break;
    default:
      s.byteSize = 8;
      break;
  }
  switch (t.c_cflag & (PARENB | PARODD | CMSPAR)) {
    case 0:
      s.parity = 0;
      break;
    case PARENB | PARODD:
      s.parity = 1;
      break;
    case PARENB:
      s.parity = 2;
      break;
    case PARENB | PARODD | CMSPAR:
      s.parity = 3;
      break;
    case PARENB | CMSPAR:
      s.parity = 4;
      break;
    default:
      s.parity = -1;
      break;
  }
  s.stopBits = (t.c_cflag & CSTOPB) ? 2 : 0;
  if (!HoldsFraming()) s.byteSize = s.parity = -1;
  return s;
}

bool PtyLine::HoldsFraming() {
  static const bool holds = [] {
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
    termios t{};
    ::tcgetattr(slave, &t);
    t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB;
    ::tcsetattr(slave, TCSANOW, &t);
    ::tcgetattr(slave, &t);
    ::close(slave);
    ::close(master);
    return (t.c_cflag & (CSIZE | PARENB)) == (CS7 | PARENB);
  }();
  return holds;
}

void PtyLine::HangUp() {
  if (master_ < 0) return;
  ::close(master_);
  master_ = -1;
  // The hang-up is done by the time close returns; wait a little in case a kernel defers it.
  termios t;
  for (int i = 0; i < 2000 && ::tcgetattr(slave_, &t) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

namespace {

// The mount namespace this thread had, and the copy of the real /dev the private one links to.
struct HostRouting {
  int original = -1;
  std::string realDev;
  int lines = 0;
};

HostRouting routing;

// Enters a private mount namespace whose /dev is a fresh tmpfs of symbolic links to the real
// /dev (bound at a temporary directory), so that entries can be added without touching the
// real one. Only the calling thread moves; the tests run on one thread.
bool EnterPrivateDev(std::string* why) {
  if (routing.lines++ > 0) return true;
  char dir[] = "/tmp/ovcomm-dev-XXXXXX";
  routing.original = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (routing.original < 0 || ::mkdtemp(dir) == nullptr) {
    *why = Errno("cannot prepare a mount namespace");
    --routing.lines;
    return false;
  }
  routing.realDev = dir;
  bool entered = false;
  auto fail = [&](const char* what) {
    *why = Errno(what);
    if (entered) ::setns(routing.original, CLONE_NEWNS);
    ::rmdir(dir);
    ::close(routing.original);
    routing.original = -1;
    --routing.lines;
    return false;
  };
  if (::unshare(CLONE_NEWNS) != 0) return fail("unshare(CLONE_NEWNS) (needs CAP_SYS_ADMIN)");
  entered = true;
  // Nothing done in here may reach the real mount table.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return fail("making mounts private");
  if (::mount("/dev", dir, nullptr, MS_BIND | MS_REC, nullptr) != 0) return fail("binding /dev");
  if (::mount("ovcomm-dev", "/dev", "tmpfs", 0, "mode=0755") != 0)
    return fail("mounting a tmpfs on /dev");
  DIR* real = ::opendir(dir);
  if (real == nullptr) return fail("reading the real /dev");
  while (dirent* entry = ::readdir(real)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    ::symlink((routing.realDev + "/" + name).c_str(), ("/dev/" + name).c_str());
  }
  ::closedir(real);
  return true;
}

void LeavePrivateDev() {
  if (--routing.lines > 0) return;
  ::setns(routing.original, CLONE_NEWNS);
  ::close(routing.original);
  routing.original = -1;
  ::rmdir(routing.realDev.c_str());
}

}  // namespace

void RouteByVariable(PtyLine& line) {
  const std::string variable = "OVCOMM_COM" + std::to_string(line.Com());
  ::setenv(variable.c_str(), line.SlavePath().c_str(), 1);
  line.OnRelease([variable] { ::unsetenv(variable.c_str()); });
}

std::unique_ptr<TestLine> MakeHostTestLine(int slot, std::string* why) {
  // Any number works; these are far from the ports a machine usually has.
  std::unique_ptr<PtyLine> line = PtyLine::Open(29 + slot, why);
  if (!line) return nullptr;
  RouteByVariable(*line);
  return line;
}

std::unique_ptr<PtyLine> MakeDefaultPathHostLine(int slot, std::string* why) {
  const int com = 39 + slot;
  std::unique_ptr<PtyLine> line = PtyLine::Open(com, why);
  if (!line) return nullptr;
  if (!EnterPrivateDev(why)) return nullptr;
  const std::string device = "/dev/ttyS" + std::to_string(com - 1);
  ::unlink(device.c_str());
  // The pty's own path leads through the /dev/pts link into the real /dev.
  if (::symlink(line->SlavePath().c_str(), device.c_str()) != 0) {
    *why = Errno("linking the pty as a serial device");
    ADD_FAILURE() << *why;
    LeavePrivateDev();
    return nullptr;
  }
  line->OnRelease([device] {
    ::unlink(device.c_str());
    LeavePrivateDev();
  });
  return line;
}

}  // namespace ovtest
