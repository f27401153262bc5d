#include "socket_link.h"

#include "constants.h"
#include "names.h"

namespace ovcat {

// Every hook below touches this object only inside the hub's lock; the destructors wait for
// the hooks to end, so the main thread may destroy an object whenever it holds no lock.

void SocketLink::OnConnect(int error) {
  Hub& hub = hub_;
  hub.Update([this, error] {
    events.connect_reported = true;
    events.connect_error = error;
  });
}

bool SocketLink::OnReceive(unsigned char* data, int length) {
  // Recorded here rather than when the main thread reads, so that the timing file holds the
  // arrival of each chunk as the network delivered it.
  if (recorder_ != nullptr && length > 0) recorder_->Write(data, static_cast<std::size_t>(length));
  Hub& hub = hub_;
  if (hold_datagrams && length > 0) {
    // The latest sender is this datagram's while its hook runs.
    HeldDatagram d;
    d.from = GetLatestSender();
    d.length = static_cast<std::size_t>(length);
    d.data.reset(data);
    hub.Update([this, &d] {
      if (held_bytes + d.length > kHeldLimit) {
        ++held_dropped;
        return;  // d releases the array
      }
      held_bytes += d.length;
      held.push_back(std::move(d));
    });
    return true;
  }
  full_ = length >= kSocketBuffer;
  return false;
}

void SocketLink::OnReceive() {
  // A chunk that filled its buffer has more behind it: the main thread may take it with what
  // follows, within kSoon. One that did not ended what the socket held: it is seen at once.
  // A queue that grows large (kSoonBytes, or half the receive limit, where the read thread
  // would soon stop) wakes the main thread at once, so that the read thread does not wait for
  // room while the main thread naps.
  const int limit = GetReceiveLimit();
  const int large = limit > 0 && limit / 2 < kSoonBytes ? limit / 2 : kSoonBytes;
  if (GetDataSize() >= large)
    hub_.Notify();
  else if (full_)
    hub_.NotifySoon();
  else
    hub_.NotifyData();
}

void SocketLink::OnClose(int reason) {
  int error = GetLastError();
  int state = GetSocketState();
  Hub& hub = hub_;
  hub.Update([this, reason, error, state] {
    // A datagram server goes on receiving after it was told of a reset.
    if (reason == kCloseUdpReceive && state == kStateListening) {
      ++events.resets;
      return;
    }
    events.closed = true;
    events.close_reason = reason;
    events.close_error = error;
    events.close_state = state;
  });
}

bool Listener::OnAccept(Orvanta::OvComm::SocketHandle handle) {
  bool kept = false;
  Hub& hub = hub_;
  hub.Update([this, handle, &kept] {
    if (!stopping) kept = accept_(handle);
  });
  return kept;
}

void Listener::OnClose(int reason) {
  int error = GetLastError();
  Hub& hub = hub_;
  hub.Update([this, reason, error] {
    if (reason != kCloseListenerFailed) return;
    failed = true;
    failure = error;
  });
}

}  // namespace ovcat
