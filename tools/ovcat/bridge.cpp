#include "bridge.h"

#include <ovcomm/ErrorText.h>
#include <ovcomm/IPort.h>
#include <ovcomm/SerialControl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "constants.h"
#include "conversation.h"
#include "endpoint.h"
#include "errors.h"
#include "links.h"
#include "names.h"
#include "outlet.h"
#include "output.h"
#include "platform.h"
#include "recording.h"
#include "run_frame.h"
#include "serial_open.h"

namespace ovcat {
namespace {

using Orvanta::OvComm::IPort;
using Orvanta::OvComm::SocketHandle;

constexpr double kFirstRetry = 0.1;

// One peer of a side: the device or server of tcp:/udp:, the senders of udp-listen:, or one
// accepted client of tcp-listen:.
struct Conn {
  Peer peer;  // id: tcp-listen: the connection number; 0 for a side's only peer
  std::unique_ptr<Link> link;
  std::unique_ptr<Outlet> outlet;
  bool maybe_orphan = false;
  // Lost data behind clients that kept up: it counts as having room again, for holding the
  // source back, only once its queue is down to half.
  bool lagging = false;
  Clock::time_point accepted;
};

class Side {
 public:
  Side(char letter, const Channel& channel, Hub& hub, Output& out, const BridgeSettings& s)
      : letter_(letter), channel_(channel), hub_(hub), out_(out), s_(s) {
    device_.peer.name = std::string(1, letter);
  }
  ~Side() {
    Close();
    endpoint_.reset();
  }

  bool listening() const { return channel_.kind == ChannelKind::kTcpListen; }
  bool serial() const { return channel_.kind == ChannelKind::kSerial; }
  bool file() const { return channel_.kind == ChannelKind::kFile; }
  // Started, and not waiting for its connection to be made or made again.
  bool open() const { return endpoint_ ? endpoint_->open() : !connecting_ && !away_; }
  // --reconnect: the peer (or serial device) is gone and is waited for.
  bool away() const { return endpoint_ ? endpoint_->away() : away_; }
  const Channel& channel() const { return channel_; }
  std::string Name(const Conn& p) const {
    std::string name = std::string(1, letter_);
    if (p.peer.id > 0)
      name += " connection " + std::to_string(p.peer.id) + " (" + p.peer.address + ")";
    return name;
  }
  void Status(const std::string& text) { out_.Status(channel_.text + ": " + text); }

  // Opens the side. Returns false once it said why.
  bool Start();
  // Takes what arrived (with take; else only looks at connections and ends); got is called for
  // each chunk with the peer it came from, and returns false to leave the rest. Returns what
  // ended the side, if anything; wake is brought forward to the side's next own deadline.
  Event Poll(Clock::time_point& wake,
             const std::function<bool(Peer&, const unsigned char*, std::size_t)>& got, bool take) {
    if (endpoint_) return PollEndpoint(wake, got, take);
    Event event = Receive(wake, got, take);
    if (away_) wake = std::min(wake, retry_at_);
    return event;
  }
  // Sends to every peer; a peer that cannot keep up loses its oldest data or is dropped.
  void Send(const std::string& bytes);
  // Whether another chunk may be sent to a side that has one peer, which then holds back the
  // side it comes from; a listening side is always ready.
  bool Ready();
  // Says the loss of peers that cannot keep up, at most once a second each.
  void Report(Clock::time_point now, Clock::time_point& wake);
  // Waits, bounded, until every peer's queue went out; a gateway until the broker has it all;
  // a serial port until its line has had time to carry what was written (closing the port
  // purges what the driver still holds), unless the run is stopped. False when a gateway
  // failed.
  bool Flush(std::uint64_t& seen) {
    if (endpoint_) return endpoint_->Flush(seen, Clock::now() + std::chrono::seconds(2));
    if (gateway_) return gateway_->Drain(seen);
    if (serial_) {
      auto stopped = [this] { return hub_.stop; };
      if (device_.outlet && !device_.outlet->Drain(hub_, stopped, Clock::time_point::max()))
        return true;
      const Clock::time_point drained =
          Clock::time_point(Clock::duration(serial_->sent_by.load())) +
          std::chrono::milliseconds(100);
      while (Clock::now() < drained && !hub_.Locked(stopped)) hub_.Wait(seen, drained);
      return true;
    }
    const Clock::time_point until = Clock::now() + std::chrono::seconds(2);
    for (;;) {
      bool empty = true;
      for (Conn& p : peers_)
        if (p.outlet && !p.outlet->failed() && p.outlet->queued() > 0) empty = false;
      if (empty || Clock::now() >= until || hub_.Locked([this] { return hub_.stop; })) return true;
      hub_.Wait(seen, until);
    }
  }
  void Close();
  // Ends a gateway; false when it was left with messages the broker never acknowledged.
  bool FinishGateway() {
    if (endpoint_) return endpoint_->Close(nullptr);
    return !gateway_ || gateway_->Finish();
  }
  // Says what each peer still had queued when the run was stopped.
  void SayUnsent();
  // Whether the other side, this side's source, can be held back (a TCP stream, a file) rather
  // than losing what it sends when it is not read (a device, datagrams, a broker).
  void SetSourceWaits(ChannelKind source) {
    source_waits_ = source == ChannelKind::kTcp || source == ChannelKind::kFile ||
                    source == ChannelKind::kTcpListen;
  }
  bool source_waits() const { return source_waits_; }
  // Lets go of dropped peers whose sending thread has ended; with wait, waits a little for the
  // others, and leaves those that still hang in a send to the end of the process.
  void Reap(bool wait = false);
  // The peer connected longest: the one of B that may write to A under --writers first.
  const Peer* oldest() const {
    if (endpoint_) return endpoint_->oldest();
    return peers_.empty() ? nullptr : &peers_.front().peer;
  }
  int first_id() const {
    const Peer* first = oldest();
    return first == nullptr ? -1 : first->id;
  }

