// The internal router: OVCOMM_COM<n> names the pty, and the serial layer's device prefix points
// into an empty temporary directory, so that a number without a line is a device that does not
// exist on any machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/serial.h"
#include "support/pty_line.h"

namespace ovtest {
namespace {

class DeviceDirectory {
 public:
  DeviceDirectory() {
    char dir[] = "/tmp/ovcomm-serial-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return;
    path_ = dir;
    Orvanta::OvComm::platform::SerialSetDevicePrefix((path_ + "/ttyS").c_str());
  }
  ~DeviceDirectory() {
    if (path_.empty()) return;
    Orvanta::OvComm::platform::SerialSetDevicePrefix(nullptr);
    ::rmdir(path_.c_str());
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

std::unique_ptr<TestLine> MakeTestLine(int slot, std::string* why) {
  // Every port number this process opens resolves in here from now on, so a number without a
  // line is a device that does not exist.
  static DeviceDirectory directory;
  if (directory.Path().empty()) {
    *why = "cannot make a temporary directory";
    ADD_FAILURE() << *why;
    return nullptr;
  }
  const int com = slot == 0 ? 3 : 41;
  std::unique_ptr<PtyLine> line = PtyLine::Open(com, why);
  if (!line) return nullptr;
  RouteByVariable(*line);
  return line;
}

}  // namespace ovtest
