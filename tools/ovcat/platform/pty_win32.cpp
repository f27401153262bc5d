// The Windows side of pty.h: Windows has no pseudo-terminal a serial program opens, so there is
// no pty: channel (the command line says so before anything opens).

#include "pty.h"

namespace ovcat {

namespace {
const char kNone[] = "pty: is for Linux; Windows has no pseudo-terminal to open as a port";
}  // namespace

bool PtySupported() { return false; }

int OpenPty(std::string& slave, std::string& error) {
  slave.clear();
  error = kNone;
  return -1;
}

void ClosePty(int) {}

PtyRead ReadPty(int, unsigned char*, std::size_t, std::size_t& got, std::string& error) {
  got = 0;
  error = kNone;
  return PtyRead::kFailed;
}

bool WritePty(int, const unsigned char*, std::size_t, const std::atomic<bool>&,
              std::string& error) {
  error = kNone;
  return false;
}

bool PtyHeld(int) { return false; }

std::size_t PtyUnread(const std::string&) { return 0; }

bool ReadPtyLine(int, PtyLine&) { return false; }

bool LinkPty(const std::string&, const std::string&, std::string& error) {
  error = kNone;
  return false;
}

void UnlinkPty(const std::string&, const std::string&) {}

}  // namespace ovcat
