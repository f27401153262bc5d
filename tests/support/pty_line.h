// The native test line: a pseudo-terminal pair. The port opens the slave by a path that the
// routers (serial_line_posix*.cpp) make lead to it; the test keeps the master and a slave
// descriptor of its own, through which it reads back what the port's device holds.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "support/serial_line.h"

namespace ovtest {

class PtyLine : public TestLine {
 public:
  // Returns null and sets *why when no pty can be made.
  static std::unique_ptr<PtyLine> Open(int com, std::string* why);
  ~PtyLine() override;

  int Com() const override { return com_; }
  void Send(const std::string& bytes) override;
  std::string Receive(std::size_t count, std::chrono::milliseconds timeout) override;
  bool WaitQueued(std::uint32_t count, std::chrono::milliseconds timeout) override;
  LineSettings Settings() override;
  bool HoldsFraming() override;
  bool TakesAnyRate() override { return true; }
  // Closes the master: the kernel hangs the slave up, for the port's descriptor too.
  void HangUp() override;

  const std::string& SlavePath() const { return slavePath_; }
  int SlaveFd() const { return slave_; }
  int MasterFd() const { return master_; }
  // Runs when the line goes, before the pty closes (to undo the routing).
  void OnRelease(std::function<void()> release) { release_ = std::move(release); }

 private:
  PtyLine(int com, int master, int slave, std::string slavePath);

  int com_;
  int master_;
  int slave_;
  std::string slavePath_;
  std::function<void()> release_;
};

// Makes COMn (n the line's Com()) open the line through OVCOMM_COMn, until the line goes.
void RouteByVariable(PtyLine& line);

// A line a host reaches as COMn's default device, /dev/ttyS<n-1> with OVCOMM_COMn unset: in a
// private mount namespace, which needs root (CAP_SYS_ADMIN). Without it the result is null and
// *why says so, with no failure recorded; the test skips.
std::unique_ptr<PtyLine> MakeDefaultPathHostLine(int slot, std::string* why);

}  // namespace ovtest
