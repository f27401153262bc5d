// tcp-listen: a TCP server. Each accepted client is a peer of its own, with a sending thread
// of its own, so that a client that does not read never holds up the main thread or the others.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "constants.h"
#include "endpoint_kinds.h"
#include "names.h"
#include "platform.h"
#include "socket_link.h"
#include "socket_peer.h"

namespace ovcat {
namespace {

using Orvanta::OvComm::SocketHandle;

class TcpServerEndpoint : public EndpointBase {
 public:
  TcpServerEndpoint(const Channel& channel, const EndpointContext& context)
      : EndpointBase(channel, context) {}
  ~TcpServerEndpoint() override { Close(nullptr); }

  bool Open() override;
  Event Poll(Clock::time_point& wake, Sink& sink) override;
  bool Send(const unsigned char* data, std::size_t length) override;
  bool SendTo(Peer& peer, const unsigned char* data, std::size_t length) override;
  bool Ready() override;
  bool RoomFor(Peer& peer) override;
  bool Idle() override;
  void HangUpWhenSent(Peer& peer) override;
  void Report(Clock::time_point now, Clock::time_point& wake) override;
  void Backlog(const Peer* peer, std::uint64_t& lost, std::uint64_t& queued) override;
  bool Flush(std::uint64_t& seen, Clock::time_point deadline) override;
  void SayUnsent() override;
  bool Close(Sink* last) override;

  bool can_wait() const override { return true; }
  ServeTo serve_to() const override { return ServeTo::kEachPeer; }
  const Peer* oldest() const override;

 private:
  using Peers = std::vector<std::unique_ptr<SocketPeer>>;

  // The listener's accept thread, under the hub's lock: the new client is only queued here, for
  // the main thread to announce, since nothing that waits for a hook may run under the lock.
  bool Accept(SocketHandle handle);
  // Takes the clients accepted since the last look: starts their sending threads and says so.
  void Announce(Sink& sink);
  // Hands what p has queued to sink, in batches, as far as sink wants; true when nothing is left.
  bool Deliver(SocketPeer& p, Sink& sink);
  // A client that can take nothing more: sends nothing more to it, and it is retired once its
  // connection has ended.
  static bool Gone(const SocketPeer& p) { return p.hung_up; }
  // The client is gone and all it sent was handed on: says so and lets its thread end. Returns
  // the next client.
  Peers::iterator Retire(Peers::iterator it, Sink* sink);
  // Lets go of retired clients whose sending thread has ended.
  void Reap();
  SocketPeer* Find(const Peer& peer);

