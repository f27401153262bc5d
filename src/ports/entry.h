// The entry points' process-wide state, reachable by the library's own tests.
#pragma once

#include <ovcomm/IPort.h>

namespace Orvanta::OvComm {

// The port SetBaud reaches: the latest port CreatePortInstance made, or null.
IPort* CurrentPort();

}  // namespace Orvanta::OvComm
