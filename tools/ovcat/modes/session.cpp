#include "session.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bridge.h"
#include "constants.h"
#include "endpoint.h"
#include "hub.h"
#include "input.h"
#include "lines.h"
#include "outlet.h"
#include "output.h"
#include "platform.h"
#include "run_frame.h"
#include "serve.h"

namespace ovcat {

// A run over one channel, whatever its kind: what the channel receives to standard output (and
// the recording), standard input or a served recording to the channel.
class Session {
 public:
  explicit Session(const Settings& settings)
      : s_(settings), out_(settings.output, Clock::now()), frame_(hub_, out_, s_) {}

  int Run();
  // The standard input thread could not be joined: the session must outlive it.
  bool abandoned_input() const { return input_.abandoned(); }

 private:
  class Forward;
  struct PeerState {
    explicit PeerState(LineMode mode) : lines(mode) {}
    LineSplitter lines;
    Serving serving;      // ServeTo::kEachPeer: what this peer is served
    bool served = false;  // and that is over
  };

  bool Serves() const { return !s_.serve_path.empty(); }
  bool Stopped() {
    return hub_.Locked([&] { return hub_.stop; });
  }
  void Status(const std::string& text) { out_.Status(s_.channel.text + ": " + text); }

  int RunEndpoint(Endpoint& endpoint);
  // Once the channel is open (again): the recording opened, and what is served started. A
  // connection that is gone ends each peer's last line. False once the recording failed.
  bool Opened(Endpoint& endpoint, int& result);
  // Standard input sent (as far as the channel takes it), and the linger time looked at. False
  // ends the run.
  bool SendInput(Endpoint& endpoint, Clock::time_point& wake, bool& input_taken, int& result);
  // Serves as the endpoint says; false ends the run, and last asks for one more receive first.
  bool Serve(Endpoint& endpoint, Clock::time_point& wake, bool& last, int& result);
  // Takes what standard input delivered as units to send: raw chunks, or whole lines without
  // their line end. ended becomes true once the end of input has been taken.
  std::vector<std::string> TakeInput(bool& ended);
  // The end of input ends a client's run after the linger time; a listener goes on.
  bool LingerOver(bool input_ended);
  // One unit of standard input as it goes on the wire: raw bytes, or a line with the line end
  // of the chosen mode.
  std::string Framed(const std::string& unit) const {
    return s_.output.lines == LineMode::kNone ? unit : unit + Terminator(s_.output.lines);
  }
  void StartServing(Serving& serving) { server_.Start(serving); }
  PumpResult Pump(Serving& serving, Clock::time_point& wake, const ServeSend& send) {
    return server_.Pump(serving, wake, send);
  }

  // Tells the observer what the faults dropped of everything served so far.
  void ObserveFaults();

  PeerState& StateOf(const Peer& peer);
  void Received(Peer& peer, const OutputPiece* pieces, std::size_t count);
  void Joined(Peer& peer);
  void Left(Peer& peer);
  // A peer's request to change the serial line (a remote client's, a pseudo-terminal's): with
  // --serve it is shown and written to the served run's conversation, and not applied.
  bool Control(Peer& peer, const LineControl& change, LineState& state);
  // Shows what came after a peer's last line end, as a line of its own.
  void ShowRest(Peer& peer, PeerState& state);
  // Says which client the data that follows came from, when several are connected and their
  // data is not labelled.
  void NameSender(const Peer& peer);

