// udp-listen:, a UDP server. Each datagram is held with its sender, so that what is shown can
// say whose it is; what is sent goes to the latest sender. A receive that ends the read thread
// is said and the port listened on again.
#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

#include "constants.h"
#include "endpoint_kinds.h"
#include "names.h"
#include "socket_link.h"

namespace ovcat {
namespace {

class UdpServerEndpoint : public EndpointBase {
 public:
  UdpServerEndpoint(const Channel& channel, const EndpointContext& context)
      : EndpointBase(channel, context) {
    peer_.name = PeerName(0, "");
  }
  ~UdpServerEndpoint() override { Close(nullptr); }

  bool Open() override;
  Event Poll(Clock::time_point& wake, Sink& sink) override;
  bool Send(const unsigned char* data, std::size_t length) override;
  // Datagrams go out at once: there is nothing to hold back nor to wait for.
  bool Ready() override { return true; }
  bool Flush(std::uint64_t& seen, Clock::time_point deadline) override {
    (void)seen;
    (void)deadline;
    return true;
  }
  bool Close(Sink* last) override;
  void Intake(std::uint64_t& lost, std::uint64_t& held) override {
    if (!server_) return;
    c_.hub.Locked([&] {
      lost = server_->held_dropped;
      held = server_->held_bytes;
    });
  }

  ServeTo serve_to() const override { return ServeTo::kEachRequest; }
  const Peer* oldest() const override { return &peer_; }

 private:
  // Opens the socket on the port; 0, or the error.
  int Listen();
  // Hands the datagrams held to sink, each run of one sender's as a batch named for it, while
  // sink wants more (or, without ask, all of them). False when sink left some.
  bool Hand(Sink& sink, bool ask);
  // Takes up to most held datagrams, all from the sender of the first, into batch_.
  void TakeHeld(std::size_t most);
  // Says a sender not seen before.
  void SayFrom(const std::string& from);

  std::unique_ptr<SocketLink> server_;
  Peer peer_;  // address: the sender of the batch at hand
  std::vector<HeldDatagram> batch_;
  std::vector<std::string> known_;  // every sender said so far
  std::uint64_t dropped_said_ = 0;
  bool warned_no_peer_ = false;
  bool closed_ = false;
};

int UdpServerEndpoint::Listen() {
  server_.reset(new SocketLink(c_.hub, c_.recorder));
  if (!server_->Create(kSocketUdp, kSocketBuffer)) return server_->GetLastError();
  server_->hold_datagrams = true;
  if (!ovcat::Listen(*server_, channel_, 0)) return server_->GetLastError();
  return 0;
}

bool UdpServerEndpoint::Open() {
  if (const int error = Listen()) {
    server_.reset();
    Failed("listen", error);
    return false;
  }
  Status(Listening(channel_));
  return true;
}

void UdpServerEndpoint::TakeHeld(std::size_t most) {
  batch_.clear();
  std::uint64_t dropped = 0;
  c_.hub.Locked([&] {
    std::deque<HeldDatagram>& held = server_->held;
    while (!held.empty() && batch_.size() < most &&
           (batch_.empty() || held.front().from == batch_.front().from)) {
      server_->held_bytes -= held.front().length;
      batch_.push_back(std::move(held.front()));
      held.pop_front();
    }
    dropped = server_->held_dropped;
  });
  if (dropped != dropped_said_) {
    dropped_said_ = dropped;
    Status(std::to_string(dropped) + " datagrams dropped so far: they came faster than shown");
  }
}

void UdpServerEndpoint::SayFrom(const std::string& from) {
  if (std::find(known_.begin(), known_.end(), from) != known_.end()) return;
  known_.push_back(from);
  Status("datagrams from " + (from.empty() ? std::string("an unknown sender") : from));
}

bool UdpServerEndpoint::Hand(Sink& sink, bool ask) {
  const std::size_t most = std::max<std::size_t>(1, sink.Batch());
  std::vector<OutputPiece> pieces;
  for (;;) {
    if (ask && !sink.Wants()) return false;
    TakeHeld(most);
    if (batch_.empty()) return true;
    const std::string& from = batch_.front().from;
    SayFrom(from);
    peer_.address = from.empty() ? "an unknown peer" : from;
    pieces.clear();
    for (const HeldDatagram& d : batch_) pieces.push_back(OutputPiece{d.data.get(), d.length});
    sink.Take(peer_, pieces.data(), pieces.size());
    batch_.clear();
  }
}

Event UdpServerEndpoint::Poll(Clock::time_point& wake, Sink& sink) {
  (void)wake;
  if (!server_) return Event::kFailed;  // it could not listen again
  const bool closed = c_.hub.Locked([this] { return server_->events.closed; });
  // What is held came before the end: the end is seen once it was all taken.
  if (!Hand(sink, true) || !closed) return Event::kNone;
  // Receiving ended without us (an empty datagram or a failed receive): the read thread is
  // done, so the socket can go and a new one take the port.
  const int reason = c_.hub.Locked([this] { return server_->events.close_error; });
  Status("receive failed: " + DescribeError(reason) + "; listening again");
  server_.reset();
  if (const int error = Listen()) {
    server_.reset();
    Failed("listen", error);
    return Event::kFailed;
  }
  return Event::kNone;
}

bool UdpServerEndpoint::Send(const unsigned char* data, std::size_t length) {
  // To the latest sender; a server says what it cannot send and goes on.
  if (!server_) return true;
  const int sent = server_->Send(data, static_cast<int>(length));
  if (sent < 0) Failed("send", server_->GetLastError());
  if (sent == 0 && !warned_no_peer_) {
    warned_no_peer_ = true;
    Status("no sender yet: data dropped");
  }
  return true;
}

bool UdpServerEndpoint::Close(Sink* last) {
  if (closed_ || !server_) return true;
  closed_ = true;
  server_->Disconnect();
  if (last != nullptr) Hand(*last, false);
  server_.reset();
  return true;
}

}  // namespace

std::unique_ptr<Endpoint> MakeUdpServerEndpoint(const Channel& channel,
                                                const EndpointContext& context) {
  return std::unique_ptr<Endpoint>(new UdpServerEndpoint(channel, context));
}

}  // namespace ovcat
