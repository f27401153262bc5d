// ovcat built without the monitor's HTTP library: --monitor is refused before anything starts.
#include "monitor.h"

namespace ovcat {

bool MonitorBuiltIn() { return false; }

std::unique_ptr<Observer> StartMonitor(const MonitorOptions&, Hub&, Output&, ConversationWriter*,
                                       std::string& error) {
  error = "this ovcat was built without the monitor (--monitor)";
  return nullptr;
}

}  // namespace ovcat