  Settings s_;
  Hub hub_;
  Output out_;
  RunFrame frame_;
  ConversationWriter& conversation_ = frame_.conversation;
  Recorder& recorder_ = frame_.recorder;
  Server server_{s_, out_, hub_, frame_.conversation};
  StandardInput input_{hub_};
  bool input_ended_ = false;
  Clock::time_point linger_end_;
  std::uint64_t seen_ = 0;
  Endpoint* endpoint_ = nullptr;
  bool was_open_ = false;
  std::map<const Peer*, PeerState> states_;
  Serving serving_;              // ServeTo::kOnce and kEachRequest
  bool playing_ = false;         // kEachRequest: a play is under way
  std::uint64_t datagrams_ = 0;  // chunks received
  std::uint64_t served_until_ = 0;
  int joined_ = 0;  // clients connected
  int last_sender_ = 0;
  bool hinted_ = false;
};

std::vector<std::string> Session::TakeInput(bool& ended) {
  bool failed = false;
  std::vector<std::string> units = input_.Take(s_.output.lines, ended, failed);
  if (ended && failed) Status("standard input: read failed");
  return units;
}

bool Session::LingerOver(bool input_ended) {
  if (!input_ended) return false;
  Clock::time_point now = Clock::now();
  if (!input_ended_) {
    input_ended_ = true;
    linger_end_ = now + Seconds(s_.linger);
  }
  return now >= linger_end_;
}

// What an endpoint receives, handed to the run.
class Session::Forward : public Sink {
 public:
  explicit Forward(Session& session) : session_(session) {}
  void Take(Peer& peer, const OutputPiece* pieces, std::size_t count) override {
    session_.Received(peer, pieces, count);
  }
  void Joined(Peer& peer) override { session_.Joined(peer); }
  void Left(Peer& peer) override { session_.Left(peer); }
  bool Control(Peer& peer, const LineControl& change, LineState& state) override {
    return session_.Control(peer, change, state);
  }

 private:
  Session& session_;
};

bool Session::Control(Peer& peer, const LineControl& change, LineState& state) {
  (void)state;
  // A served device has no line: the endpoint answers what was asked. The request is shown and
  // written down, as a bridge does with the line it applies.
  if (!Serves()) return false;
  const std::string text = DescribeLine(change, LineState(), false);
  if (text.empty()) return false;
  const std::string event = "line: " + text + " (served: not applied)";
  out_.SetLabel(peer.address);  // as its data is labelled
  out_.Event(event);
  conversation_.Info("LINE", (peer.name.empty() ? "" : peer.name + " ") + event);
  return false;
}

Session::PeerState& Session::StateOf(const Peer& peer) {
  auto it = states_.find(&peer);
  if (it == states_.end()) it = states_.emplace(&peer, PeerState(s_.output.lines)).first;
  return it->second;
}

void Session::NameSender(const Peer& peer) {
  const bool labelled = s_.output.hex || s_.output.timestamps || s_.output.label;
  if (!labelled && joined_ > 1 && last_sender_ != peer.id) {
    // Said on standard error, so that the data on standard output stays as it came.
    if (!hinted_) Status("several clients: --label names each one's data on standard output");
    hinted_ = true;
    Status("from " + peer.name + ":");
  }
  last_sender_ = peer.id;
}

void Session::Received(Peer& peer, const OutputPiece* pieces, std::size_t count) {
  PeerState& state = StateOf(peer);
  datagrams_ += count;
  // With stamps, a dump or --label every unit names its sender (a server's client).
  if (!peer.address.empty() && (s_.output.hex || s_.output.timestamps || s_.output.label))
    out_.SetLabel(peer.address);
  if (peer.id > 0) NameSender(peer);
  Turns* turns = state.serving.turns                                   ? state.serving.turns.get()
                 : playing_ || endpoint_->serve_to() == ServeTo::kOnce ? serving_.turns.get()
                                                                       : nullptr;
  // What the host sends a served device went to the device (--serve-log).
  if (Serves())
    for (std::size_t i = 0; i < count; ++i)
      conversation_.Write(kToDevice, pieces[i].data, pieces[i].length);
  // Stamped once read: bytes that came in the meantime would be dated before they were sent,
  // and an answer's delay counted from then.
  if (turns != nullptr) {
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < count; ++i) turns->Received(pieces[i].data, pieces[i].length, now);
  }
  ShowReceived(out_, s_.output.lines, state.lines, pieces, count, peer.offset);
  out_.Flush();
}

void Session::ShowRest(Peer& peer, PeerState& state) {
  std::string rest = state.lines.TakeRest();
  if (rest.empty()) return;
  if (!peer.address.empty() && (s_.output.hex || s_.output.timestamps || s_.output.label))
    out_.SetLabel(peer.address);
  out_.Data(rest, peer.offset);
  peer.offset += rest.size();
  out_.Flush();
}

