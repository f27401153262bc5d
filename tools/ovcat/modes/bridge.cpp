#include "bridge.h"

#include <ovcomm/SerialControl.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "constants.h"
#include "conversation.h"
#include "endpoint.h"
#include "hub.h"
#include "outlet.h"
#include "output.h"
#include "platform.h"
#include "run_frame.h"

namespace ovcat {
namespace {

// What a source that cannot wait sends while the other side is gone: dropped, said once when it
// starts and counted when the other side is back or the run ends.
class Loss {
 public:
  Loss(Output& out, std::string what) : out_(out), what_(std::move(what)) {}
  void Drop(std::size_t length) {
    if (bytes_ == 0) out_.Status(what_ + " is dropped while it is gone");
    bytes_ += length;
  }
  void Say() {
    if (bytes_ > 0) out_.Status(std::to_string(bytes_) + " bytes dropped in all: " + what_);
    bytes_ = 0;
  }

 private:
  Output& out_;
  std::string what_;
  std::uint64_t bytes_ = 0;
};

}  // namespace

std::string DescribeLine(const LineControl& c, const LineState& s, bool known) {
  std::string text;
  auto add = [&text, known](const std::string& what, const std::string& asked,
                            const std::string& in_force) {
    text += (text.empty() ? "" : ", ") + what + " " + asked;
    if (known && asked != in_force) text += " (in force " + in_force + ")";
  };
  auto on = [](int v) { return std::string(v == 0 ? "off" : "on"); };
  const char* const parity[] = {"N", "O", "E", "M", "S"};
  const char* const stop[] = {"1", "1.5", "2"};
  const char* const flow[] = {"none", "rtscts", "xonxoff"};
  auto pick = [](const char* const* names, int count, int v) {
    return std::string(v >= 0 && v < count ? names[v] : "?");
  };
  if (c.baud > 0) add("rate", std::to_string(c.baud), std::to_string(s.baud));
  if (c.data_bits >= 0) add("data bits", std::to_string(c.data_bits), std::to_string(s.data_bits));
  if (c.parity >= 0) add("parity", pick(parity, 5, c.parity), pick(parity, 5, s.parity));
  if (c.stop_bits >= 0) add("stop bits", pick(stop, 3, c.stop_bits), pick(stop, 3, s.stop_bits));
  if (c.flow >= 0) add("flow", pick(flow, 3, c.flow), pick(flow, 3, s.flow));
  if (c.dtr >= 0) add("dtr", on(c.dtr), on(s.dtr));
  if (c.rts >= 0) add("rts", on(c.rts), on(s.rts));
  if (c.brk >= 0) add("break", on(c.brk), on(s.brk));
  if (c.purge != 0) {
    const bool rx = (c.purge & OVCOMM_PURGE_RX) != 0, tx = (c.purge & OVCOMM_PURGE_TX) != 0;
    text += std::string(text.empty() ? "" : ", ") + "purge " +
            (rx && tx ? "both"
             : rx     ? "received"
                      : "unsent");
  }
  return text;
}

namespace {

using Forward = std::function<bool(Peer&, const unsigned char*, std::size_t)>;
// A peer's line request, applied to the other side.
using LineForward = std::function<bool(Peer&, const LineControl&, LineState&)>;

// Hands an endpoint's chunks to the bridge one at a time, for as long as the other side takes
// them: what is not taken waits where the channel keeps it, which holds its sender back.
class Relay : public Sink {
 public:
  Relay(const Forward& forward, bool take, const LineForward& line, Endpoint& other)
      : forward_(forward), more_(take), line_(line), other_(other) {}
  bool Wants() override { return more_; }
  std::size_t Batch() override { return 1; }
  void Take(Peer& peer, const OutputPiece* pieces, std::size_t count) override {
    for (std::size_t i = 0; i < count; ++i)
      more_ = forward_(peer, pieces[i].data, pieces[i].length);
  }
  bool Control(Peer& peer, const LineControl& change, LineState& state) override {
    return line_(peer, change, state);
  }
  bool ModemStatus(Peer& peer, unsigned& bits) override {
    (void)peer;
    return other_.ModemStatus(bits);
  }