 private:
  Event Receive(Clock::time_point& wake,
                const std::function<bool(Peer&, const unsigned char*, std::size_t)>& got,
                bool take);
  bool OpenLink();
  // The side as an endpoint of its kind: every call goes to it.
  Event PollEndpoint(Clock::time_point& wake,
                     const std::function<bool(Peer&, const unsigned char*, std::size_t)>& got,
                     bool take);
  std::unique_ptr<Endpoint> endpoint_;
  // file: with --timing: loads the recording and its timing (or a conversation's device side).
  bool StartPlayer();
  // Refuses the kernel console's port without --force; false once it said so.
  bool SerialAllowed();
  SerialOpened OpenSerial(bool retry, bool said);
  void Drop(std::vector<Conn>::iterator it, const std::string& why);
  std::unique_ptr<Outlet> MakeOutlet(Link* link) {
    return std::unique_ptr<Outlet>(new Outlet(hub_, [link](const unsigned char* d, std::size_t n) {
      return link->Send(d, static_cast<int>(n)) >= 0;
    }));
  }
  Event Lost(const std::string& why);

  char letter_;
  Channel channel_;
  Hub& hub_;
  Output& out_;
  const BridgeSettings& s_;
  std::unique_ptr<Listener> listener_;
  std::vector<Conn> accepted_;  // under the hub's lock
  int next_id_ = 0;             // under the hub's lock
  std::vector<Conn> peers_;
  std::vector<Conn> closing_;  // dropped, their sending thread not yet ended
  IPort* port_ = nullptr;      // com:, or file: replayed
  // file: with --timing: the recording, played at its pace; a chunk that is due waits in
  // held_ while the other side cannot take it.
  ServeData recorded_;
  std::unique_ptr<Player> player_;
  bool held_ = false;
  const unsigned char* held_chunk_ = nullptr;
  std::size_t held_length_ = 0;
  Clock::time_point held_due_;
  // com: the writes, made on device_'s outlet and paced as the line carries them. Shared with
  // that thread, which may outlive the side when it hangs in a write.
  struct SerialSink {
    IPort* port;
    SerialWriter writer;
    std::atomic<Clock::rep> sent_by;
    // Set when the side let go of the port while a write hung: the sink, kept to the end of
    // that write, closes it then, so that the device can be opened again.
    std::atomic<bool> owns_port{false};
    SerialSink(IPort* p, const Channel& channel)
        : port(p), writer(channel), sent_by(writer.SentBy().time_since_epoch().count()) {}
    ~SerialSink() {
      if (owns_port) ClosePort(&port);
    }
  };
  std::shared_ptr<SerialSink> serial_;
  bool source_waits_ = false;
  std::unique_ptr<Gateway> gateway_;
  std::vector<unsigned char> buffer_;
  Conn device_;  // com:: what the device sent, for the monitor's offsets
  bool connecting_ = false;
  bool away_ = false;   // --reconnect: the peer is gone and tried again at retry_at_
  bool said_ = false;   // why the peer cannot be reached was said for this outage
  bool again_ = false;  // the next connection or open is a return
  double delay_ = kFirstRetry;
  Clock::time_point retry_at_;
};

bool Side::Start() {
  EndpointContext context{hub_, out_, s_.base};
  context.side = letter_;
  context.source_waits = source_waits_;
  context.queue = s_.queue;
  context.drop_slow_peer = s_.slow_client == SlowClient::kDrop;
  context.write_timeout_ends = false;
  if (channel_.kind == ChannelKind::kMqtt) context.mqtt = &s_.mqtt;
  endpoint_ = OpenEndpoint(channel_, context);
  if (endpoint_) return endpoint_->Open();
  const ChannelKind kind = channel_.kind;
  if (kind == ChannelKind::kMqtt) {
    gateway_ = s_.gateway(hub_, out_);
    return gateway_->Start();
  }
  if (kind == ChannelKind::kFile) {
    buffer_.resize(kReadChunk);
    // The library's replay opens a directory on POSIX and then reads it as an empty file.
    if (IsDirectory(channel_.path)) {
      out_.Error(channel_.text + ": open failed: " + ErrnoText(EISDIR));
      return false;
    }
    if (CreatePortInstance(kPortFile, const_cast<char*>(channel_.path.c_str()), &port_) != 0) {
      port_ = nullptr;
      out_.Error(channel_.text + ": open failed: " + DescribeError(GetLastPortOpenError()));
      return false;
    }
    return s_.base.timing_path.empty() || StartPlayer();
  }
  if (kind == ChannelKind::kSerial) {
    buffer_.resize(kReadChunk);
    return SerialAllowed() && OpenSerial(false, false) == SerialOpened::kYes;
  }
  if (kind == ChannelKind::kTcpListen) {
    listener_.reset(new Listener(hub_, [this](SocketHandle handle) {
      SocketEnds ends = EndsOf(handle);
      Conn p;
      p.peer.address = ends.peer.empty() ? "an unknown peer" : ends.peer;
      p.link.reset(new Link(hub_, nullptr));
      p.link->SetBufferSize(kSocketBuffer);
      p.link->AcceptServiceSocket(handle);
      p.maybe_orphan = p.link->GetSocketState() != kStateConnected;
      p.accepted = Clock::now();
      p.peer.id = ++next_id_;
      p.peer.name = Name(p);
      accepted_.push_back(std::move(p));
      return true;
    }));
    if (!listener_->Create(kSocketTcp, 0) || !Listen(*listener_, channel_, 16)) {
      int error = listener_->GetLastError();
      listener_.reset();
      out_.Error(channel_.text + ": listen failed: " + DescribeError(error));
      return false;
    }
    Status(Listening(channel_));
    return true;
  }
  return OpenLink();
}

// Hands the endpoint's chunks to got one at a time, for as long as got and take allow.
class SideSink : public Sink {
 public:
  SideSink(const std::function<bool(Peer&, const unsigned char*, std::size_t)>& got, bool take)
      : got_(got), more_(take) {}
  bool Wants() override { return more_; }
  std::size_t Batch() override { return 1; }
  void Take(Peer& peer, const OutputPiece* pieces, std::size_t count) override {
    for (std::size_t i = 0; i < count; ++i) more_ = got_(peer, pieces[i].data, pieces[i].length);
  }

