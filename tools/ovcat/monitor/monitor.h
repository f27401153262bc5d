// The monitor: a web page, served beside any run, that shows what the run's observer sees.
#pragma once

#include <memory>
#include <string>

#include "hub.h"
#include "monitor_options.h"
#include "observer.h"
#include "output.h"

namespace ovcat {

// Whether this ovcat was built with the monitor.
bool MonitorBuiltIn();

class ConversationWriter;

// Starts serving the page as options say and says where (on standard error). The page's marks
// go into conversation, when there is one (it outlives the observer). Null, with error saying
// why, when it cannot. The observer stops the server when it is destroyed.
std::unique_ptr<Observer> StartMonitor(const MonitorOptions& options, Hub& hub, Output& out,
                                       ConversationWriter* conversation, std::string& error);

}  // namespace ovcat