void Session::Joined(Peer& peer) {
  ++joined_;
  PeerState& state = StateOf(peer);
  if (!Serves() || endpoint_->serve_to() != ServeTo::kEachPeer) return;
  Endpoint* endpoint = endpoint_;
  Peer* target = &peer;
  state.serving.label = "connection " + std::to_string(peer.id) + ": ";
  state.serving.room = [endpoint, target] { return endpoint->RoomFor(*target); };
  StartServing(state.serving);
}

void Session::Left(Peer& peer) {
  --joined_;
  auto it = states_.find(&peer);
  if (it == states_.end()) return;
  ShowRest(peer, it->second);
  server_.Retire(it->second.serving);
  states_.erase(it);
}

void Session::ObserveFaults() {
  if (!s_.faults.active() || !Serves()) return;
  std::uint64_t chunks = server_.retired_drops(), bytes = server_.retired_dropped_bytes();
  auto add = [&](const Serving& serving) {
    if (!serving.faults) return;
    chunks += serving.faults->dropped();
    bytes += serving.faults->dropped_bytes();
  };
  add(serving_);
  for (const auto& entry : states_) add(entry.second.serving);
  frame_.observer().FaultDrops(0, chunks, bytes);
}

bool Session::SendInput(Endpoint& endpoint, Clock::time_point& wake, bool& input_taken,
                        int& result) {
  bool input_ended = false;
  // Input that does not fit waits in the standard input thread's bounded buffer; a send that
  // makes room wakes the loop.
  if (endpoint.Ready()) {
    for (const std::string& unit : TakeInput(input_ended)) {
      const std::string bytes = Framed(unit);
      const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
      frame_.observer().Sent(0, nullptr, data, bytes.size());
      if (!conversation_.Send(data, bytes.size(),
                              [&] { return endpoint.Send(data, bytes.size()); })) {
        result = kExitFailure;
        return false;
      }
    }
  }
  if (input_ended) input_taken = true;
  if (!endpoint.lingers()) return true;
  // The end of input ends a client's run once what was sent has gone out and --linger passed.
  if (LingerOver((input_taken && endpoint.Idle()) || input_ended_)) return false;
  if (input_ended_) wake = std::min(wake, linger_end_);
  return true;
}

bool Session::Serve(Endpoint& endpoint, Clock::time_point& wake, bool& last, int& result) {
  auto send_all = [&](const unsigned char* data, std::size_t length) {
    frame_.observer().Sent(0, nullptr, data, length);
    return endpoint.Send(data, length);
  };
  switch (endpoint.serve_to()) {
    case ServeTo::kOnce: {
      const PumpResult pumped = Pump(serving_, wake, send_all);
      if (pumped == PumpResult::kFailed) result = kExitFailure;
      if (pumped == PumpResult::kEnded) {
        Status("recording served");
        last = true;
      }
      return pumped != PumpResult::kFailed;
    }
    case ServeTo::kEachPeer:
      for (auto& entry : states_) {
        PeerState& state = entry.second;
        if ((!state.serving.player && !state.serving.turns) || state.served) continue;
        Peer& peer = *const_cast<Peer*>(entry.first);
        auto send = [&](const unsigned char* data, std::size_t length) {
          frame_.observer().Sent(0, &peer, data, length);
          return endpoint.SendTo(peer, data, length);
        };
        if (Pump(state.serving, wake, send) != PumpResult::kWaiting) {
          // Hung up once its queue went out.
          state.served = true;
          endpoint.HangUpWhenSent(peer);
          wake = Clock::now();
          out_.EndProgress();
        }
      }
      return true;
    case ServeTo::kEachRequest:
      // Each play starts with a datagram from the host, and goes to whoever sent last. Counting
      // from the play's start, not its end, keeps a host's next request that races the last
      // chunk of a play from being taken for this one.
      if (!playing_ && datagrams_ > served_until_) {
        served_until_ = datagrams_;
        StartServing(serving_);
        playing_ = true;
      }
      if (playing_ && Pump(serving_, wake, send_all) != PumpResult::kWaiting) {
        playing_ = false;
        out_.EndProgress();
        // A conversation in turns starts again for whoever sends next.
        if (s_.turns && !server_.mismatch_stop()) {
          StartServing(serving_);
          playing_ = true;
        }
      }
      return true;
  }
  return true;
}

