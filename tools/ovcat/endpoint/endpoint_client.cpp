// tcp: and udp:, a client of a TCP or UDP device. A TCP device is sent to from a thread of its
// own, so that one that does not read holds back only what goes to it, and with --reconnect it
// is connected again whenever it cannot be reached, hangs up or cannot be sent to; a datagram
// is sent at once.
#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "backoff.h"
#include "constants.h"
#include "endpoint_kinds.h"
#include "names.h"
#include "socket_link.h"
#include "socket_peer.h"

namespace ovcat {
namespace {

// Hands what link has queued to sink in batches, while sink wants more (or, without ask,
// all of it). False when sink left some.
bool HandQueued(SocketLink& link, Peer& peer, Sink& sink, bool ask) {
  std::vector<std::unique_ptr<unsigned char[]>> owned;
  std::vector<OutputPiece> pieces;
  const std::size_t batch = std::max<std::size_t>(1, sink.Batch());
  for (;;) {
    if (ask && !sink.Wants()) return false;
    owned.clear();
    pieces.clear();
    unsigned char* data = nullptr;
    int length = 0;
    while (pieces.size() < batch && link.GetPacket(data, &length)) {
      owned.emplace_back(data);
      pieces.push_back(OutputPiece{data, static_cast<std::size_t>(length)});
    }
    if (pieces.empty()) return true;
    sink.Take(peer, pieces.data(), pieces.size());
  }
}

class ClientEndpoint : public EndpointBase {
 public:
  ClientEndpoint(const Channel& channel, const EndpointContext& context)
      : EndpointBase(channel, context),
        udp_(channel.kind == ChannelKind::kUdp),
        reconnects_(!udp_ && context.settings.reconnect > 0),
        backoff_(context.settings.reconnect) {
    peer_.name = PeerName(0, "");
  }
  ~ClientEndpoint() override { Close(nullptr); }

  bool Open() override;
  Event Poll(Clock::time_point& wake, Sink& sink) override;
  bool Send(const unsigned char* data, std::size_t length) override;
  bool Ready() override;
  bool Idle() override {
    Outlet* outlet = link_.outlet.get();
    return outlet == nullptr || outlet->queued() == 0 || outlet->failed();
  }
  bool Flush(std::uint64_t& seen, Clock::time_point deadline) override;
  void SayUnsent() override {
    const std::string unsent = Unsent(link_.outlet.get(), "the device");
    if (!unsent.empty()) Status("stopped: " + unsent);
  }
  bool Close(Sink* last) override;
  void Backlog(const Peer*, std::uint64_t& lost, std::uint64_t& queued) override {
    Outlet* outlet = link_.outlet.get();
    if (outlet == nullptr) return;
    lost = outlet->lost();
    queued = outlet->queued();
  }
  void Intake(std::uint64_t& lost, std::uint64_t& held) override {
    SocketLink* link = link_.link.get();
    if (link == nullptr) return;
    lost = static_cast<std::uint64_t>(link->GetDroppedDatagrams());
    held = static_cast<std::uint64_t>(link->GetDataSize());
  }

  bool open() const override { return link_.link && !connecting_ && !away_; }
  bool away() const override { return away_; }
  bool can_wait() const override { return !udp_; }
  bool lingers() const override { return true; }
  const Peer* oldest() const override { return &peer_; }

 private:
  // Creates the socket and starts connecting. False once it said why it cannot; with
  // --reconnect a device that cannot be reached is tried again later (away_).
  bool Connect();
  // The connect hook came: true once the connection is made, or is tried again later.
  bool Connected(int error);
  // --reconnect: the device cannot be reached; the first failure of an outage is said.
  void Retry(const std::string& why);
  // The connection is gone: with --reconnect it is made again (kNone), else the run ends.
  Event Lost(const std::string& why, bool failure);
  // Starts the thread that sends to the device. The error of a send that failed is kept as the
  // send said it: by the time the main thread looks, the link may have been told of others.
  void StartSending();
  // Lets go of the links of earlier connections whose sending thread has ended.
  void Reap();
  // What the link's hooks reported so far.
  LinkEvents Events() {
    return c_.hub.Locked([this] { return link_.link->events; });
  }