 private:
  const Forward& forward_;
  bool more_;
  const LineForward& line_;
  Endpoint& other_;
};

// What is bridged, round by round, on the main thread.
class Bridge {
 public:
  Bridge(const BridgeSettings& s, const Settings& base, Hub& hub, Output& out, RunFrame& frame,
         Clock::time_point start)
      : s_(s),
        base_(base),
        hub_(hub),
        out_(out),
        frame_(frame),
        start_(start),
        faults_(base.faults, start, "B"),
        a_lost_(out, "what " + base.channel.text + " sends to " + s.b.text),
        b_lost_(out, "what " + s.b.text + " sends to " + base.channel.text) {}

  // Opens both sides, bridges them until one ends or the run is stopped, and closes them.
  int Run();

 private:
  std::unique_ptr<Endpoint> Make(const Channel& channel, char side, bool source_waits);
  bool Stopped() {
    return hub_.Locked([this] { return hub_.stop; });
  }
  // --hex or --timestamps: both directions on standard output, labelled.
  void Show(const char* direction, Peer& peer, const unsigned char* data, std::size_t length);
  bool FromA(Peer& peer, const unsigned char* data, std::size_t length);
  bool FromB(Peer& peer, const unsigned char* data, std::size_t length);
  // peer's line request applied to other (not when refused: what is in force is read), shown
  // and written to the conversation as an event.
  bool Line(Peer& peer, Endpoint& other, const LineControl& change, LineState& state, bool refused);
  // --writers: whether peer's data is kept from A (said when the writer changes).
  bool Refused(const Peer& peer);
  // One round: both sides polled, the faults' pieces sent, losses said. False ends the relay.
  bool Round(int& result);
  Event Poll(Clock::time_point& wake, bool& a_may_take, int& result);
  // What the side that ended sent last still reaches the other side.
  void FlushAtEnd(int& result);
  void SayUnsent() {
    a_->SayUnsent();
    b_->SayUnsent();
  }

