// A peer reached through a socket, as TCP and UDP endpoints keep it: its link, and the thread
// that sends to it so that the main thread never waits for it.
#pragma once

#include <memory>

#include "endpoint.h"
#include "socket_link.h"

namespace ovcat {

struct SocketPeer {
  Peer peer;
  std::unique_ptr<SocketLink> link;
  std::unique_ptr<Outlet> outlet;  // destroyed before link
  // An accepted connection whose read thread may never have started (its peer left at once).
  bool maybe_orphan = false;
  Clock::time_point accepted;
  // Lost data behind peers that kept up: it counts as having room again, for holding the source
  // back, only once its queue is down to half.
  bool lagging = false;
  bool hang_up_when_sent = false;
  bool hung_up = false;

  // Starts the thread that sends to the link.
  void StartSending(Hub& hub);
  // Disconnects and tells the sending thread to end once its send returns.
  void Abandon();
  // Abandon, then waits until deadline for the sending thread to end. One that still hangs in a
  // send keeps the link and the outlet until the process ends. Never call it holding the hub.
  void Close(Clock::time_point deadline);
};

}  // namespace ovcat
