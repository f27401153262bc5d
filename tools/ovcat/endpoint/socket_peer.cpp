/*
 * Gives a peer's link its own sending thread and takes both down again: Close abandons them, waits
 * until the deadline, and lets go of both undeleted when the sender still hangs.
 */
#include "socket_peer.h"

#include <algorithm>

namespace ovcat {

void SocketPeer::StartSending(Hub& hub) {
  SocketLink* target = link.get();
  outlet.reset(new Outlet(hub, [target](const unsigned char* data, std::size_t length) {
    return target->Send(data, static_cast<int>(length)) >= 0;
  }));
}

void SocketPeer::Abandon() {
  if (link) link->Disconnect();
  if (outlet) outlet->Abandon();
}

void SocketPeer::Close(Clock::time_point deadline) {
  Abandon();
  if (outlet && !outlet->Settle(std::max(Clock::duration::zero(), deadline - Clock::now())) &&
      outlet->Leave()) {
    outlet.release();
    link.release();
  }
  outlet.reset();
  link.reset();
}

}  // namespace ovcat