bool Session::Opened(Endpoint& endpoint, int& result) {
  if (was_open_ == endpoint.open()) return true;
  was_open_ = endpoint.open();
  // A connection that is gone ends its last line: what follows comes from the next one.
  if (!was_open_) {
    for (auto& entry : states_) ShowRest(*const_cast<Peer*>(entry.first), entry.second);
    return true;
  }
  if (!frame_.Start()) {
    result = kExitFailure;
    return false;
  }
  if (Serves() && endpoint.serve_to() == ServeTo::kOnce) {
    StartServing(serving_);
    serving_.room = [&endpoint] { return endpoint.Ready(); };
  }
  // A conversation in turns waits for the host's first request.
  if (Serves() && s_.turns && endpoint.serve_to() == ServeTo::kEachRequest) {
    StartServing(serving_);
    playing_ = true;
  }
  return true;
}

int Session::RunEndpoint(Endpoint& endpoint) {
  endpoint_ = &endpoint;
  if (!endpoint.Open()) return kExitFailure;
  Forward forward(*this);
  Sink& sink = frame_.observer().Watch(0, forward);
  int result = kExitOk;
  bool last = false, input_taken = false;
  Event how = Event::kNone;
  for (;;) {
    Clock::time_point wake = Clock::now() + kIdle;
    if (!Opened(endpoint, result)) break;
    const Event event = how = endpoint.Poll(wake, sink);
    frame_.observer().Round(0, endpoint);
    if (event == Event::kFailed) result = kExitFailure;
    if (event != Event::kNone || last || !out_.ok() || Stopped() || !Opened(endpoint, result))
      break;
    if (!endpoint.open()) {
      hub_.Wait(seen_, wake);
      continue;
    }
    if (!SendInput(endpoint, wake, input_taken, result)) break;
    const bool served = !Serves() || Serve(endpoint, wake, last, result);
    ObserveFaults();
    if (!served) break;
    if (last) continue;
    // A client that cannot keep up says so as its loss grows, not only when it leaves: after
    // this round's sends, which are what it loses.
    endpoint.Report(Clock::now(), wake);
    hub_.Wait(seen_, wake);
  }
  // What was taken still goes out, unless the run is stopped: then it is said.
  if (result == kExitOk && !Stopped() && endpoint.lingers() &&
      !endpoint.Flush(seen_, Clock::time_point::max()))
    result = kExitFailure;
  if (Stopped()) endpoint.SayUnsent();
  if (!endpoint.Close(&sink)) result = kExitFailure;
  ObserveFaults();
  frame_.observer().Closed(0, endpoint, how);
  for (auto& entry : states_) ShowRest(*const_cast<Peer*>(entry.first), entry.second);
  states_.clear();
  endpoint_ = nullptr;
  return result;
}

int Session::Run() {
  frame_.Watch();
  const std::string error = Serves() ? server_.Load() : "";
  if (!error.empty()) {
    out_.Error(error);
    return kExitFailure;
  }
  const std::string record_timing = Serves()                        ? ""
                                    : !s_.conversation_path.empty() ? s_.record_timing_path
                                                                    : s_.timing_path;
  if (!frame_.Prepare(record_timing, true, s_.channel.text)) return kExitFailure;
  EndpointContext context{hub_, out_, s_};
  context.recorder = recorder_.active() ? &recorder_ : nullptr;
  std::unique_ptr<Endpoint> endpoint = OpenEndpoint(s_.channel, context);
  frame_.observer().Opened(0, s_.channel.text);
  if (!s_.no_input && !Serves() && endpoint->takes_input()) input_.Start();
  int result = RunEndpoint(*endpoint);
  endpoint.reset();
  if (server_.mismatch_stop()) result = kExitFailure;
  out_.EndProgress();
  input_.Stop();
  return frame_.Finish(result);
}

int RunSession(const Settings& settings) {
  PlatformInit();
  std::unique_ptr<Session> session(new Session(settings));
  int result = session->Run();
  std::fflush(stdout);
  // A console read cannot be interrupted on every platform, nor a send that hangs; their
  // threads still refer to the session (its hub), which therefore stays until the process ends.
  if (session->abandoned_input() || Outlet::AnyLeft()) session.release();
  return result;
}

}  // namespace ovcat