  const bool udp_;
  const bool reconnects_;
  SocketPeer link_;  // link_.peer is unused: peer_ stays from one connection to the next
  Peer peer_;
  std::vector<std::unique_ptr<SocketPeer>> closing_;  // earlier connections, being closed
  bool connecting_ = false;                           // the connect hook has not come yet
  bool away_ = false;   // --reconnect: the device is gone and tried again at retry_at_
  bool said_ = false;   // why the device cannot be reached was said for this outage
  bool again_ = false;  // the next connection is a return
  Backoff backoff_;
  Clock::time_point retry_at_;
  // UDP: the first datagram sent starts the read thread, whose last hook Close waits for.
  bool hook_pending_ = false;
  bool warned_no_peer_ = false;
  bool send_failed_ = false;  // UDP: said; the next Poll ends the run
  // TCP: why the connection's sending thread failed, kept by that thread.
  std::shared_ptr<std::atomic<int>> send_error_;
  bool closed_ = false;
};

bool ClientEndpoint::Open() {
  if (!Connect()) return false;
  // A UDP socket reports its connection inside Connect.
  if (udp_ && !away_) {
    const LinkEvents events = Events();
    if (events.connect_reported) return Connected(events.connect_error);
  }
  return true;
}

bool ClientEndpoint::Connect() {
  link_.link.reset(new SocketLink(c_.hub, c_.recorder));
  SocketLink& link = *link_.link;
  if (!link.Create(udp_ ? kSocketUdp : kSocketTcp, kSocketBuffer)) {
    const int error = link.GetLastError();
    link_.link.reset();
    Failed("socket", error);
    return false;
  }
  if (!udp_) link.SetReceiveLimit(kTcpReceiveLimit);
  if (!link.Connect(channel_.host, channel_.port)) {
    const int error = link.GetLastError();
    link_.link.reset();
    if (!reconnects_) {
      Failed(udp_ ? "address" : "connect", error);
      return false;
    }
    Retry("connect failed: " + DescribeError(error));
    return true;
  }
  // A TCP connection is made on the read thread, which starts at once.
  connecting_ = true;
  hook_pending_ = !udp_;
  return true;
}

bool ClientEndpoint::Connected(int error) {
  connecting_ = false;
  if (error != 0) {
    link_.link.reset();
    hook_pending_ = false;
    if (!reconnects_) {
      Failed("connect", error);
      return false;
    }
    Retry("connect failed: " + DescribeError(error));
    return true;
  }
  if (!udp_) {
    Status(said_ || again_ ? "connected again" : "connected");
    StartSending();
  }
  said_ = false;
  again_ = false;
  backoff_.Reset();
  return true;
}

void ClientEndpoint::Retry(const std::string& why) {
  if (!said_) Status(why + "; trying again until it answers");
  said_ = true;
  away_ = true;
  retry_at_ = Clock::now() + backoff_.Next();
}

Event ClientEndpoint::Lost(const std::string& why, bool failure) {
  hook_pending_ = false;
  if (!reconnects_) {
    if (failure) {
      Error(why);
      return Event::kFailed;
    }
    Status(why);
    return Event::kEnded;
  }
  Status(why + "; reconnecting");
  // Its sending thread may still be in a send: the connection is let go of once it ended.
  std::unique_ptr<SocketPeer> gone(new SocketPeer);
  gone->link = std::move(link_.link);
  gone->outlet = std::move(link_.outlet);
  gone->Abandon();
  closing_.push_back(std::move(gone));
  away_ = true;
  again_ = true;
  said_ = false;
  backoff_.Reset();
  retry_at_ = Clock::now() + backoff_.Next();
  return Event::kNone;
}

void ClientEndpoint::StartSending() {
  SocketLink* target = link_.link.get();
  send_error_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> error = send_error_;
  link_.outlet.reset(
      new Outlet(c_.hub, [target, error](const unsigned char* data, std::size_t length) {
        if (target->Send(data, static_cast<int>(length)) >= 0) return true;
        error->store(target->GetLastError());
        return false;
      }));
}

void ClientEndpoint::Reap() {
  for (auto it = closing_.begin(); it != closing_.end();) {
    if ((*it)->outlet && !(*it)->outlet->finished()) {
      ++it;
      continue;
    }
    (*it)->Close(Clock::now());
    it = closing_.erase(it);
  }
}

Event ClientEndpoint::Poll(Clock::time_point& wake, Sink& sink) {
  if (!closing_.empty()) Reap();
  if (away_) {
    if (Clock::now() < retry_at_) {
      wake = std::min(wake, retry_at_);
      return Event::kNone;
    }
    away_ = false;
    if (!Connect()) return Event::kFailed;
    if (away_) {
      wake = std::min(wake, retry_at_);
      return Event::kNone;
    }
  }
  // A send or a connection that failed for good ended the run.
  if (send_failed_ || !link_.link) return Event::kFailed;
  LinkEvents events = Events();
  if (connecting_) {
    // The connect hook wakes the hub.
    if (!events.connect_reported) return Event::kNone;
    if (!Connected(events.connect_error)) return Event::kFailed;
    if (away_) {
      wake = std::min(wake, retry_at_);
      return Event::kNone;
    }
  }
  // What the link holds was queued before its end: its end is seen once it was all taken.
  if (!HandQueued(*link_.link, peer_, sink, true)) return Event::kNone;
  // A send that failed lost what was sent, whether or not the device hung up as well.
  Event event = Event::kNone;
  if (link_.outlet && link_.outlet->failed())
    event = Lost("send failed: " + DescribeError(send_error_->load()), true);
  else if (events.closed && udp_)
    event = Lost("receive failed: " + DescribeError(events.close_error), true);
  else if (events.closed)
    event = Lost("connection closed by the peer", false);
  if (away_) wake = std::min(wake, retry_at_);
  return event;
}

bool ClientEndpoint::Send(const unsigned char* data, std::size_t length) {
  // Until a connection is made (or made again) nothing is sent; the mode holds its source back.
  if (!open()) return true;
  if (!udp_) {
    // A failed send is said by the next Poll, which the outlet's thread wakes.
    if (!link_.outlet->failed())
      link_.outlet->Push(std::string(reinterpret_cast<const char*>(data), length));
    return true;
  }
  if (send_failed_) return false;
  const int sent = link_.link->Send(data, static_cast<int>(length));
  if (sent < 0) {
    Failed("send", link_.link->GetLastError());
    send_failed_ = true;
    return false;
  }
  if (sent > 0) hook_pending_ = true;  // the first datagram starts the read thread
  if (sent == 0 && !warned_no_peer_) {
    warned_no_peer_ = true;
    Status("nobody to send to yet: data dropped");
  }
  return true;
}

bool ClientEndpoint::Ready() {
  // Until a TCP connection is made (or made again), what would go to it waits at its source.
  if (!open()) return false;
  return udp_ || link_.outlet->Room(c_.queue);
}

bool ClientEndpoint::Flush(std::uint64_t& seen, Clock::time_point deadline) {
  (void)seen;
  if (!link_.outlet) return true;
  Hub& hub = c_.hub;
  link_.outlet->Drain(
      hub, [&hub] { return hub.stop; }, deadline);
  if (!link_.outlet->failed()) return true;
  Failed("send", send_error_->load());
  return false;
}

bool ClientEndpoint::Close(Sink* last) {
  if (closed_) return true;
  closed_ = true;
  const Clock::time_point settle = Clock::now() + kSettle;
  for (std::unique_ptr<SocketPeer>& gone : closing_) gone->Close(settle);
  closing_.clear();
  if (!link_.link) return true;
  link_.Abandon();
  if (link_.outlet && !link_.outlet->Settle(kSettle) && link_.outlet->Leave()) {
    // Its thread still waits in a send: the link and the outlet stay until the process ends.
    link_.outlet.release();
    link_.link.release();
    return true;
  }
  link_.outlet.reset();
  // The last hook says that everything received is queued; a stop ends the wait at once.
  Hub& hub = c_.hub;
  SocketLink* link = link_.link.get();
  const bool pending = hook_pending_;
  hub.WaitFor([&] { return !pending || link->events.closed || hub.stop; }, kEndWait);
  if (last != nullptr) HandQueued(*link, peer_, *last, false);
  link_.link.reset();
  return true;
}

}  // namespace

std::unique_ptr<Endpoint> MakeClientEndpoint(const Channel& channel,
                                             const EndpointContext& context) {
  return std::unique_ptr<Endpoint>(new ClientEndpoint(channel, context));
}

}  // namespace ovcat
