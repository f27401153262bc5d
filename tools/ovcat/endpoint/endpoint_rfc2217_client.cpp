// rfc2217:HOST:PORT[:BAUD[:FRAME[:FLOW]]]: a remote serial port, a client of a server that
// speaks Telnet's com-port control. The connection is tcp:'s (its sending thread, --reconnect);
// what comes over it is read as Telnet and what goes is encoded. Once connected the options are
// negotiated, then the line is set, one request per setting, all sent at once and each
// answered by the server with what it put in force. The channel is open once every answer came:
// an answer is waited for by the events of the connection, for kAnswerWait each. A server that
// does not answer a setting of the line's control (DTR, RTS, break, flow, a purge: servers on
// a device without those lines say nothing) is warned of and the run goes on; one that does not
// answer the rate or the framing ends it, as a device that cannot be set does. A change asked of
// the channel later (a terminal's command, a pseudo-terminal's settings, a client of a server on
// the other side of a bridge) is sent the same way, and its answers waited for before it
// returns.
#include <ovcomm/SerialControl.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "constants.h"
#include "endpoint_kinds.h"
#include "serial_open.h"
#include "telnet.h"

namespace ovcat {
namespace {

namespace tn = telnet;

// How long each request (the com-port option, a setting) waits for the server's answer.
constexpr std::chrono::seconds kAnswerWait(3);

std::string Within() { return "within " + std::to_string(kAnswerWait.count()) + " s"; }

// A request sent and not answered yet.
struct Request {
  tn::ComAsk ask;
  Clock::time_point deadline;
  std::uint64_t id = 0;
  bool at_open = false;  // part of the line's setting when the connection was made
};

class Rfc2217ClientEndpoint : public EndpointBase {
 public:
  Rfc2217ClientEndpoint(const Channel& channel, const EndpointContext& context)
      : EndpointBase(channel, context) {
    // The connection is tcp:'s, to the same host and port. The bytes it receives are Telnet:
    // what is recorded is the data they carry, read out of them here.
    Channel tcp = channel;
    tcp.kind = ChannelKind::kTcp;
    EndpointContext inner = context;
    inner.recorder = nullptr;
    inner_ = MakeClientEndpoint(tcp, inner);
    const Settings& s = context.settings;
    wanted_.baud = channel.baud;
    wanted_.data_bits = channel.serial.dataBits;
    wanted_.parity = channel.serial.parity;
    wanted_.stop_bits = channel.serial.stopBits;
    wanted_.flow = channel.flow;
    wanted_.dtr = s.dtr;
    wanted_.rts = s.rts;
  }
  ~Rfc2217ClientEndpoint() override { Close(nullptr); }

  bool Open() override { return inner_->Open(); }
  Event Poll(Clock::time_point& wake, Sink& sink) override;
  bool Send(const unsigned char* data, std::size_t length) override;
  // The server may ask for a pause (FLOWCONTROL-SUSPEND): the source is held back until it
  // resumes.
  bool Ready() override { return open() && !suspended_ && inner_->Ready(); }
  bool Idle() override { return inner_->Idle(); }
  void Report(Clock::time_point now, Clock::time_point& wake) override {
    inner_->Report(now, wake);
  }
  void Backlog(const Peer* peer, std::uint64_t& lost, std::uint64_t& queued) override {
    inner_->Backlog(peer, lost, queued);
  }
  bool Flush(std::uint64_t& seen, Clock::time_point deadline) override {
    return inner_->Flush(seen, deadline);
  }
  void SayUnsent() override { inner_->SayUnsent(); }
  bool Close(Sink* last) override;
  bool Control(const LineControl& change, LineState& state) override;
  // The lines as the server last notified them (NOTIFY-MODEMSTATE), without their deltas.
  bool ModemStatus(unsigned& bits) override {
    if (!open() || !modem_known_) return false;
    bits = modem_;
    return true;
  }

  bool open() const override { return phase_ == Phase::kReady && inner_->open(); }
  bool away() const override { return inner_->away(); }
  bool can_wait() const override { return true; }
  bool lingers() const override { return true; }
  const Peer* oldest() const override { return inner_->oldest(); }

