// The POSIX side of pty.h: a pseudo-terminal from posix_openpt, its settings through the
// master's termios (which on Linux are the slave's).

#include <fcntl.h>
#include <ovcomm/SerialControl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform.h"
#include "pty.h"

namespace ovcat {

namespace {

const char kSlaveFolder[] = "/dev/pts/";

struct Rate {
  speed_t code;
  int baud;
};

const Rate kRates[] = {
    {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
    {B150, 150},         {B200, 200},         {B300, 300},         {B600, 600},
    {B1200, 1200},       {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
    {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
    {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
    {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
    {B3500000, 3500000}, {B4000000, 4000000},
};

int BaudOf(speed_t code) {
  for (const Rate& rate : kRates)
    if (rate.code == code) return rate.baud;
  return 0;
}

bool IsLinkToSlave(const std::string& path) {
  std::vector<char> target(4096);
  const ssize_t length = readlink(path.c_str(), target.data(), target.size() - 1);
  if (length <= 0) return false;
  return std::string(target.data(), static_cast<std::size_t>(length)).rfind(kSlaveFolder, 0) == 0;
}

}  // namespace

bool PtySupported() { return true; }

int OpenPty(std::string& slave, std::string& error) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) {
    error = "posix_openpt failed: " + ErrnoText(errno);
    return -1;
  }
  const char* name = nullptr;
  termios settings{};
  if (grantpt(master) != 0 || unlockpt(master) != 0 || (name = ptsname(master)) == nullptr) {
    error = "the pseudo-terminal cannot be unlocked: " + ErrnoText(errno);
    close(master);
    return -1;
  }
  slave = name;
  // Raw, so that every byte passes unchanged both ways; set through the master, whose termios
  // are the slave's. A program that opens the slave sets its own.
  if (tcgetattr(master, &settings) == 0) {
    cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    tcsetattr(master, TCSANOW, &settings);
  }
  // The master reads EIO while nobody holds the slave, but only once it has been closed: until
  // then it reads as one that is open and silent. Opened and closed once here, it says from the
  // start that no program holds it.
  const int once = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (once < 0) {
    error = "the pseudo-terminal " + slave + " cannot be opened: " + ErrnoText(errno);
    close(master);
    return -1;
  }
  close(once);
  const int flags = fcntl(master, F_GETFL);
  if (flags < 0 || fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) {
    error = "the pseudo-terminal cannot be made non-blocking: " + ErrnoText(errno);
    close(master);
    return -1;
  }
  return master;
}

void ClosePty(int master) {
  if (master >= 0) close(master);
}

PtyRead ReadPty(int master, unsigned char* buffer, std::size_t length, std::size_t& got,
                std::string& error) {
  got = 0;
  const ssize_t n = read(master, buffer, length);
  if (n > 0) {
    got = static_cast<std::size_t>(n);
    return PtyRead::kData;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    return PtyRead::kNothing;
  // Linux reads EIO on the master while no program holds the slave open.
  if (n < 0 && errno == EIO) return PtyRead::kNoSlave;
  if (n == 0) return PtyRead::kNoSlave;
  error = "read failed: " + ErrnoText(errno);
  return PtyRead::kFailed;
}

bool WritePty(int master, const unsigned char* data, std::size_t length,
              const std::atomic<bool>& stop, std::string& error) {
  while (length > 0 && !stop) {
    pollfd p{master, POLLOUT, 0};
    const int ready = poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) {
      error = "write failed: " + ErrnoText(errno);
      return false;
    }
    // The master hangs up while nobody holds the slave: what was meant for a program is lost.
    if (ready > 0 && (p.revents & POLLHUP) != 0) return true;
    if (ready <= 0 || (p.revents & POLLOUT) == 0) continue;
    const ssize_t n = write(master, data, length);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      if (errno == EIO) return true;
      error = "write failed: " + ErrnoText(errno);
      return false;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool PtyHeld(int master) {
  pollfd p{master, POLLIN, 0};
  return poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP) == 0;
}

std::size_t PtyUnread(const std::string& slave) {
  // Asked of the slave itself: the master has no word for what waits on the other side.
  const int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  int unread = 0;
  if (ioctl(fd, FIONREAD, &unread) != 0) unread = 0;
  close(fd);
  return unread > 0 ? static_cast<std::size_t>(unread) : 0;
}

bool ReadPtyLine(int master, PtyLine& line) {
  termios t{};
  if (tcgetattr(master, &t) != 0) return false;
  line.baud = BaudOf(cfgetospeed(&t));
  switch (t.c_cflag & CSIZE) {
    case CS5:
      line.data_bits = 5;
      break;
    case CS6:
      line.data_bits = 6;
      break;
    case CS7:
      line.data_bits = 7;
      break;
    default:
      line.data_bits = 8;
  }
  line.parity = OVCOMM_PARITY_NONE;
  if ((t.c_cflag & PARENB) != 0) {
    const bool odd = (t.c_cflag & PARODD) != 0;
    if ((t.c_cflag & CMSPAR) != 0)
      line.parity = odd ? OVCOMM_PARITY_MARK : OVCOMM_PARITY_SPACE;
    else
      line.parity = odd ? OVCOMM_PARITY_ODD : OVCOMM_PARITY_EVEN;
  }
  line.stop_bits = (t.c_cflag & CSTOPB) != 0 ? OVCOMM_STOP_TWO : OVCOMM_STOP_ONE;
  line.flow = (t.c_cflag & CRTSCTS) != 0          ? OVCOMM_FLOW_RTSCTS
              : (t.c_iflag & (IXON | IXOFF)) != 0 ? OVCOMM_FLOW_XONXOFF
                                                  : OVCOMM_FLOW_NONE;
  return true;
}

bool LinkPty(const std::string& path, const std::string& slave, std::string& error) {
  struct stat there {};
  if (lstat(path.c_str(), &there) == 0) {
    if (!S_ISLNK(there.st_mode) || !IsLinkToSlave(path)) {
      error = path +
              " exists and is not a link to a pseudo-terminal: it is left alone; "
              "remove it or name another path";
      return false;
    }
    // Left by a run that could not remove it (killed, or a crash).
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      error = "the earlier link at " + path + " cannot be removed: " + ErrnoText(errno);
      return false;
    }
  }
  if (symlink(slave.c_str(), path.c_str()) != 0) {
    error = "the link " + path + " cannot be made: " + ErrnoText(errno);
    return false;
  }
  return true;
}

void UnlinkPty(const std::string& path, const std::string& slave) {
  std::vector<char> target(4096);
  const ssize_t length = readlink(path.c_str(), target.data(), target.size() - 1);
  if (length > 0 && std::string(target.data(), static_cast<std::size_t>(length)) == slave)
    unlink(path.c_str());
}

}  // namespace ovcat