 private:
  const std::function<bool(Peer&, const unsigned char*, std::size_t)>& got_;
  bool more_;
};

Event Side::PollEndpoint(Clock::time_point& wake,
                         const std::function<bool(Peer&, const unsigned char*, std::size_t)>& got,
                         bool take) {
  SideSink sink(got, take);
  return endpoint_->Poll(wake, sink);
}

bool Side::StartPlayer() {
  const std::string& timing = s_.base.timing_path;
  std::string error;
  if (IsConversationTiming(timing)) {
    error = LoadDeviceSide(channel_.path, timing, recorded_, "file:");
  } else {
    for (std::uint32_t n;
         (n = port_->ReadData(buffer_.data(), static_cast<std::uint32_t>(kReadChunk))) > 0;)
      recorded_.bytes.insert(recorded_.bytes.end(), buffer_.data(), buffer_.data() + n);
    error = LoadTiming(timing, channel_.path, recorded_.bytes.size(), recorded_.timing);
    const std::string shortfall =
        error.empty()
            ? TimingShortfall(recorded_.timing, recorded_.bytes.size(), timing, channel_.path)
            : "";
    if (!shortfall.empty()) out_.Status(shortfall);
  }
  if (!error.empty()) {
    out_.Error(error);
    return false;
  }
  player_.reset(new Player(recorded_, s_.base.play, Clock::now()));
  return true;
}

bool Side::OpenLink() {
  const bool udp = channel_.kind == ChannelKind::kUdp || channel_.kind == ChannelKind::kUdpListen;
  const bool server = channel_.kind == ChannelKind::kUdpListen;
  Conn p;
  p.peer.name = std::string(1, letter_);
  p.link.reset(new Link(hub_, nullptr));
  auto fail = [&](const std::string& what) {
    int error = p.link->GetLastError();
    p.link.reset();
    if (s_.base.reconnect > 0 && channel_.kind == ChannelKind::kTcp && what == "connect") {
      if (!said_)
        Status("connect failed: " + DescribeError(error) + "; trying again until it answers");
      said_ = true;
      away_ = true;
      retry_at_ = Clock::now() + Seconds(delay_);
      delay_ = std::min(delay_ * 2, s_.base.reconnect);
      return true;
    }
    out_.Error(channel_.text + ": " + what + " failed: " + DescribeError(error));
    return false;
  };
  if (!p.link->Create(udp ? kSocketUdp : kSocketTcp, kSocketBuffer)) return fail("socket");
  p.link->SetReceiveLimit(kTcpReceiveLimit);
  if (server) {
    if (!Listen(*p.link, channel_, 0)) return fail("listen");
    Status(Listening(channel_));
  } else if (!p.link->Connect(channel_.host, channel_.port)) {
    return fail(udp ? "address" : "connect");
  }
  connecting_ = channel_.kind == ChannelKind::kTcp;
  p.outlet = MakeOutlet(p.link.get());
  peers_.push_back(std::move(p));
  return true;
}

bool Side::SerialAllowed() {
  std::string refusal = ConsoleRefusal(channel_, s_.base.force);
  if (refusal.empty()) return true;
  out_.Error(channel_.text + ": " + refusal);
  return false;
}

SerialOpened Side::OpenSerial(bool retry, bool said) {
  std::string problem;
  const SerialOpened opened = OpenSerialPort(channel_, retry, &port_, &problem);
  if (opened == SerialOpened::kYes) {
    serial_ = std::make_shared<SerialSink>(port_, channel_);
    std::shared_ptr<SerialSink> sink = serial_;
    device_.outlet.reset(new Outlet(hub_, [sink](const unsigned char* data, std::size_t length) {
      // A device that takes nothing within its write timeout loses the chunk; the run goes on.
      sink->writer.Write(sink->port, data, length);
      sink->sent_by = sink->writer.SentBy().time_since_epoch().count();
      return true;
    }));
    Status((retry ? "open again at " : "open at ") + LineSettings(channel_));
  } else if (opened == SerialOpened::kAbsent) {
    if (!said) Status("open failed: the port does not exist or is in use; waiting for it");
  } else {
    out_.Error(channel_.text + ": " + problem);
  }
  return opened;
}

Event Side::Lost(const std::string& why) {
  if (s_.base.reconnect <= 0 ||
      (channel_.kind != ChannelKind::kTcp && channel_.kind != ChannelKind::kSerial)) {
    Status(why);
    return channel_.kind == ChannelKind::kTcp ? Event::kEnded : Event::kFailed;
  }
  // The same words as one channel's run.
  Status(why + (serial() ? "; the device is gone, waiting for it to come back" : "; reconnecting"));
  Close();
  away_ = true;
  said_ = false;
  again_ = true;
  delay_ = kFirstRetry;
  retry_at_ = Clock::now() + Seconds(delay_);
  return Event::kNone;
}

Event Side::Receive(Clock::time_point& wake,
                    const std::function<bool(Peer&, const unsigned char*, std::size_t)>& got,
                    bool take) {
  Clock::time_point now = Clock::now();
  if (gateway_) {
    auto deliver = [&](const unsigned char* data, std::size_t length) {
      got(device_.peer, data, length);
    };
    return gateway_->Poll(wake, deliver) ? Event::kNone : Event::kFailed;
  }
  if (player_) {
    for (;;) {
      if (!held_ && !player_->Next(held_chunk_, held_length_, held_due_)) {
        Status("replayed to the end");
        return Event::kEnded;
      }
      held_ = true;
      if (held_due_ > now) {
        wake = std::min(wake, held_due_);
        return Event::kNone;
      }
      if (!take) return Event::kNone;
      held_ = false;
      take = got(device_.peer, held_chunk_, held_length_);
      // A chunk held back went out late: the next one's recorded delay counts from now.
      player_->Sent(Clock::now());
    }
  }
  if (file()) {
    bool more = take;
    for (int reads = 0; more && reads < 16; ++reads) {
      std::uint32_t n = port_->ReadData(buffer_.data(), static_cast<std::uint32_t>(kReadChunk));
      if (n == 0) {
        Status("replayed to the end");
        return Event::kEnded;
      }
      more = got(device_.peer, buffer_.data(), n);
    }
    if (more) wake = now;  // the rest of the file at once, after a look at the other side
    return Event::kNone;
  }
  if (away_) {
    if (now < retry_at_) {
      wake = std::min(wake, retry_at_);
      return Event::kNone;
    }
    away_ = false;
    if (serial()) {
      const SerialOpened opened = OpenSerial(true, said_);
      if (opened == SerialOpened::kFailed) return Event::kFailed;
      if (opened == SerialOpened::kAbsent) {
        said_ = true;
        away_ = true;
        delay_ = std::min(delay_ * 2, s_.base.reconnect);
        retry_at_ = now + Seconds(delay_);
        wake = std::min(wake, retry_at_);
        return Event::kNone;
      }
      said_ = false;
      again_ = false;
    } else if (!OpenLink()) {
      return Event::kFailed;
    }
    if (away_) wake = std::min(wake, retry_at_);
  }
  if (serial()) {
    if (port_ == nullptr) return Event::kNone;
    wake = std::min(wake, now + kSerialPoll);
    Peer& device = device_.peer;
    try {
      for (int reads = 0; take && reads < 16; ++reads) {
        std::uint32_t n = port_->ReadData(buffer_.data(), static_cast<std::uint32_t>(kReadChunk));
        if (n == 0 || !got(device, buffer_.data(), n)) break;
      }
    } catch (const std::exception& e) {
      return Lost("read failed: " + DescribeSerialException(e));
    }
    unsigned int queued = 0;
    if (int error = GetSerialQueued(port_, &queued))
      return Lost("read failed: " + DescribeError(error));
    return Event::kNone;
  }
  bool listener_failed = false;
  hub_.Locked([&] {
    for (Conn& p : accepted_) peers_.push_back(std::move(p));
    accepted_.clear();
    if (listener_) listener_failed = listener_->failed;
  });
  for (Conn& p : peers_) {
    if (!p.outlet) {
      p.outlet = MakeOutlet(p.link.get());
      Status(Name(p) + " accepted");
    }
  }
  for (auto it = peers_.begin(); it != peers_.end();) {
    Conn& p = *it;
    LinkEvents events = hub_.Locked([&] { return p.link->events; });
    if (connecting_ && events.connect_reported) {
      connecting_ = false;
      if (events.connect_error != 0) {
        const int error = events.connect_error;
        peers_.clear();
        if (s_.base.reconnect > 0) {
          if (!said_)
            Status("connect failed: " + DescribeError(error) + "; trying again until it answers");
          said_ = true;
          away_ = true;
          retry_at_ = now + Seconds(delay_);
          delay_ = std::min(delay_ * 2, s_.base.reconnect);
          wake = std::min(wake, retry_at_);
          return Event::kNone;
        }
        out_.Error(channel_.text + ": connect failed: " + DescribeError(error));
        return Event::kFailed;
      }
      Status(said_ || again_ ? "connected again" : "connected");
      said_ = false;
      again_ = false;
      delay_ = kFirstRetry;
    }
    unsigned char* data = nullptr;
    int length = 0;
    bool more = take;
    while (more && p.link->GetPacket(data, &length)) {
      std::unique_ptr<unsigned char[]> owned(data);
      more = got(p.peer, data, static_cast<std::size_t>(length));
    }
    if (!more) {  // the rest waits in the library's queue; its end is seen after it
      ++it;
      continue;
    }
    if (p.outlet && p.outlet->failed()) {
      if (p.peer.id == 0) return Lost("send failed: " + DescribeError(p.link->GetLastError()));
      Drop(it, "closed");
      continue;
    }
    if (events.closed && p.peer.id == 0) {
      if (channel_.kind == ChannelKind::kTcp) return Lost("connection closed by the peer");
      out_.Error(channel_.text + ": receive failed: " + DescribeError(events.close_error));
      return Event::kFailed;
    }
    if (events.closed || (p.maybe_orphan && Clock::now() - p.accepted > std::chrono::seconds(2))) {
      Drop(it, "closed");
      continue;
    }
    ++it;
  }
  if (!closing_.empty()) Reap();
  if (listener_failed) {
    out_.Error(channel_.text + ": accept failed: the listener stopped");
    return Event::kFailed;
  }
  return Event::kNone;
}

void Side::Drop(std::vector<Conn>::iterator it, const std::string& why) {
  Conn& p = *it;
  p.link->Disconnect();
  if (p.outlet) {
    p.outlet->Abandon();
    if (std::uint64_t lost = p.outlet->lost())
      Status(Name(p) + ": " + std::to_string(lost) + " bytes dropped in all; it did not keep up");
  }
  if (p.peer.id > 0) Status(Name(p) + " " + why);
  closing_.push_back(std::move(p));
  peers_.erase(it);
  Reap();
}

void Side::Send(const std::string& bytes) {
  if (endpoint_) {
    endpoint_->Send(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return;
  }
  if (gateway_) {
    gateway_->Take(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return;
  }
  if (file()) return;  // a replay takes nothing
  if (serial()) {
    // Held to the bound by Ready, as a side's only peer is.
    if (port_ != nullptr && device_.outlet) device_.outlet->Push(bytes);
    return;
  }
  const bool refuse = s_.slow_client == SlowClient::kDrop;
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (!it->outlet || connecting_) {
      ++it;
      continue;
    }
    // A side's only peer is held to its bound by Ready. A listener's client with room in its
    // queue never loses data: once no client has room a source that can wait is held back
    // (Ready), so only a client that fell behind the others, or behind a source that cannot
    // wait, is held to its queue.
    const bool bounded = listening() && !it->outlet->Room(s_.queue);
    if (bounded) it->lagging = true;
    const std::size_t limit = bounded ? s_.queue : static_cast<std::size_t>(-1);
    if (!it->outlet->Push(bytes, limit, bounded && refuse)) {
      Status(Name(*it) + " dropped: it did not keep up (" + std::to_string(it->outlet->queued()) +
             " bytes waiting)");
      Drop(it, "closed");
      continue;
    }
    ++it;
  }
}

void Side::Reap(bool wait) {
  // A stopped run is over within about a second, a hanging send or not, however late in the
  // wait the stop comes.
  Clock::time_point until =
      Clock::now() + (wait ? std::chrono::milliseconds(2000) : Clock::duration::zero());
  bool stopped = false;
  std::uint64_t seen = 0;
  for (;;) {
    if (wait && !stopped && hub_.Locked([&] { return hub_.stop; })) {
      stopped = true;
      until = std::min(until, Clock::now() + std::chrono::milliseconds(500));
    }
    for (auto it = closing_.begin(); it != closing_.end();) {
      if (it->outlet && !it->outlet->finished()) {
        ++it;
        continue;
      }
      it->outlet.reset();
      it->link.reset();
      it = closing_.erase(it);
    }
    if (closing_.empty() || Clock::now() >= until) break;
    hub_.Wait(seen, std::min(until, Clock::now() + std::chrono::milliseconds(50)));
  }
  if (!wait) return;
  // A thread still in a send keeps its peer's objects: both stay until the process ends.
  for (Conn& p : closing_) {
    if (p.outlet && p.outlet->Leave()) {
      p.outlet.release();
      p.link.release();
    }
  }
  closing_.clear();
}

bool Side::Ready() {
  if (endpoint_) return endpoint_->Ready();
  if (gateway_) return gateway_->Ready();
  if (file()) return true;
  // A device that is gone takes nothing: its source waits for it, or (when it cannot wait) what
  // it sends is dropped and counted.
  if (serial())
    return !away_ && port_ != nullptr && device_.outlet && device_.outlet->Room(s_.queue);
  if (listening()) {
    // Held back only when no client can take more; with no client the data goes to nobody.
    if (!source_waits_) return true;
    bool any = false;
    for (Conn& p : peers_) {
      if (!p.outlet) continue;
      any = true;
      if (p.lagging && p.outlet->Room(s_.queue / 2 + 1)) p.lagging = false;
      if (!p.lagging && p.outlet->Room(s_.queue)) return true;
    }
    return !any;
  }
  // Until a TCP connection is made (or made again), what would go to it waits at its source.
  if (connecting_ || away_) return false;
  for (Conn& p : peers_)
    if (p.outlet && p.outlet->queued() >= s_.queue) return false;
  return true;
}

void Side::Report(Clock::time_point now, Clock::time_point& wake) {
  if (endpoint_) {
    endpoint_->Report(now, wake);
    return;
  }
  for (Conn& p : peers_) {
    if (!p.outlet) continue;
    std::uint64_t lost = p.outlet->lost();
    if (lost == p.outlet->reported) continue;
    if (now < p.outlet->report_due) {
      wake = std::min(wake, p.outlet->report_due);
      continue;
    }
    p.outlet->reported = lost;
    p.outlet->report_due = now + kReport;
    Status(Name(p) + " cannot keep up: " + std::to_string(lost) + " bytes dropped so far");
  }
}

void Side::Close() {
  if (endpoint_) {
    endpoint_->Close(nullptr);
    return;
  }
  gateway_.reset();
  if (listener_) {
    hub_.Update([&] { listener_->stopping = true; });
    listener_->DisconnectAndWait();
    hub_.Locked([&] {
      for (Conn& p : accepted_) peers_.push_back(std::move(p));
      accepted_.clear();
    });
  }
  for (Conn& p : peers_) p.link->Disconnect();
  while (!peers_.empty()) Drop(peers_.end() - 1, "closed");
  Reap(true);
  listener_.reset();
  if (device_.outlet && !device_.outlet->Settle(std::chrono::milliseconds(500))) {
    // Its thread still waits in a write: the outlet stays until the process ends, and the
    // port until that write returns.
    serial_->owns_port = true;
    if (device_.outlet->Leave()) {
      device_.outlet.release();
      port_ = nullptr;
    } else {
      serial_->owns_port = false;
    }
  }
  device_.outlet.reset();
  serial_.reset();
  ClosePort(&port_);
}

void Side::SayUnsent() {
  if (endpoint_) {
    endpoint_->SayUnsent();
    return;
  }
  if (serial()) {
    const std::string unsent = Unsent(device_.outlet.get(), "the device");
    if (!unsent.empty()) Status("stopped: " + unsent);
  }
  for (Conn& p : peers_) {
    const std::string unsent = Unsent(p.outlet.get(), p.peer.id > 0 ? Name(p) : "the peer");
    if (!unsent.empty()) Status("stopped: " + unsent);
  }
}

}  // namespace

int RunBridge(const BridgeSettings& s) {
  PlatformInit();
  // A sending thread that still hangs at the end may still refer to the hub (its link's hooks
  // do): it then stays until the process ends.
  std::unique_ptr<Hub> owned_hub(new Hub);
  Hub& hub = *owned_hub;
  const Clock::time_point start = Clock::now();
  Output out(s.base.output, start);
  const bool monitor = s.base.output.hex || s.base.output.timestamps;
  Settings base = s.base;
  base.faults = s.faults;
  RunFrame frame(hub, out, base);
  frame.Watch();
  // Opened once A is open (or with the first bytes): a run that cannot open it leaves an
  // earlier recording as it was.
  if (!frame.Prepare(base.conversation_path.empty() ? base.timing_path : base.record_timing_path,
                     false, ""))
    return kExitFailure;
  Recorder& recorder = frame.recorder;
  ConversationWriter& conversation = frame.conversation;
  FaultInjector faults(s.faults, start, "B");

  int result = kExitOk;
  {
    Side a('A', s.base.channel, hub, out, s);
    Side b('B', s.b, hub, out, s);
    a.SetSourceWaits(s.b.kind);
    b.SetSourceWaits(s.base.channel.kind);
    if (!a.Start() || !b.Start()) {
      result = kExitFailure;
    } else {
      std::uint64_t seen = 0;
      auto show = [&](const char* direction, Peer& p, const unsigned char* data,
                      std::size_t length) {
        if (!monitor) return;
        out.SetLabel(p.name + direction);
        out.Data(data, length, p.offset);
        p.offset += length;
      };
      // What a source that cannot wait sends while the other side is gone: dropped, said once
      // when it starts and counted when the other side is back or the run ends.
      struct Lost {
        Output& out;
        std::string what;
        std::uint64_t bytes = 0;
        void Drop(std::size_t length) {
          if (bytes == 0) out.Status(what + " is dropped while it is gone");
          bytes += length;
        }
        void Say() {
          if (bytes > 0) out.Status(std::to_string(bytes) + " bytes dropped in all: " + what);
          bytes = 0;
        }
      };
      Lost a_lost{out, "what " + s.base.channel.text + " sends to " + s.b.text};
      Lost b_lost{out, "what " + s.b.text + " sends to " + s.base.channel.text};
      auto from_a = [&](Peer& p, const unsigned char* data, std::size_t length) {
        show(">B", p, data, length);
        recorder.Write(data, length);
        conversation.Write(kFromDevice, data, length);
        if (!b.open()) {
          a_lost.Drop(length);
          return true;
        }
        if (!s.faults.active()) {
          b.Send(std::string(reinterpret_cast<const char*>(data), length));
        } else {
          faults.Take(data, length);
        }
        // Taken no further than B takes it (nor than the faults hold in a stall), so that A's
        // data waits in the library's bounded queue and not in ours.
        return b.Ready() && !faults.full();
      };
      int writer_said = -1;  // --writers first: the client last said to be the writer
      auto from_b = [&](Peer& p, const unsigned char* data, std::size_t length) {
        const bool refused = s.writers == Writers::kNone ||
                             (s.writers == Writers::kFirst && p.id != 0 && p.id != b.first_id());
        if (refused) {
          show(" refused", p, data, length);
          const int writer = s.writers == Writers::kNone ? 0 : b.first_id();
          if (writer != writer_said) {
            writer_said = writer;
            std::string who = "nobody";
            if (const Peer* first = b.oldest())
              if (first->id == writer) who = "only " + first->name;
            out.Status(s.b.text + ": " + who + " may write to A (--writers " +
                       (s.writers == Writers::kNone ? "none" : "first") +
                       "); what the others send is not forwarded");
          }
          return true;
        }
        if (!a.open()) {
          // Taken only from a source that cannot wait while A is gone: nothing reaches A, so
          // nothing is recorded as sent.
          b_lost.Drop(length);
          return true;
        }
        show(">A", p, data, length);
        conversation.Write(kToDevice, data, length);
        a.Send(std::string(reinterpret_cast<const char*>(data), length));
        return a.Ready();
      };
      // Once A has ended, what the faults still hold (a merge not yet complete, what waits
      // out a stall) goes to B at its time before the run ends; a hang-up fault ends it first.
      bool draining = false;
      Event a_end = Event::kNone;
      bool recording = false;
      for (;;) {
        const Clock::time_point now = Clock::now();
        Clock::time_point wake = now + kIdle;
        if (hub.Locked([&] { return hub.stop; })) {
          a.SayUnsent();
          b.SayUnsent();
          break;
        }
        if (!recording && a.open()) {
          recording = true;
          // A failure is said with the files' other errors at the end.
          if (!frame.Start()) {
            result = kExitFailure;
            break;
          }
        }
        // A side with one peer that cannot take more holds the other side back: what it does not
        // take stays in the library's queue, which holds the sender back in turn.
        Event event = Event::kNone;
        if (a.open()) b_lost.Say();
        if (b.open()) a_lost.Say();
        // A side that is gone holds back a source that can wait; one that cannot wait is read,
        // and what it sends dropped.
        const bool a_may_take = (b.Ready() || (b.away() && !b.source_waits())) && !faults.full();
        if (!draining) event = a.Poll(wake, from_a, a_may_take);
        if (event != Event::kNone && s.faults.active()) {
          faults.Flush();
          draining = true;
          a_end = event;
          if (event == Event::kFailed) result = kExitFailure;
          event = Event::kNone;
        }
        if (event == Event::kNone)
          event = b.Poll(wake, from_b, !draining && (a.Ready() || (a.away() && !a.source_waits())));
        std::string piece;
        Clock::time_point due = wake;
        while (!faults.DisconnectDue(Clock::now()) && faults.Next(Clock::now(), piece, due))
          b.Send(piece);
        wake = std::min(wake, due);
        // B became ready in this round after A was held back (its connection was made in its
        // poll, or the faults let go of what they held): no event may come to say so, so A is
        // looked at again at once.
        if (!draining && !a_may_take && b.Ready() && !faults.full()) wake = Clock::now();
        if (s.faults.active() && faults.DisconnectDue(Clock::now())) {
          // What went through before the hang-up reaches the peers first.
          b.Flush(seen);
          out.Status("faults: disconnecting");
          break;
        }
        if (s.faults.disconnect_time > 0)
          wake = std::min(wake, start + Seconds(s.faults.disconnect_time));
        a.Report(now, wake);
        b.Report(now, wake);
        if (!out.Flush()) break;
        if (draining && event == Event::kNone && faults.idle()) event = a_end;
        if (event == Event::kFailed) result = kExitFailure;
        if (event == Event::kEnded || (draining && event != Event::kNone)) {
          // What the side that ended sent last still reaches the other side.
          if (!b.Flush(seen)) result = kExitFailure;
          a.Flush(seen);
          if (hub.Locked([&] { return hub.stop; })) {  // stopped while the flush waited
            a.SayUnsent();
            b.SayUnsent();
          }
        }
        if (event != Event::kNone) break;
        hub.Wait(seen, wake);
      }
      a_lost.Say();
      b_lost.Say();
    }
    if (!b.FinishGateway()) result = kExitFailure;
  }
  out.Flush();
  result = frame.Finish(result);
  if (Outlet::AnyLeft()) owned_hub.release();
  return result;
}

}  // namespace ovcat