  const BridgeSettings& s_;
  const Settings& base_;
  Hub& hub_;
  Output& out_;
  RunFrame& frame_;
  Clock::time_point start_;
  FaultInjector faults_;  // applied to what A sends towards B
  Loss a_lost_, b_lost_;
  std::unique_ptr<Endpoint> a_, b_;
  bool a_source_waits_ = false, b_source_waits_ = false;  // whether each side's source can wait
  Forward from_a_ = [this](Peer& p, const unsigned char* d, std::size_t n) {
    return FromA(p, d, n);
  };
  Forward from_b_ = [this](Peer& p, const unsigned char* d, std::size_t n) {
    return FromB(p, d, n);
  };
  // A line request from B's client goes to A as --writers lets it: the others are answered
  // with what is in force. One from A goes to B.
  LineForward line_from_a_ = [this](Peer& peer, const LineControl& change, LineState& state) {
    return Line(peer, *b_, change, state, false);
  };
  LineForward line_from_b_ = [this](Peer& peer, const LineControl& change, LineState& state) {
    return Line(peer, *a_, change, state, Refused(peer));
  };
  int writer_said_ = -1;  // --writers first: the client last said to be the writer
  // Once A has ended, what the faults still hold (a merge not yet complete, what waits out a
  // stall) goes to B at its time before the run ends; a hang-up fault ends it first.
  bool draining_ = false;
  Event a_end_ = Event::kNone;
  Event a_how_ = Event::kNone, b_how_ = Event::kNone;  // each side's last poll, for the observer
  bool recording_ = false;
  std::uint64_t seen_ = 0;
};

std::unique_ptr<Endpoint> Bridge::Make(const Channel& channel, char side, bool source_waits) {
  EndpointContext context{hub_, out_, base_};
  context.side = side;
  context.source_waits = source_waits;
  context.queue = s_.queue;
  context.drop_slow_peer = s_.slow_client == SlowClient::kDrop;
  context.write_timeout_ends = false;
  if (channel.kind == ChannelKind::kMqtt) context.mqtt = &s_.mqtt;
  return OpenEndpoint(channel, context);
}

void Bridge::Show(const char* direction, Peer& peer, const unsigned char* data,
                  std::size_t length) {
  if (!base_.output.hex && !base_.output.timestamps) return;
  out_.SetLabel(peer.name + direction);
  out_.Data(data, length, peer.offset);
  peer.offset += length;
}

bool Bridge::FromA(Peer& peer, const unsigned char* data, std::size_t length) {
  Show(">B", peer, data, length);
  frame_.recorder.Write(data, length);
  frame_.conversation.Write(kFromDevice, data, length);
  if (!b_->open()) {
    a_lost_.Drop(length);
    frame_.observer().Dropped('B', length);
    return true;
  }
  // With faults B is sent what they let through (in Round), and observed there.
  if (base_.faults.active()) {
    faults_.Take(data, length);
  } else {
    frame_.observer().Sent('B', nullptr, data, length);
    b_->Send(data, length);
  }
  // Taken no further than B takes it (nor than the faults hold in a stall), so that A's data
  // waits in the library's bounded queue and not in ours.
  return b_->Ready() && !faults_.full();
}

bool Bridge::Line(Peer& peer, Endpoint& other, const LineControl& change, LineState& state,
                  bool refused) {
  const bool done = other.Control(refused ? LineControl() : change, state);
  const std::string text = DescribeLine(change, state, done);
  if (text.empty()) return done;
  const std::string event = "line: " + text +
                            (refused ? " (not a writer: not applied)"
                             : done  ? ""
                                     : " (no line on the other side: not applied)");
  out_.SetLabel(peer.name);
  out_.Event(event);
  frame_.conversation.Info("LINE", (peer.name.empty() ? "" : peer.name + " ") + event);
  return done;
}

bool Bridge::Refused(const Peer& peer) {
  const Peer* first = b_->oldest();
  const int first_id = first == nullptr ? -1 : first->id;
  const bool refused = s_.writers == Writers::kNone ||
                       (s_.writers == Writers::kFirst && peer.id != 0 && peer.id != first_id);
  const int writer = s_.writers == Writers::kNone ? 0 : first_id;
  if (refused && writer != writer_said_) {
    writer_said_ = writer;
    const std::string who =
        first != nullptr && first->id == writer ? "only " + first->name : std::string("nobody");
    out_.Status(s_.b.text + ": " + who + " may write to A (--writers " +
                (s_.writers == Writers::kNone ? "none" : "first") +
                "); what the others send is not forwarded");
  }
  return refused;
}

bool Bridge::FromB(Peer& peer, const unsigned char* data, std::size_t length) {
  if (Refused(peer)) {
    Show(" refused", peer, data, length);
    return true;
  }
  if (!a_->open()) {
    // Taken only from a source that cannot wait while A is gone: nothing reaches A, so nothing
    // is recorded as sent.
    b_lost_.Drop(length);
    frame_.observer().Dropped('A', length);
    return true;
  }
  Show(">A", peer, data, length);
  frame_.conversation.Write(kToDevice, data, length);
  frame_.observer().Sent('A', nullptr, data, length);
  a_->Send(data, length);
  return a_->Ready();
}

Event Bridge::Poll(Clock::time_point& wake, bool& a_may_take, int& result) {
  // A side that is gone holds back a source that can wait; one that cannot wait is read, and
  // what it sends dropped.
  a_may_take = (b_->Ready() || (b_->away() && !b_source_waits_)) && !faults_.full();
  Event event = Event::kNone;
  if (!draining_) {
    Relay relay(from_a_, a_may_take, line_from_a_, *b_);
    event = a_how_ = a_->Poll(wake, frame_.observer().Watch('A', relay));
    // Held back in this poll (by B or by the faults): looked at again once they take more.
    a_may_take = a_may_take && relay.Wants();
  }
  if (event != Event::kNone && base_.faults.active()) {
    faults_.Flush();
    draining_ = true;
    a_end_ = event;
    if (event == Event::kFailed) result = kExitFailure;
    event = Event::kNone;
  }
  if (event == Event::kNone) {
    Relay relay(from_b_, !draining_ && (a_->Ready() || (a_->away() && !a_source_waits_)),
                line_from_b_, *a_);
    event = b_how_ = b_->Poll(wake, frame_.observer().Watch('B', relay));
  }
  if (base_.faults.active())
    frame_.observer().FaultDrops('B', faults_.dropped(), faults_.dropped_bytes());
  return event;
}

void Bridge::FlushAtEnd(int& result) {
  if (!b_->Flush(seen_, Clock::now() + std::chrono::seconds(2))) result = kExitFailure;
  a_->Flush(seen_, Clock::now() + std::chrono::seconds(2));
  if (Stopped()) SayUnsent();  // stopped while the flush waited
}

bool Bridge::Round(int& result) {
  const Clock::time_point now = Clock::now();
  Clock::time_point wake = now + kIdle;
  if (Stopped()) {
    SayUnsent();
    return false;
  }
  if (!recording_ && a_->open()) {
    recording_ = true;
    // A failure is said with the files' other errors at the end.
    if (!frame_.Start()) {
      result = kExitFailure;
      return false;
    }
  }
  if (a_->open()) b_lost_.Say();
  if (b_->open()) a_lost_.Say();
  bool a_may_take = false;
  Event event = Poll(wake, a_may_take, result);
  std::string piece;
  Clock::time_point due = wake;
  while (!faults_.DisconnectDue(Clock::now()) && faults_.Next(Clock::now(), piece, due)) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(piece.data());
    frame_.observer().Sent('B', nullptr, bytes, piece.size());
    b_->Send(bytes, piece.size());
  }
  wake = std::min(wake, due);
  // B became ready in this round after A was held back (its connection was made in its poll,
  // or the faults let go of what they held, to B with room for it): no event may come to say
  // so, so A is looked at again at once.
  if (!draining_ && !a_may_take && b_->Ready() && !faults_.full()) wake = Clock::now();
  if (base_.faults.active() && faults_.DisconnectDue(Clock::now())) {
    // What went through before the hang-up reaches the peers first.
    b_->Flush(seen_, Clock::now() + std::chrono::seconds(2));
    out_.Status("faults: disconnecting");
    return false;
  }
  if (base_.faults.disconnect_time > 0)
    wake = std::min(wake, start_ + Seconds(base_.faults.disconnect_time));
  a_->Report(now, wake);
  b_->Report(now, wake);
  frame_.observer().Round('A', *a_);
  frame_.observer().Round('B', *b_);
  if (!out_.Flush()) return false;
  if (draining_ && event == Event::kNone && faults_.idle()) event = a_end_;
  if (event == Event::kFailed) result = kExitFailure;
  if (event == Event::kEnded || (draining_ && event != Event::kNone)) FlushAtEnd(result);
  if (event != Event::kNone) return false;
  hub_.Wait(seen_, wake);
  return true;
}

int Bridge::Run() {
  // Each side's context says whether its source, the other side, can wait: asked of an
  // endpoint of the other kind before either opens (making one opens nothing).
  a_source_waits_ = Make(s_.b, 'B', false)->can_wait();
  b_source_waits_ = Make(base_.channel, 'A', false)->can_wait();
  a_ = Make(base_.channel, 'A', a_source_waits_);
  b_ = Make(s_.b, 'B', b_source_waits_);
  frame_.observer().Opened('A', base_.channel.text);
  frame_.observer().Opened('B', s_.b.text);
  int result = kExitOk;
  if (a_->Open() && b_->Open()) {
    while (Round(result)) {
    }
    a_lost_.Say();
    b_lost_.Say();
  } else {
    result = kExitFailure;
  }
  // B first: a broker left with messages it never acknowledged fails the run.
  if (!b_->Close(nullptr)) result = kExitFailure;
  a_->Close(nullptr);
  frame_.observer().Closed('A', *a_, a_how_);
  frame_.observer().Closed('B', *b_, b_how_);
  b_.reset();
  a_.reset();
  return result;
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
  RunFrame frame(hub, out, s.base);
  frame.Watch();
  // Opened once A is open (or with the first bytes): a run that cannot open it leaves an
  // earlier recording as it was.
  if (!frame.Prepare(
          s.base.conversation_path.empty() ? s.base.timing_path : s.base.record_timing_path, false,
          ""))
    return kExitFailure;
  int result = Bridge(s, s.base, hub, out, frame, start).Run();
  out.Flush();
  result = frame.Finish(result);
  if (Outlet::AnyLeft()) owned_hub.release();
  return result;
}

}  // namespace ovcat