 private:
  enum class Phase {
    kDown,         // no connection
    kNegotiating,  // connected: the com-port option asked for
    kSetting,      // the com-port option agreed: the line's settings sent
    kReady,        // every setting answered (or, for a control line, warned of)
    kFailed,       // said why; the next Poll ends the run
  };

  // Reads what the connection hands in as Telnet: the data goes to the sink (or, while a line
  // change waits for its answers, is held for the next Poll), the rest is answered here.
  class Decoder : public Sink {
   public:
    Decoder(Rfc2217ClientEndpoint& e, Sink* sink) : e_(e), sink_(sink) {}
    bool Wants() override {
      if (sink_ != nullptr && e_.held_.empty() && sink_->Wants()) return true;
      // Until the line is set, and while a change waits, what comes is read for its answers
      // whether or not the sink takes data now: its data waits here.
      return (sink_ == nullptr || e_.phase_ != Phase::kReady) && e_.held_bytes_ < kTcpReceiveLimit;
    }
    std::size_t Batch() override { return sink_ != nullptr ? sink_->Batch() : 64; }
    void Take(Peer& peer, const OutputPiece* pieces, std::size_t count) override;

   private:
    Rfc2217ClientEndpoint& e_;
    Sink* sink_;
    std::vector<tn::Item> items_;
  };