  int next_id_ = 0;  // under the hub's lock
  Peers accepted_;   // under the hub's lock
  Peers peers_;      // announced, in the order they came
  Peers closing_;    // retired, their sending thread not yet ended
  bool failure_said_ = false;
  bool closed_ = false;
  std::vector<std::unique_ptr<unsigned char[]>> owned_;
  std::vector<OutputPiece> pieces_;
  // Last, so that it goes first: its accept thread refers to what is above.
  std::unique_ptr<Listener> listener_;
};

bool TcpServerEndpoint::Open() {
  listener_.reset(new Listener(c_.hub, [this](SocketHandle handle) { return Accept(handle); }));
  if (!listener_->Create(kSocketTcp, 0) || !Listen(*listener_, channel_, 16)) {
    const int error = listener_->GetLastError();
    listener_.reset();
    Failed("listen", error);
    return false;
  }
  Status(Listening(channel_));
  return true;
}

bool TcpServerEndpoint::Accept(SocketHandle handle) {
  SocketEnds ends = EndsOf(handle);
  std::unique_ptr<SocketPeer> p(new SocketPeer);
  p->peer.id = ++next_id_;
  p->peer.address = ends.peer.empty() ? "an unknown peer" : ends.peer;
  p->peer.name = PeerName(p->peer.id, p->peer.address);
  p->link.reset(new SocketLink(c_.hub, c_.recorder));
  p->link->SetBufferSize(kSocketBuffer);
  p->link->AcceptServiceSocket(handle);
  // AcceptServiceSocket closes a handle whose peer is already gone without starting a thread;
  // a thread that started and ended at once looks the same here but reports its end.
  p->maybe_orphan = p->link->GetSocketState() != kStateConnected;
  p->accepted = Clock::now();
  accepted_.push_back(std::move(p));
  return true;
}

void TcpServerEndpoint::Announce(Sink& sink) {
  for (std::unique_ptr<SocketPeer>& p : peers_) {
    if (p->outlet) continue;
    p->StartSending(c_.hub);
    Status(p->peer.name + " accepted");
    sink.Joined(p->peer);
  }
}

bool TcpServerEndpoint::Deliver(SocketPeer& p, Sink& sink) {
  while (sink.Wants()) {
    const std::size_t batch = std::max<std::size_t>(1, sink.Batch());
    owned_.clear();
    pieces_.clear();
    unsigned char* data = nullptr;
    int length = 0;
    while (pieces_.size() < batch && p.link->GetPacket(data, &length)) {
      owned_.emplace_back(data);
      pieces_.push_back(OutputPiece{data, static_cast<std::size_t>(length)});
    }
    if (pieces_.empty()) return true;
    sink.Take(p.peer, pieces_.data(), pieces_.size());
  }
  owned_.clear();
  pieces_.clear();
  return p.link->GetNumPackets() == 0;
}

Event TcpServerEndpoint::Poll(Clock::time_point& wake, Sink& sink) {
  bool failed = false;
  c_.hub.Locked([&] {
    for (std::unique_ptr<SocketPeer>& p : accepted_) peers_.push_back(std::move(p));
    accepted_.clear();
    failed = listener_ && listener_->failed;
  });
  Announce(sink);
  const Clock::time_point now = Clock::now();
  for (auto it = peers_.begin(); it != peers_.end();) {
    SocketPeer& p = **it;
    if (p.hang_up_when_sent && !p.hung_up && (p.outlet->queued() == 0 || p.outlet->failed())) {
      // The device has nothing more to say: it hangs up, as the end of a replayed file does.
      p.link->Disconnect();
      p.hung_up = true;
    }
    // Looked at before the data: once receiving has ended, all of it is queued.
    const bool closed = c_.hub.Locked([&] { return p.link->events.closed; });
    if (!Deliver(p, sink)) {  // the rest waits in the library's queue; its end is seen after it
      ++it;
      continue;
    }
    const bool orphaned = p.maybe_orphan && now - p.accepted > kOrphan;
    if (closed || orphaned || p.outlet->failed()) {
      it = Retire(it, &sink);
      continue;
    }
    if (p.maybe_orphan) wake = std::min(wake, p.accepted + kOrphan);
    ++it;
  }
  if (!closing_.empty()) Reap();
  if (failed && !failure_said_) {
    failure_said_ = true;
    Error("accept failed: the listener stopped");
    return Event::kFailed;
  }
  return Event::kNone;
}

TcpServerEndpoint::Peers::iterator TcpServerEndpoint::Retire(Peers::iterator it, Sink* sink) {
  SocketPeer& p = **it;
  if (sink != nullptr) sink->Left(p.peer);
  p.Abandon();
  if (std::uint64_t lost = p.outlet->lost())
    Status(p.peer.name + ": " + std::to_string(lost) + " bytes dropped in all; it did not keep up");
  Status(p.peer.name + " closed");
  closing_.push_back(std::move(*it));
  return peers_.erase(it);
}

void TcpServerEndpoint::Reap() {
  // Destroying a link waits for its read thread, which has ended or is about to.
  closing_.erase(std::remove_if(closing_.begin(), closing_.end(),
                                [](const std::unique_ptr<SocketPeer>& p) {
                                  return !p->outlet || p->outlet->finished();
                                }),
                 closing_.end());
}

SocketPeer* TcpServerEndpoint::Find(const Peer& peer) {
  for (std::unique_ptr<SocketPeer>& p : peers_)
    if (&p->peer == &peer) return p.get();
  return nullptr;
}

bool TcpServerEndpoint::Send(const unsigned char* data, std::size_t length) {
  for (std::unique_ptr<SocketPeer>& p : peers_) {
    if (!p->outlet || Gone(*p)) continue;
    // A client with room in its queue never loses data: once no client has room a source that
    // can wait is held back (Ready), so only a client that fell behind the others, or behind a
    // source that cannot wait, is held to its queue.
    const bool bounded = !p->outlet->Room(c_.queue);
    if (bounded) p->lagging = true;
    const std::size_t limit = bounded ? c_.queue : static_cast<std::size_t>(-1);
    if (p->outlet->Push(std::string(reinterpret_cast<const char*>(data), length), limit,
                        bounded && c_.drop_slow_peer))
      continue;
    Status(p->peer.name + " dropped: it did not keep up (" + std::to_string(p->outlet->queued()) +
           " bytes waiting)");
    // Its end comes through its link, after what it still sent was handed on.
    p->Abandon();
    p->hung_up = true;
  }
  return true;
}

bool TcpServerEndpoint::SendTo(Peer& peer, const unsigned char* data, std::size_t length) {
  SocketPeer* p = Find(peer);
  if (p == nullptr || !p->outlet || Gone(*p) || p->outlet->failed()) return false;
  // Held back by RoomFor rather than bounded here: a served recording loses nothing.
  p->outlet->Push(std::string(reinterpret_cast<const char*>(data), length));
  return true;
}

bool TcpServerEndpoint::Ready() {
  // Held back only when no client can take more; with no client the data goes to nobody.
  if (!c_.source_waits) return true;
  bool any = false;
  for (std::unique_ptr<SocketPeer>& p : peers_) {
    if (!p->outlet || Gone(*p)) continue;
    any = true;
    if (p->lagging && p->outlet->Room(c_.queue / 2 + 1)) p->lagging = false;
    if (!p->lagging && p->outlet->Room(c_.queue)) return true;
  }
  return !any;
}

bool TcpServerEndpoint::RoomFor(Peer& peer) {
  SocketPeer* p = Find(peer);
  // A client that is gone takes nothing: what is sent to it fails at once.
  if (p == nullptr || !p->outlet || Gone(*p)) return true;
  return p->outlet->Room(c_.queue);
}

bool TcpServerEndpoint::Idle() {
  for (std::unique_ptr<SocketPeer>& p : peers_)
    if (p->outlet && !p->outlet->failed() && p->outlet->queued() > 0) return false;
  return true;
}

void TcpServerEndpoint::HangUpWhenSent(Peer& peer) {
  SocketPeer* p = Find(peer);
  if (p == nullptr) return;
  p->hang_up_when_sent = true;
  // With nothing left to send no write wakes the main thread: it hangs up now.
  if (!p->hung_up && (p->outlet->queued() == 0 || p->outlet->failed())) {
    p->link->Disconnect();
    p->hung_up = true;
  }
}

void TcpServerEndpoint::Report(Clock::time_point now, Clock::time_point& wake) {
  for (std::unique_ptr<SocketPeer>& p : peers_) {
    Outlet* outlet = p->outlet.get();
    if (outlet == nullptr) continue;
    const std::uint64_t lost = outlet->lost();
    if (lost == outlet->reported) continue;
    if (now < outlet->report_due) {
      wake = std::min(wake, outlet->report_due);
      continue;
    }
    outlet->reported = lost;
    outlet->report_due = now + kReport;
    Status(p->peer.name + " cannot keep up: " + std::to_string(lost) + " bytes dropped so far");
  }
}

void TcpServerEndpoint::Backlog(const Peer* peer, std::uint64_t& lost, std::uint64_t& queued) {
  lost = queued = 0;
  for (std::unique_ptr<SocketPeer>& p : peers_) {
    if (!p->outlet || (peer != nullptr && &p->peer != peer)) continue;
    lost += p->outlet->lost();
    queued += p->outlet->queued();
  }
}

bool TcpServerEndpoint::Flush(std::uint64_t& seen, Clock::time_point deadline) {
  for (;;) {
    if (Idle() || Clock::now() >= deadline || Stopped()) return true;
    // A sending thread that Idle found busy tells the hub once it is done; a far deadline is
    // waited for in steps.
    c_.hub.Wait(seen, std::min(deadline, Clock::now() + std::chrono::seconds(1)));
  }
}

void TcpServerEndpoint::SayUnsent() {
  for (std::unique_ptr<SocketPeer>& p : peers_) {
    const std::string unsent = Unsent(p->outlet.get(), p->peer.name);
    if (!unsent.empty()) Status("stopped: " + unsent);
  }
}

bool TcpServerEndpoint::Close(Sink* last) {
  if (closed_) return true;
  closed_ = true;
  if (listener_) {
    c_.hub.Update([this] { listener_->stopping = true; });
    // The accept thread ends without a hook: once it has ended, no client can still be on its
    // way in, and what it accepted before is in accepted_.
    listener_->DisconnectAndWait();
    c_.hub.Locked([this] {
      for (std::unique_ptr<SocketPeer>& p : accepted_) peers_.push_back(std::move(p));
      accepted_.clear();
    });
  }
  // All closed first, so that their read threads and senders end side by side while the first
  // is waited for.
  for (std::unique_ptr<SocketPeer>& p : peers_) p->Abandon();
  for (std::unique_ptr<SocketPeer>& p : closing_) p->Abandon();
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (!(*it)->outlet) {  // accepted as the run ended, never announced
      ++it;
      continue;
    }
    if (last != nullptr) Deliver(**it, *last);
    it = Retire(it, last);
  }
  const Clock::time_point deadline = Clock::now() + kSettle;
  for (std::unique_ptr<SocketPeer>& p : peers_) p->Close(deadline);
  for (std::unique_ptr<SocketPeer>& p : closing_) p->Close(deadline);
  peers_.clear();
  closing_.clear();
  listener_.reset();
  return true;
}

const Peer* TcpServerEndpoint::oldest() const {
  for (const std::unique_ptr<SocketPeer>& p : peers_)
    if (p->outlet && !Gone(*p)) return &p->peer;
  return nullptr;
}

}  // namespace

std::unique_ptr<Endpoint> MakeTcpServerEndpoint(const Channel& channel,
                                                const EndpointContext& context) {
  return std::unique_ptr<Endpoint>(new TcpServerEndpoint(channel, context));
}

}  // namespace ovcat
