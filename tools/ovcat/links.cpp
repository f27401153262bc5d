#include "links.h"

#include "names.h"

namespace ovcat {

void Hub::Wait(std::uint64_t& seen, Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait_until(lock, deadline, [&] { return events_ != seen; });
  seen = events_;
}

bool Hub::WaitFor(const std::function<bool()>& done, Clock::duration limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return wake_.wait_for(lock, limit, done);
}

// Every hook below touches this object only inside the hub's lock; the destructors wait for
// the hooks to end, so the main thread may destroy an object whenever it holds no lock.

void Link::OnConnect(int error) {
  Hub& hub = hub_;
  hub.Update([this, error] {
    events.connect_reported = true;
    events.connect_error = error;
  });
}

bool Link::OnReceive(unsigned char* data, int length) {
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
      ++events.datagrams;
      if (held_bytes + d.length > kHeldLimit) {
        ++held_dropped;
        return;  // d releases the array
      }
      held_bytes += d.length;
      held.push_back(std::move(d));
    });
    return true;
  }
  hub.Update([this] { ++events.datagrams; });
  return false;
}

void Link::OnReceive() { hub_.Notify(); }

void Link::OnClose(int reason) {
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