  // A connection was made: the options are asked for.
  void Start(Clock::time_point now);
  // The connection is gone: what belonged to it is let go of.
  void Down();
  void Raw(const std::string& bytes) {
    // Nothing more goes out once the connection is being closed.
    if (!bytes.empty() && !closed_)
      inner_->Send(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
  void Option(unsigned char verb, unsigned char option, Clock::time_point now);
  void Answer(const std::string& payload);
  // Sends the requests that make change, each to be answered by deadline.
  void Ask(const LineControl& change, bool at_open, Clock::time_point now);
  // The requests whose time is up: a control line's is warned of, its value taken as asked;
  // another one ends the run when it was part of the opening.
  void Expire(Clock::time_point now);
  // The opening's next step once its requests were answered: the break of --break, its end,
  // then the channel is open.
  void Advance(Clock::time_point now);
  void Fail(const std::string& why) {
    Error(why);
    phase_ = Phase::kFailed;
  }
  // A setting not as asked: said, or kept for the change that waits for it.
  void Warn(const std::string& text) {
    if (changing_)
      refused_ += (refused_.empty() ? "" : "; ") + text;
    else
      Status(text);
  }
  bool Waiting(std::uint64_t from) const {
    for (const Request& p : pending_)
      if (p.id >= from) return true;
    return false;
  }
  Clock::time_point NextDeadline() const;
  // What came while a line change waited, handed on as far as sink takes it. False when some
  // is left.
  bool HandHeld(Sink& sink);
  void Deliver(Sink* sink, Peer& peer, const std::string& data);

  std::unique_ptr<Endpoint> inner_;
  Phase phase_ = Phase::kDown;
  tn::Parser parser_;
  tn::ClientNegotiation negotiation_;
  Clock::time_point negotiate_by_{};
  std::deque<Request> pending_;
  std::uint64_t next_id_ = 0;
  LineControl wanted_;  // the line each connection is set to: the channel's, and changes since
  LineState line_;      // as the server answered
  bool again_ = false;  // the next opening is a return (--reconnect)
  // --break, once the line is set: 1 to start, 2 its start asked, 3 it lasts until break_end_, 4
  // its end asked.
  int break_step_ = 0;
  Clock::time_point break_end_{};
  bool modem_known_ = false;
  unsigned modem_ = 0;
  bool suspended_ = false;
  bool changing_ = false;  // Control waits for its answers
  std::string refused_;    // what the change that waits was not given
  Peer* peer_ = nullptr;   // the connection's peer, as the client endpoint hands it
  std::deque<std::string> held_;
  std::size_t held_bytes_ = 0;
  Event deferred_ = Event::kNone;  // what the connection said while a change waited
  bool closed_ = false;
};

void Rfc2217ClientEndpoint::Decoder::Take(Peer& peer, const OutputPiece* pieces,
                                          std::size_t count) {
  e_.peer_ = &peer;
  const Clock::time_point now = Clock::now();
  // Data comes only over a connection that is made: the first of a new one starts it.
  if (e_.phase_ == Phase::kDown) e_.Start(now);
  for (std::size_t i = 0; i < count; ++i) {
    items_.clear();
    e_.parser_.Feed(pieces[i].data, pieces[i].length, items_);
    for (const tn::Item& item : items_) {
      switch (item.kind) {
        case tn::Item::kData:
          e_.Deliver(sink_, peer, item.bytes);
          break;
        case tn::Item::kOption:
          e_.Option(item.code, item.option, now);
          break;
        case tn::Item::kSubnegotiation:
          if (item.option == tn::kComPort) e_.Answer(item.bytes);
          break;
        case tn::Item::kCommand:  // NOP, AYT, BRK...: nothing to do
          break;
      }
    }
  }
}

void Rfc2217ClientEndpoint::Deliver(Sink* sink, Peer& peer, const std::string& data) {
  if (data.empty()) return;
  if (c_.recorder != nullptr)
    c_.recorder->Write(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // What the last sink of a close is handed, it takes whole.
  if (sink == nullptr || !held_.empty() || (!closed_ && !sink->Wants())) {
    held_bytes_ += data.size();
    held_.push_back(data);
    return;
  }
  const OutputPiece piece{reinterpret_cast<const unsigned char*>(data.data()), data.size()};
  sink->Take(peer, &piece, 1);
}

bool Rfc2217ClientEndpoint::HandHeld(Sink& sink) {
  while (!held_.empty() && peer_ != nullptr && sink.Wants()) {
    const std::string data = std::move(held_.front());
    held_.pop_front();
    held_bytes_ -= data.size();
    const OutputPiece piece{reinterpret_cast<const unsigned char*>(data.data()), data.size()};
    sink.Take(*peer_, &piece, 1);
  }
  return held_.empty();
}

void Rfc2217ClientEndpoint::Start(Clock::time_point now) {
  phase_ = Phase::kNegotiating;
  parser_ = tn::Parser();
  negotiation_ = tn::ClientNegotiation();
  negotiate_by_ = now + kAnswerWait;
  Raw(negotiation_.Start());
}

void Rfc2217ClientEndpoint::Down() {
  if (phase_ == Phase::kReady) again_ = true;
  phase_ = Phase::kDown;
  pending_.clear();
  break_step_ = 0;
  modem_known_ = false;
  suspended_ = false;
}

void Rfc2217ClientEndpoint::Option(unsigned char verb, unsigned char option,
                                   Clock::time_point now) {
  Raw(negotiation_.Receive(verb, option));
  if (phase_ != Phase::kNegotiating) return;
  if (negotiation_.Ours(tn::kComPort)) {
    phase_ = Phase::kSetting;
    line_ = LineState();
    line_.baud = wanted_.baud;
    line_.data_bits = wanted_.data_bits;
    line_.parity = wanted_.parity;
    line_.stop_bits = wanted_.stop_bits;
    line_.flow = std::max(wanted_.flow, 0);
    Ask(wanted_, true, now);
    break_step_ = c_.settings.break_ms > 0 ? 1 : 0;
  } else if (negotiation_.Refused(tn::kComPort)) {
    Fail("the server refused com-port control (it answered WILL COM-PORT with DONT)");
  }
}

void Rfc2217ClientEndpoint::Ask(const LineControl& change, bool at_open, Clock::time_point now) {
  for (tn::ComAsk& ask : tn::LineRequests(change)) {
    Raw(tn::EncodeSubnegotiation(tn::kComPort, ask.payload));
    Request p;
    p.ask = std::move(ask);
    p.deadline = now + kAnswerWait;
    p.id = next_id_++;
    p.at_open = at_open;
    pending_.push_back(std::move(p));
  }
}

void Rfc2217ClientEndpoint::Answer(const std::string& payload) {
  tn::ComRequest answer;
  if (!tn::ReadComAnswer(payload, answer)) return;
  switch (answer.kind) {
    case tn::ComRequest::kModemPoll:
      modem_known_ = true;
      modem_ = answer.value & 0xf0u;
      return;
    case tn::ComRequest::kSuspend:
      suspended_ = true;
      return;
    case tn::ComRequest::kResume:
      suspended_ = false;
      c_.hub.Notify();  // what was held back may go on
      return;
    case tn::ComRequest::kLine:
      break;
    default:
      return;
  }
  // The value in force, answered or (with no request of ours) told.
  Apply(answer.change, line_);
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const Request& p) { return tn::Answers(answer, p.ask.payload); });
  if (it == pending_.end()) return;
  std::string answered = std::string(1, static_cast<char>(answer.command)) +
                         std::string(payload.begin() + 1, payload.end());
  if (answered != it->ask.payload)
    Warn(it->ask.setting + ": the server answered " + it->ask.name + " with " +
         tn::ComValueName(answered));
  pending_.erase(it);
}

void Rfc2217ClientEndpoint::Expire(Clock::time_point now) {
  while (!pending_.empty()) {
    auto it = std::min_element(
        pending_.begin(), pending_.end(),
        [](const Request& a, const Request& b) { return a.deadline < b.deadline; });
    if (it->deadline > now) return;
    const Request p = *it;
    pending_.erase(it);
    const std::string unanswered = "the server did not answer " + p.ask.name + " " + Within();
    const tn::ComRequest request = tn::ReadComRequest(p.ask.payload);
    if (request.command == tn::kSetControl || request.command == tn::kPurgeData) {
      // Taken as asked: a server on a device without the line says nothing.
      const LineControl& c = request.change;
      if (c.flow >= 0) line_.flow = c.flow;
      if (c.dtr >= 0) line_.dtr = c.dtr;
      if (c.rts >= 0) line_.rts = c.rts;
      if (c.brk >= 0) line_.brk = c.brk;
      Warn(p.ask.setting + ": " + unanswered + (changing_ ? "" : "; going on without it"));
    } else if (p.at_open && phase_ == Phase::kSetting) {
      Fail(unanswered);
      return;
    } else {
      Warn(p.ask.setting + ": " + unanswered);
    }
  }
}

void Rfc2217ClientEndpoint::Advance(Clock::time_point now) {
  if (phase_ == Phase::kNegotiating && now >= negotiate_by_) {
    Fail("the server did not agree to com-port control (WILL COM-PORT) " + Within());
    return;
  }
  if (phase_ != Phase::kSetting) return;
  for (const Request& p : pending_)
    if (p.at_open) return;
  // The break starts once the rest of the line is set, and lasts its length from the answer.
  LineControl brk;
  switch (break_step_) {
    case 1:
      break_step_ = 2;
      brk.brk = 1;
      Ask(brk, true, now);
      return;
    case 2:
      break_step_ = 3;
      break_end_ = now + std::chrono::milliseconds(c_.settings.break_ms);
      [[fallthrough]];
    case 3:
      if (now < break_end_) return;
      break_step_ = 4;
      brk.brk = 0;
      Ask(brk, true, now);
      return;
    default:
      break;
  }
  break_step_ = 0;
  phase_ = Phase::kReady;
  Channel in_force = channel_;
  in_force.baud = line_.baud;
  in_force.serial.dataBits = static_cast<std::uint8_t>(line_.data_bits);
  in_force.serial.parity = static_cast<std::uint8_t>(line_.parity);
  in_force.serial.stopBits = static_cast<std::uint8_t>(line_.stop_bits);
  in_force.flow = wanted_.flow >= 0 ? line_.flow : -1;
  Status((again_ ? "open again at " : "open at ") + LineSettings(in_force));
}

Clock::time_point Rfc2217ClientEndpoint::NextDeadline() const {
  Clock::time_point next = Clock::time_point::max();
  for (const Request& p : pending_) next = std::min(next, p.deadline);
  if (phase_ == Phase::kNegotiating) next = std::min(next, negotiate_by_);
  if (phase_ == Phase::kSetting && break_step_ == 3) next = std::min(next, break_end_);
  return next;
}

Event Rfc2217ClientEndpoint::Poll(Clock::time_point& wake, Sink& sink) {
  if (closed_) return Event::kNone;
  if (phase_ == Phase::kFailed) return Event::kFailed;
  // What came while a change waited (or before the line was set) goes first, and with it the
  // end it may have seen.
  if (!HandHeld(sink) && phase_ == Phase::kReady) {
    wake = std::min(wake, NextDeadline());
    return Event::kNone;
  }
  Event event = deferred_;
  deferred_ = Event::kNone;
  const bool was_ready = phase_ == Phase::kReady;
  if (event == Event::kNone) {
    Decoder decoder(*this, &sink);
    event = inner_->Poll(wake, decoder);
  }
  const Clock::time_point now = Clock::now();
  if (!inner_->open())
    Down();
  else if (phase_ == Phase::kDown && event == Event::kNone)
    Start(now);
  Expire(now);
  Advance(now);
  if (phase_ == Phase::kFailed) return Event::kFailed;
  if (event == Event::kEnded && !was_ready && phase_ != Phase::kReady) {
    Error("the server hung up before the line was set");
    return Event::kFailed;
  }
  wake = std::min(wake, NextDeadline());
  return event;
}

bool Rfc2217ClientEndpoint::Send(const unsigned char* data, std::size_t length) {
  // Until the line is set nothing is sent; the mode holds its source back.
  if (!open() || length == 0) return true;
  std::string encoded;
  tn::EncodeData(data, length, encoded);
  return inner_->Send(reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size());
}

bool Rfc2217ClientEndpoint::Control(const LineControl& change, LineState& state) {
  if (!open() || changing_) return false;
  // What is kept for the next connection: the line's settings, not a break or a purge.
  if (change.baud > 0) wanted_.baud = change.baud;
  if (change.data_bits >= 0) wanted_.data_bits = change.data_bits;
  if (change.parity >= 0) wanted_.parity = change.parity;
  if (change.stop_bits >= 0) wanted_.stop_bits = change.stop_bits;
  if (change.flow >= 0) wanted_.flow = change.flow;
  if (change.dtr >= 0) wanted_.dtr = change.dtr;
  if (change.rts >= 0) wanted_.rts = change.rts;
  changing_ = true;
  refused_.clear();
  const std::uint64_t first = next_id_;
  Ask(change, false, Clock::now());
  // The answers are read as the connection's events bring them; the data that comes with them
  // waits for the next Poll.
  std::uint64_t seen = 0;
  while (Waiting(first) && !Stopped()) {
    Clock::time_point wake = NextDeadline();
    Decoder decoder(*this, nullptr);
    const Event event = inner_->Poll(wake, decoder);
    if (event != Event::kNone || !inner_->open()) {
      deferred_ = event;
      break;
    }
    Expire(Clock::now());
    if (!Waiting(first)) break;
    c_.hub.Wait(seen, std::min(wake, NextDeadline()));
  }
  if (Waiting(first)) {
    refused_ += std::string(refused_.empty() ? "" : "; ") + "the connection to the server " +
                (Stopped() ? "was stopped" : "is gone") + " before it answered";
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                  [first](const Request& p) { return p.id >= first; }),
                   pending_.end());
  }
  changing_ = false;
  state = line_;
  state.refused = refused_;
  return true;
}

bool Rfc2217ClientEndpoint::Close(Sink* last) {
  if (closed_) return true;
  closed_ = true;
  if (last == nullptr) return inner_->Close(nullptr);
  while (!held_.empty() && peer_ != nullptr) {
    const OutputPiece piece{reinterpret_cast<const unsigned char*>(held_.front().data()),
                            held_.front().size()};
    last->Take(*peer_, &piece, 1);
    held_.pop_front();
  }
  Decoder decoder(*this, last);
  return inner_->Close(&decoder);
}

}  // namespace

std::unique_ptr<Endpoint> MakeRfc2217ClientEndpoint(const Channel& channel,
                                                    const EndpointContext& context) {
  return std::unique_ptr<Endpoint>(new Rfc2217ClientEndpoint(channel, context));
}

}  // namespace ovcat
