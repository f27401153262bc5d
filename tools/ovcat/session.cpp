#include "session.h"

#include <ovcomm/ErrorText.h>
#include <ovcomm/IPort.h>
#include <ovcomm/SerialControl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "constants.h"
#include "conversation.h"
#include "endpoint.h"
#include "errors.h"
#include "input.h"
#include "lines.h"
#include "links.h"
#include "names.h"
#include "outlet.h"
#include "platform.h"
#include "run_frame.h"
#include "serial_open.h"
#include "serve.h"

namespace ovcat {
namespace {

using Orvanta::OvComm::IPort;
using Orvanta::OvComm::MySocket;
using Orvanta::OvComm::SocketHandle;

// A read buffer that starts on a page boundary. The kernel copies into an aligned buffer several
// times faster than into one that is not: 256 MiB from the page cache in 128 KiB reads took
// 0.04 s into a page-aligned buffer and 0.13 s sixteen bytes past one.
class ReadBuffer {
 public:
  explicit ReadBuffer(std::size_t size) { Reserve(size); }
  void Reserve(std::size_t size) {
    if (size <= size_) return;
    storage_.assign(size + kPage, 0);
    std::uintptr_t start = reinterpret_cast<std::uintptr_t>(storage_.data());
    data_ = storage_.data() + (kPage - start % kPage) % kPage;
    size_ = size;
  }
  unsigned char* data() { return data_; }
  std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t kPage = 4096;
  std::vector<unsigned char> storage_;
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};
constexpr double kFirstRetry = 0.1;  // seconds before the first --reconnect attempt

MySocket::eolFormat EolFormat(LineMode mode) {
  switch (mode) {
    case LineMode::kNul:
      return MySocket::eolNull;
    case LineMode::kLf:
      return MySocket::eolLf;
    default:
      return MySocket::eolCrLf;
  }
}

// What a step of a channel's round tells the loop that runs the rounds.
enum class Step {
  kGoOn,   // the rest of the round, then wait for something to happen
  kAgain,  // start the next round at once
  kLast,   // one more receive, then the run ends
  kStop,   // the run ends now
};

// One channel's steps, run by Session::Loop in this order each round: receive (show what
// arrived, see whether the channel ended), send each unit of standard input, serve the
// recording, and with lingers end the run once input has ended and --linger has passed.
struct Rounds {
  Clock::duration idle;  // the longest wait between rounds
  bool lingers = false;
  std::function<Step(Clock::time_point& wake)> receive;
  std::function<bool(const std::string& bytes)> send;  // false ends the run
  std::function<Step(Clock::time_point& wake)> serve;  // none when nothing is served
  // Whether standard input may be taken now (its destination has room); none for always.
  std::function<bool()> ready;
  // Whether everything taken went out, before the linger time starts; none for always.
  std::function<bool()> drained;
};

}  // namespace

class Session {
 public:
  explicit Session(const Settings& settings)
      : s_(settings),
        out_(settings.output, Clock::now()),
        frame_(hub_, out_, s_),
        lines_(settings.output.lines) {}

  int Run();
  // The standard input thread could not be joined: the session must outlive it.
  bool abandoned_input() const { return input_.abandoned(); }

 private:
  bool Serves() const { return !s_.serve_path.empty(); }
  bool ReadsInput() const {
    return !s_.no_input && !Serves() && s_.channel.kind != ChannelKind::kFile;
  }
  bool Stopped() {
    return hub_.Locked([&] { return hub_.stop; });
  }
  int Fail(const std::string& what, int code) {
    out_.Error(s_.channel.text + ": " + what + " failed: " + DescribeError(code));
    return kExitFailure;
  }
  int FailText(const std::string& text) {
    out_.Error(s_.channel.text + ": " + text);
    return kExitFailure;
  }
  void Status(const std::string& text) { out_.Status(s_.channel.text + ": " + text); }
  void Warn(const std::string& text) {
    if (!text.empty()) out_.Status(text);
  }

  // Opens the recording and the conversation, once the channel is open. False when that
  // failed; the run's end says why.
  bool StartRecording() { return frame_.Start(); }

  // Takes what standard input delivered as units to send: raw chunks, or whole lines without
  // their line end. ended becomes true once the end of input has been taken.
  std::vector<std::string> TakeInput(bool& ended);
  // The end of input ends a client's run after the linger time; a listener goes on.
  bool LingerOver(bool input_ended);

  bool ShowBytes(const unsigned char* data, std::size_t length, std::uint64_t& offset);
  bool ShowRest(std::uint64_t& offset);
  // Shows what link has queued; CR lines are split by splitter, the others by the library.
  // before, when given, runs before each unit (a batch of raw chunks) is shown. What is shown
  // is also what the host said to turns, when given.
  bool Drain(Link& link, std::uint64_t& offset, bool final, LineSplitter& splitter,
             const std::function<void()>& before = nullptr, Turns* turns = nullptr);
  // Sends bytes on link and puts what it took into the conversation; Send's result.
  int SendBytes(MySocket& link, const std::string& bytes);
  // One unit of standard input as it goes on the wire: raw bytes, or a line with the line end
  // of the chosen mode.
  std::string Framed(const std::string& unit) const {
    return s_.output.lines == LineMode::kNone ? unit : unit + Terminator(s_.output.lines);
  }
  // Runs a channel's rounds until one of its steps ends the run.
  void Loop(const Rounds& rounds);

  void StartServing(Serving& serving) { server_.Start(serving); }
  template <typename Send>
  PumpResult Pump(Serving& serving, Clock::time_point& wake, Send&& send) {
    return server_.Pump(serving, wake, ServeSend(send));
  }

  int RunFile();
  // file: with a conversation's timing: plays what came from the device, at its times.
  int RunDeviceSide();
  int RunSerial();
  int RunClient();
  // One connection of a client; lost tells that --reconnect should try again.
  int ClientConnection(bool& lost);
  int RunUdpListen();
  int RunTcpListen();

  // A run over an endpoint, whatever its kind.
  class Forward;
  struct PeerState {
    explicit PeerState(LineMode mode) : lines(mode) {}
    LineSplitter lines;
    Serving serving;      // ServeTo::kEachPeer: what this peer is served
    bool served = false;  // and that is over
  };
  int RunEndpoint(Endpoint& endpoint);
  // One round of the run: standard input sent, the recording served, the linger time looked
  // at. False ends the run.
  bool SendInput(Endpoint& endpoint, Clock::time_point& wake, bool& input_taken, int& result);
  // Serves as the endpoint says; false ends the run, and last asks for one more receive first.
  bool Serve(Endpoint& endpoint, Clock::time_point& wake, bool& last, int& result);
  PeerState& StateOf(const Peer& peer);
  void Received(Peer& peer, const OutputPiece* pieces, std::size_t count);
  void Joined(Peer& peer);
  void Left(Peer& peer);
  // Shows what came after a peer's last line end, as a line of its own.
  void ShowRest(Peer& peer, PeerState& state);
  // Says which client the data that follows came from, when several are connected and their
  // data is not labelled.
  void NameSender(const Peer& peer);
  std::map<const Peer*, PeerState> states_;
  Serving serving_;              // ServeTo::kOnce and kEachRequest
  bool playing_ = false;         // kEachRequest: a play is under way
  std::uint64_t datagrams_ = 0;  // chunks received
  std::uint64_t served_until_ = 0;
  int joined_ = 0;  // clients connected
  int last_sender_ = 0;
  bool hinted_ = false;
  Endpoint* endpoint_ = nullptr;

  Settings s_;
  Hub hub_;
  Output out_;
  RunFrame frame_;
  ConversationWriter& conversation_ = frame_.conversation;
  Recorder& recorder_ = frame_.recorder;
  Server server_{s_, out_, hub_, frame_.conversation};
  LineSplitter lines_;
  StandardInput input_{hub_};
  bool input_ended_ = false;
  Clock::time_point linger_end_;
  std::uint64_t seen_ = 0;
  bool outage_ = false;      // --reconnect: the device is away
  bool retry_said_ = false;  // and why it cannot be reached was said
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

bool Session::ShowBytes(const unsigned char* data, std::size_t length, std::uint64_t& offset) {
  recorder_.Write(data, length);
  if (s_.output.lines == LineMode::kNone) {
    out_.Data(data, length, offset);
    offset += length;
    return out_.Flush();
  }
  lines_.Feed(data, length, [&](const std::string& line, std::size_t consumed) {
    out_.Data(line, offset);
    offset += consumed;
  });
  return out_.Flush();
}

bool Session::ShowRest(std::uint64_t& offset) {
  std::string rest = lines_.TakeRest();
  if (!rest.empty()) {
    out_.Data(rest, offset);
    offset += rest.size();
  }
  return out_.Flush();
}

bool Session::Drain(Link& link, std::uint64_t& offset, bool final, LineSplitter& splitter,
                    const std::function<void()>& before, Turns* turns) {
  const LineMode mode = s_.output.lines;
  // Stamped once read, not when Drain began: bytes that came in the meantime would be dated
  // before they were sent, and an answer's delay counted from then.
  auto heard = [&](const unsigned char* data, std::size_t length) {
    if (turns != nullptr) turns->Received(data, length, Clock::now());
  };
  if (mode == LineMode::kNone) {
    // Taken in batches, so that a fast stream costs one gathered write per batch.
    std::vector<std::unique_ptr<unsigned char[]>> owned;
    std::vector<OutputPiece> pieces;
    while (out_.ok()) {
      owned.clear();
      pieces.clear();
      unsigned char* data = nullptr;
      int length = 0;
      std::uint64_t batch = 0;
      while (pieces.size() < kOutputBatch && link.GetPacket(data, &length)) {
        owned.emplace_back(data);
        pieces.push_back(OutputPiece{data, static_cast<std::size_t>(length)});
        heard(data, static_cast<std::size_t>(length));
        batch += static_cast<std::uint64_t>(length);
      }
      if (pieces.empty()) break;
      if (before) before();
      out_.Data(pieces.data(), pieces.size(), offset);
      offset += batch;
    }
    return out_.Flush();
  }
  auto show = [&](const std::string& unit, std::size_t consumed) {
    heard(reinterpret_cast<const unsigned char*>(unit.data()), unit.size());
    // The library's NUL lines leave their NUL out.
    if (consumed > unit.size()) heard(reinterpret_cast<const unsigned char*>(""), 1);
    if (before) before();
    out_.Data(unit, offset);
    offset += consumed;
  };
  if (mode == LineMode::kCr) {
    unsigned char* data = nullptr;
    int length = 0;
    while (out_.ok() && link.GetPacket(data, &length)) {
      std::unique_ptr<unsigned char[]> owned(data);
      splitter.Feed(data, static_cast<std::size_t>(length), show);
    }
    if (final && out_.ok()) {
      std::string rest = splitter.TakeRest();
      if (!rest.empty()) show(rest, rest.size());
    }
    return out_.Flush();
  }
  std::string line;
  while (out_.ok() && link.ReadString(line))
    show(line, line.size() + (mode == LineMode::kNul ? 1 : 0));
  if (final && out_.ok()) {
    // What came after the last line end is shown as a line of its own.
    int size = link.GetDataSize();
    if (size > 0) {
      std::string rest(static_cast<std::size_t>(size), '\0');
      int got = link.Read(reinterpret_cast<unsigned char*>(&rest[0]), size);
      rest.resize(static_cast<std::size_t>(std::max(got, 0)));
      if (!rest.empty()) show(rest, rest.size());
    }
  }
  return out_.Flush();
}

int Session::SendBytes(MySocket& link, const std::string& bytes) {
  int sent = 0;
  conversation_.Send(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), [&] {
    sent = link.Send(bytes);
    return sent > 0;
  });
  return sent;
}

void Session::Loop(const Rounds& rounds) {
  bool last = false;
  bool input_taken = false;  // the end of input was taken
  for (;;) {
    Clock::time_point wake = Clock::now() + rounds.idle;
    Step step = rounds.receive(wake);
    if (step == Step::kStop || last) return;
    if (step == Step::kAgain) continue;
    bool input_ended = false;
    // Input that does not fit waits in the standard input thread's bounded buffer; a send
    // that makes room wakes the loop.
    if (!rounds.ready || rounds.ready()) {
      for (const std::string& unit : TakeInput(input_ended))
        if (!rounds.send(Framed(unit))) return;
    }
    if (input_ended) input_taken = true;
    // The linger time starts once what was sent has gone out.
    input_ended = input_taken && (!rounds.drained || rounds.drained());
    if (rounds.serve) {
      step = rounds.serve(wake);
      if (step == Step::kStop) return;
      if (step == Step::kLast) {
        last = true;
        continue;
      }
    }
    if (rounds.lingers) {
      if (LingerOver(input_ended || input_ended_)) return;
      if (input_ended_) wake = std::min(wake, linger_end_);
    }
    hub_.Wait(seen_, wake);
  }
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
  if (endpoint ? !s_.no_input && !Serves() && endpoint->takes_input() : ReadsInput())
    input_.Start();

  int result = kExitOk;
  if (endpoint) {
    result = RunEndpoint(*endpoint);
    endpoint.reset();
  } else
    switch (s_.channel.kind) {
      case ChannelKind::kFile:
        result = RunFile();
        break;
      case ChannelKind::kSerial:
        result = RunSerial();
        break;
      case ChannelKind::kTcp:
      case ChannelKind::kUdp:
        result = RunClient();
        break;
      case ChannelKind::kUdpListen:
        result = RunUdpListen();
        break;
      case ChannelKind::kTcpListen:
        result = RunTcpListen();
        break;
      case ChannelKind::kMqtt:  // a bridge's second side only: refused before a session starts
        break;
    }
  if (server_.mismatch_stop()) result = kExitFailure;
  out_.EndProgress();
  input_.Stop();
  return frame_.Finish(result);
}

int Session::RunFile() {
  IPort* port = nullptr;
  const std::string& path = s_.channel.path;
  // The library's replay opens a directory on POSIX and then reads it as an empty file.
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    return FailText("open failed: " + ErrnoText(EISDIR));
  int rc = CreatePortInstance(kPortFile, const_cast<char*>(path.c_str()), &port);
  if (rc != 0) return FailText("open failed: " + DescribeError(GetLastPortOpenError()));
  if (!StartRecording()) {
    ClosePort(&port);
    return kExitFailure;
  }
  std::uint64_t total = 0;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    if (std::fseek(f, 0, SEEK_END) == 0) total = static_cast<std::uint64_t>(std::ftell(f));
    std::fclose(f);
  }
  // With a timing file (and nothing to record it into), the replay keeps the recorded pace
  // and chunks; bytes after the timing file's last chunk follow at once.
  std::vector<TimedChunk> timing;
  if (!s_.timing_path.empty() && s_.record_path.empty()) {
    if (IsConversationTiming(s_.timing_path)) {
      ClosePort(&port);
      return RunDeviceSide();
    }
    std::string error = LoadTiming(s_.timing_path, path, static_cast<std::size_t>(total), timing);
    if (!error.empty()) {
      ClosePort(&port);
      out_.Error(error);
      return kExitFailure;
    }
    Warn(TimingShortfall(timing, static_cast<std::size_t>(total), s_.timing_path, path));
  }
  const double speed = s_.play.speed > 0 ? s_.play.speed : 1.0;
  std::size_t next_chunk = 0;
  Clock::time_point due = Clock::now();
  ReadBuffer buffer(kFileChunk);
  std::uint64_t offset = 0;
  for (;;) {
    if (Stopped()) break;
    std::size_t want = buffer.size();
    if (next_chunk < timing.size()) {
      const TimedChunk& chunk = timing[next_chunk++];
      due += Seconds(chunk.delay / speed);
      while (!Stopped() && Clock::now() < due) hub_.Wait(seen_, due);
      if (Stopped()) break;  // not shown before its time
      if (chunk.length == 0) continue;
      want = chunk.length;
      buffer.Reserve(want);
    }
    std::size_t got = 0;
    while (got < want) {
      std::uint32_t n = port->ReadData(buffer.data() + got, static_cast<std::uint32_t>(want - got));
      if (n == 0) break;
      got += n;
    }
    if (got == 0) break;
    if (!ShowBytes(buffer.data(), got, offset)) break;
    // A recorded delay is the least time between two chunks: after one shown late, the next
    // one's delay counts from then.
    due = std::max(due, Clock::now());
    out_.Progress(s_.channel.text, offset, total);
  }
  ShowRest(offset);
  // Someone watching the terminal would otherwise see nothing happen at all.
  if (offset == 0 && IsForegroundTerminal(2)) Status("0 bytes");
  ClosePort(&port);
  return kExitOk;
}

int Session::RunDeviceSide() {
  ServeData side;
  std::string error = LoadDeviceSide(s_.channel.path, s_.timing_path, side, "file:");
  if (!error.empty()) {
    out_.Error(error);
    return kExitFailure;
  }
  Player player(side, s_.play, Clock::now());
  const unsigned char* chunk = nullptr;
  std::size_t length = 0;
  Clock::time_point due;
  std::uint64_t offset = 0;
  while (!Stopped() && player.Next(chunk, length, due)) {
    while (!Stopped() && Clock::now() < due) hub_.Wait(seen_, due);
    if (Stopped() || !ShowBytes(chunk, length, offset)) break;
    // A recorded delay is the least time between two chunks: after one shown late, the next
    // one's delay counts from then.
    player.Sent(Clock::now());
    out_.Progress(s_.channel.text, offset, player.total());
  }
  ShowRest(offset);
  return kExitOk;
}

int Session::RunSerial() {
  const Channel& channel = s_.channel;
  std::string refusal = ConsoleRefusal(channel, s_.force);
  if (!refusal.empty()) return FailText(refusal);
  IPort* port = nullptr;
  // Opens and sets up the port. Returns kExitOk, or kExitFailure once it said why; with
  // retry, a device that is not there (yet) is kRetry, said only when said is false.
  constexpr int kRetry = -1;
  auto open_port = [&](bool retry, bool said) -> int {
    std::string problem;
    SerialOpened opened = OpenSerialPort(channel, retry, &port, &problem);
    if (opened == SerialOpened::kAbsent) {
      if (!said) Status("open failed: the port does not exist or is in use; waiting for it");
      return kRetry;
    }
    if (opened == SerialOpened::kFailed) return FailText(problem);
    // The lines and the break are asked for and reported when refused; the data goes on.
    auto line_request = [&](const std::string& what, int error) {
      if (error != 0) Status(what + ": not done: " + DescribeError(error));
    };
    if (s_.dtr >= 0)
      line_request(std::string("--dtr ") + (s_.dtr ? "on" : "off"), SetSerialDtr(port, s_.dtr));
    if (s_.rts >= 0)
      line_request(std::string("--rts ") + (s_.rts ? "on" : "off"), SetSerialRts(port, s_.rts));
    if (s_.break_ms > 0)
      line_request("--break " + std::to_string(s_.break_ms), SendSerialBreak(port, s_.break_ms));
    Status((retry ? "open again at " : "open at ") + LineSettings(channel));
    return kExitOk;
  };
  // Waits until the port opens again, with a back-off up to the --reconnect limit. False when
  // stopped or when opening failed for good (result then says so).
  int result = kExitOk;
  auto reopen = [&]() {
    double delay = kFirstRetry;
    for (bool said = false;; said = true) {
      Clock::time_point until = Clock::now() + Seconds(delay);
      while (!Stopped() && Clock::now() < until) hub_.Wait(seen_, until);
      if (Stopped()) return false;
      int opened = open_port(true, said);
      if (opened == kExitOk) return true;
      if (opened != kRetry) {
        result = opened;
        return false;
      }
      delay = std::min(delay * 2, s_.reconnect);
    }
  };
  if (int opened = open_port(false, false)) return opened;
  if (!StartRecording()) {
    ClosePort(&port);
    return kExitFailure;
  }

  // The writes go out on a thread of their own, so that a device that takes nothing does not
  // stop the reads (nor an interrupt); the sink is shared with that thread, which may outlive
  // the run when it hangs in a write.
  struct SerialSink {
    IPort* port;
    SerialWriter writer;
    std::atomic<Clock::rep> sent_by;
    // Set when the run let go of the port while a write hung: the sink, kept to the end of
    // that write, closes it then, so that the device can be opened again.
    std::atomic<bool> owns_port{false};
    SerialSink(IPort* p, const Channel& c)
        : port(p), writer(c), sent_by(writer.SentBy().time_since_epoch().count()) {}
    ~SerialSink() {
      if (owns_port) ClosePort(&port);
    }
  };
  std::shared_ptr<SerialSink> sink;
  std::unique_ptr<Outlet> outlet;
  auto start_writes = [&] {
    sink = std::make_shared<SerialSink>(port, channel);
    std::shared_ptr<SerialSink> shared = sink;
    outlet.reset(new Outlet(hub_, [shared](const unsigned char* data, std::size_t length) {
      const bool ok = shared->writer.Write(shared->port, data, length);
      shared->sent_by = shared->writer.SentBy().time_since_epoch().count();
      return ok;
    }));
  };
  // Ends the writes before the port closes; a write that still hangs keeps the port open
  // until it returns, and its thread closes it then.
  auto close_port = [&] {
    if (outlet && !outlet->Settle(std::chrono::milliseconds(500))) {
      sink->owns_port = true;
      if (outlet->Leave()) {
        outlet.release();
        port = nullptr;
      } else {
        sink->owns_port = false;
      }
    }
    outlet.reset();
    sink.reset();
    ClosePort(&port);
  };
  start_writes();
  auto write_all = [&](const unsigned char* data, std::size_t length) {
    if (!outlet || outlet->failed()) return false;
    outlet->Push(std::string(reinterpret_cast<const char*>(data), length));
    return true;
  };
  ModemLines lines(IsForegroundTerminal(2) && !s_.output.quiet);

  std::vector<unsigned char> buffer(65536);
  std::uint64_t offset = 0;
  Serving serving;
  serving.room = [&] { return outlet && outlet->Room(); };
  if (Serves()) StartServing(serving);
  const std::string write_failed = "write failed: the device took no data within its write timeout";
  // A device that went away: with --reconnect it is waited for, and the run goes on with it.
  auto lost = [&](const std::string& why) {
    if (s_.reconnect <= 0) {
      result = FailText("read failed: " + why);
      return Step::kStop;
    }
    Status("read failed: " + why + "; the device is gone, waiting for it to come back");
    ShowRest(offset);
    close_port();
    if (!reopen()) return Step::kStop;
    start_writes();
    return Step::kAgain;
  };
  Rounds rounds;
  rounds.idle = kSerialPoll;
  rounds.lingers = true;
  rounds.ready = [&] { return outlet && outlet->Room(); };
  rounds.drained = [&] { return !outlet || outlet->queued() == 0 || outlet->failed(); };
  rounds.receive = [&](Clock::time_point& wake) {
    if (Stopped()) return Step::kStop;
    if (outlet && outlet->failed()) {
      result = FailText(write_failed);
      return Step::kStop;
    }
    std::string changed = lines.Changed(port);
    if (!changed.empty()) Status(changed);
    try {
      for (int reads = 0; reads < 16; ++reads) {
        std::uint32_t got =
            port->ReadData(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
        if (got == 0) break;
        if (serving.turns) serving.turns->Received(buffer.data(), got, Clock::now());
        if (!ShowBytes(buffer.data(), got, offset)) return Step::kStop;
        wake = Clock::now();
      }
    } catch (const std::exception& e) {
      return lost(DescribeSerialException(e));
    }
    // ReadData reads a device that hung up as nothing received; the queue query says so.
    unsigned int queued = 0;
    if (int error = GetSerialQueued(port, &queued)) return lost(DescribeError(error));
    return Step::kGoOn;
  };
  rounds.send = [&](const std::string& bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    if (conversation_.Send(data, bytes.size(), [&] { return write_all(data, bytes.size()); }))
      return true;
    result = FailText(write_failed);
    return false;
  };
  if (Serves()) {
    rounds.serve = [&](Clock::time_point& wake) {
      PumpResult pumped = Pump(serving, wake, write_all);
      if (pumped == PumpResult::kFailed) result = FailText(write_failed);
      return pumped == PumpResult::kFailed  ? Step::kStop
             : pumped == PumpResult::kEnded ? Step::kLast
                                            : Step::kGoOn;
    };
  }
  Loop(rounds);
  auto stopped = [this] { return hub_.stop; };
  if (result == kExitOk && port != nullptr && outlet &&
      outlet->Drain(hub_, stopped, Clock::time_point::max())) {
    Clock::time_point drained =
        Clock::time_point(Clock::duration(sink->sent_by.load())) + std::chrono::milliseconds(100);
    while (!Stopped() && Clock::now() < drained) hub_.Wait(seen_, drained);
  }
  if (outlet && outlet->failed() && result == kExitOk) result = FailText(write_failed);
  if (Stopped()) {
    const std::string unsent = Unsent(outlet.get(), "the device");
    if (!unsent.empty()) Status("stopped: " + unsent);
  }
  ShowRest(offset);
  close_port();
  return result;
}

int Session::RunClient() {
  double delay = kFirstRetry;
  for (;;) {
    bool lost = false;
    int result = ClientConnection(lost);
    if (!lost || Stopped()) return result;
    if (!retry_said_) delay = kFirstRetry;  // it was up again in between
    outage_ = true;
    Clock::time_point until = Clock::now() + Seconds(delay);
    while (!Stopped() && Clock::now() < until) hub_.Wait(seen_, until);
    if (Stopped()) return kExitOk;
    delay = std::min(delay * 2, s_.reconnect);
  }
}

int Session::ClientConnection(bool& lost) {
  const bool udp = s_.channel.kind == ChannelKind::kUdp;
  // With --reconnect a TCP device that cannot be reached or hangs up is tried again; the first
  // failure of an outage is said, the others are not.
  auto retry = [&](const std::string& what) {
    if (!retry_said_) Status(what + "; trying again until it answers");
    retry_said_ = true;
    lost = true;
    return kExitOk;
  };
  const bool reconnects = !udp && s_.reconnect > 0;
  std::unique_ptr<Link> link(new Link(hub_, recorder_.active() ? &recorder_ : nullptr));
  if (!link->Create(udp ? kSocketUdp : kSocketTcp, udp ? kSocketBuffer : kSocketBuffer)) {
    int error = link->GetLastError();
    link.reset();
    return Fail("socket", error);
  }
  link->SetEolFormat(EolFormat(s_.output.lines));
  if (!udp) link->SetReceiveLimit(kTcpReceiveLimit);
  std::string host = s_.channel.host;
  if (!link->Connect(host, s_.channel.port)) {
    int error = link->GetLastError();
    link.reset();
    if (reconnects) return retry("connect failed: " + DescribeError(error));
    return Fail(udp ? "address" : "connect", error);
  }
  // A TCP connection is made on the read thread; a UDP one is reported inside Connect.
  bool hook_pending = !udp;
  for (;;) {
    std::uint64_t seen = seen_;
    bool reported = false, stop = false;
    int error = 0;
    hub_.Locked([&] {
      reported = link->events.connect_reported;
      error = link->events.connect_error;
      stop = hub_.stop;
    });
    if (reported && error != 0) {
      link.reset();
      if (reconnects) return retry("connect failed: " + DescribeError(error));
      return Fail("connect", error);
    }
    if (reported) break;
    if (stop) {
      link.reset();
      return kExitOk;
    }
    hub_.Wait(seen, Clock::now() + kIdle);
    seen_ = seen;
  }
  if (!udp) Status(outage_ ? "connected again" : "connected");
  if (!StartRecording()) {
    link.reset();
    return kExitFailure;
  }
  outage_ = false;
  retry_said_ = false;

  std::uint64_t offset = 0;
  Serving serving;
  if (Serves()) StartServing(serving);
  int result = kExitOk;
  bool warned_no_peer = false;
  // Returns false once sending failed; a UDP socket with nobody to send to drops the data.
  auto sent_ok = [&](int sent) {
    if (sent < 0) {
      result = Fail("send", link->GetLastError());
      return false;
    }
    if (sent > 0 && udp) hook_pending = true;  // the first datagram starts the read thread
    if (sent == 0 && !warned_no_peer) {
      warned_no_peer = true;
      Status("nobody to send to yet: data dropped");
    }
    return true;
  };
  // A TCP device is sent to from a thread of its own, so that one that does not read holds
  // back only what goes to it; a datagram is sent at once.
  std::unique_ptr<Outlet> outlet;
  if (!udp) {
    Link* raw = link.get();
    outlet.reset(new Outlet(hub_, [raw](const unsigned char* data, std::size_t length) {
      return raw->Send(data, static_cast<int>(length)) >= 0;
    }));
    Outlet* o = outlet.get();
    serving.room = [o] { return o->Room(); };
  }
  auto send = [&](const unsigned char* data, std::size_t length) {
    if (outlet) {
      if (outlet->failed()) return false;
      outlet->Push(std::string(reinterpret_cast<const char*>(data), length));
      return true;
    }
    return sent_ok(link->Send(data, static_cast<int>(length)));
  };
  Rounds rounds;
  rounds.idle = kIdle;
  rounds.lingers = true;
  if (outlet) {
    rounds.ready = [&] { return outlet->Room(); };
    rounds.drained = [&] { return outlet->queued() == 0 || outlet->failed(); };
  }
  rounds.receive = [&](Clock::time_point&) {
    bool stop = false;
    LinkEvents events;
    hub_.Locked([&] {
      events = link->events;
      stop = hub_.stop;
    });
    if (!Drain(*link, offset, events.closed, lines_)) return Step::kStop;
    if (outlet && outlet->failed() && !events.closed) {
      result = Fail("send", link->GetLastError());
      return Step::kStop;
    }
    if (events.closed) {
      hook_pending = false;
      if (udp) {
        result = Fail("receive", events.close_error);
      } else if (reconnects) {
        Status("connection closed by the peer; reconnecting");
        outage_ = true;
        lost = true;
      } else {
        Status("connection closed by the peer");
      }
      return Step::kStop;
    }
    return stop ? Step::kStop : Step::kGoOn;
  };
  rounds.send = [&](const std::string& bytes) {
    if (!outlet) return sent_ok(SendBytes(*link, bytes));
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    return conversation_.Send(data, bytes.size(), [&] { return send(data, bytes.size()); });
  };
  if (Serves()) {
    rounds.serve = [&](Clock::time_point& wake) {
      PumpResult pumped = Pump(serving, wake, send);
      if (pumped == PumpResult::kEnded) Status("recording served");
      return pumped == PumpResult::kWaiting ? Step::kGoOn : Step::kStop;
    };
  }
  Loop(rounds);
  if (outlet) {
    // What was taken still goes out, unless the run is stopped: then it is said.
    outlet->Drain(
        hub_, [this] { return hub_.stop; }, Clock::time_point::max());
    if (Stopped()) {
      const std::string unsent = Unsent(outlet.get(), "the device");
      if (!unsent.empty()) Status("stopped: " + unsent);
    }
  }
  link->Disconnect();
  if (outlet && !outlet->Settle(std::chrono::milliseconds(500)) && outlet->Leave()) {
    // Its thread still waits in a send: the link and the outlet stay until the process ends.
    outlet.release();
    link.release();
    return result;
  }
  outlet.reset();
  bool pending = hook_pending;
  hub_.WaitFor([&] { return !pending || link->events.closed; }, kEndWait);
  Drain(*link, offset, true, lines_);
  link.reset();
  return result;
}

int Session::RunUdpListen() {
  Recorder* recorder = recorder_.active() ? &recorder_ : nullptr;
  std::unique_ptr<Link> server;
  auto listen = [&]() -> int {
    server.reset(new Link(hub_, recorder));
    if (!server->Create(kSocketUdp, kSocketBuffer)) return server->GetLastError();
    server->SetEolFormat(EolFormat(s_.output.lines));
    server->hold_datagrams = true;
    if (!Listen(*server, s_.channel, 0)) return server->GetLastError();
    return 0;
  };
  if (int error = listen()) {
    server.reset();
    return Fail("listen", error);
  }
  Status(Listening(s_.channel));
  if (!StartRecording()) {
    server.reset();
    return kExitFailure;
  }

  std::uint64_t offset = 0;
  Serving serving;
  bool playing = false;
  // Datagrams seen when the last play started. Counting from the start, not the end, keeps a
  // host's next request that races the last chunk of a play from being taken for this one.
  std::uint64_t served_until = 0;
  // A conversation in turns waits for the host's first request, and starts again after its
  // end for whoever sends next.
  if (s_.turns) {
    StartServing(serving);
    playing = true;
  }
  int result = kExitOk;
  bool warned_no_peer = false;
  // A server reports a failed send and goes on; with nobody to send to the data is dropped.
  auto sent_ok = [&](int sent) {
    if (sent < 0) Status("send failed: " + DescribeError(server->GetLastError()));
    if (sent == 0 && !warned_no_peer) {
      warned_no_peer = true;
      Status("no sender yet: data dropped");
    }
    return sent >= 0;
  };
  auto send = [&](const unsigned char* data, std::size_t length) {
    return sent_ok(server->Send(data, static_cast<int>(length)));
  };
  // Each new sender is named on standard error, and with stamps, a dump or --label each unit
  // it sent on standard output.
  const bool labelled = s_.output.hex || s_.output.timestamps || s_.output.label;
  std::vector<std::string> known;
  std::string last_from;
  std::uint64_t dropped_said = 0;
  auto show = [&](const std::string& unit, std::size_t consumed) {
    out_.Data(unit, offset);
    offset += consumed;
  };
  auto drain = [&](bool final) {
    std::deque<HeldDatagram> got;
    std::uint64_t dropped = 0;
    hub_.Locked([&] {
      got.swap(server->held);
      server->held_bytes = 0;
      dropped = server->held_dropped;
    });
    if (dropped != dropped_said) {
      dropped_said = dropped;
      Status(std::to_string(dropped) + " datagrams dropped so far: they came faster than shown");
    }
    const Clock::time_point now = Clock::now();
    for (const HeldDatagram& d : got) {
      if (d.from != last_from) {
        last_from = d.from;
        if (std::find(known.begin(), known.end(), d.from) == known.end()) {
          known.push_back(d.from);
          Status("datagrams from " + (d.from.empty() ? std::string("an unknown sender") : d.from));
        }
      }
      if (labelled) out_.SetLabel(d.from);
      if (playing && serving.turns) serving.turns->Received(d.data.get(), d.length, now);
      if (s_.output.lines == LineMode::kNone) {
        out_.Data(d.data.get(), d.length, offset);
        offset += d.length;
      } else {
        lines_.Feed(d.data.get(), d.length, show);
      }
      if (!out_.ok()) break;
    }
    if (final && s_.output.lines != LineMode::kNone) {
      std::string rest = lines_.TakeRest();
      if (!rest.empty()) show(rest, rest.size());
    }
    return out_.Flush();
  };
  LinkEvents events;
  Rounds rounds;
  rounds.idle = kIdle;
  rounds.receive = [&](Clock::time_point&) {
    bool stop = false;
    hub_.Locked([&] {
      events = server->events;
      stop = hub_.stop;
    });
    if (!drain(events.closed) || stop) return Step::kStop;
    if (events.closed) {
      // Receiving ended without us (an empty datagram or a failed receive): the read thread
      // is done, so the object can go and a new one take the port.
      Status("receive failed: " + DescribeError(events.close_error) + "; listening again");
      server.reset();
      if (int error = listen()) {
        server.reset();
        result = Fail("listen", error);
        return Step::kStop;
      }
      playing = s_.turns;
      if (playing) StartServing(serving);
      served_until = 0;
      return Step::kAgain;
    }
    return Step::kGoOn;
  };
  rounds.send = [&](const std::string& bytes) {
    sent_ok(SendBytes(*server, bytes));
    return true;
  };
  if (Serves()) {
    rounds.serve = [&](Clock::time_point& wake) {
      // Each play starts with a datagram from the host, and goes to whoever sent last.
      if (!playing && events.datagrams > served_until) {
        served_until = events.datagrams;
        StartServing(serving);
        playing = true;
      }
      if (playing) {
        PumpResult pumped = Pump(serving, wake, send);
        if (pumped != PumpResult::kWaiting) {
          playing = false;
          out_.EndProgress();
          if (s_.turns && !server_.mismatch_stop()) {
            StartServing(serving);
            playing = true;
          }
        }
      }
      return Step::kGoOn;
    };
  }
  Loop(rounds);
  if (!server) return result;
  server.reset();
  return result;
}

int Session::RunTcpListen() {
  struct Connection {
    std::unique_ptr<Link> link;
    int id = 0;
    std::uint64_t offset = 0;
    LineSplitter lines{LineMode::kNone};
    Serving serving;
    bool maybe_orphan = false;  // no read thread may have started
    Clock::time_point accepted;
    std::string peer;  // address:port
    bool announced = false;
    bool served = false;  // the recording is over: hang up once the queue went out
    bool hung_up = false;
    // What is sent to the client goes out on its own thread; destroyed before link.
    std::unique_ptr<Outlet> outlet;
  };
  // A connection's link is closed first, so that a send waiting for a client that does not
  // read fails; one that still hangs keeps the link and the outlet until the process ends.
  auto close_connection = [](Connection& c, Clock::time_point deadline) {
    c.link->Disconnect();
    if (c.outlet && !c.outlet->Settle(std::max(Clock::duration::zero(), deadline - Clock::now())) &&
        c.outlet->Leave()) {
      c.outlet.release();
      c.link.release();
    }
    c.outlet.reset();
    c.link.reset();
  };
  Recorder* recorder = recorder_.active() ? &recorder_ : nullptr;
  std::vector<Connection> accepted;  // under the hub's lock
  int next_id = 0;                   // under the hub's lock
  Listener listener(hub_, [&](SocketHandle handle) {
    SocketEnds ends = EndsOf(handle);
    Connection c;
    c.peer = ends.peer.empty() ? "an unknown peer" : ends.peer;
    c.link.reset(new Link(hub_, recorder));
    c.link->SetBufferSize(kSocketBuffer);
    c.link->SetEolFormat(EolFormat(s_.output.lines));
    c.lines = LineSplitter(s_.output.lines);
    c.link->AcceptServiceSocket(handle);
    // AcceptServiceSocket closes a handle whose peer is already gone without starting a
    // thread; a thread that started and ended at once looks the same here but reports its end.
    c.maybe_orphan = c.link->GetSocketState() != kStateConnected;
    c.accepted = Clock::now();
    c.id = ++next_id;
    accepted.push_back(std::move(c));
    return true;
  });
  if (!listener.Create(kSocketTcp, 0)) {
    int error = listener.GetLastError();
    listener.Disconnect();
    return Fail("listen", error);
  }
  if (!Listen(listener, s_.channel, 16)) {
    int error = listener.GetLastError();
    listener.Disconnect();
    return Fail("listen", error);
  }
  if (!StartRecording()) {
    listener.Disconnect();
    return kExitFailure;
  }
  Status(Listening(s_.channel));

  std::vector<Connection> connections;
  int result = kExitOk;
  // With stamps or a hex dump every unit names its sender; raw data and bare lines say so on
  // standard error when the sender changes while several are connected.
  const bool labelled = s_.output.hex || s_.output.timestamps || s_.output.label;
  bool hinted = false;
  int last_sender = 0;
  Rounds rounds;
  rounds.idle = kIdle;
  rounds.receive = [&](Clock::time_point&) {
    bool stop = false, failed = false;
    hub_.Locked([&] {
      for (Connection& c : accepted) connections.push_back(std::move(c));
      accepted.clear();
      stop = hub_.stop;
      failed = listener.failed;
    });
    for (auto it = connections.begin(); it != connections.end();) {
      Connection& c = *it;
      const std::string name = "connection " + std::to_string(c.id);
      if (!c.announced) {
        c.announced = true;
        Status(name + " accepted from " + c.peer);
        Link* link = c.link.get();
        c.outlet.reset(new Outlet(hub_, [link](const unsigned char* data, std::size_t length) {
          return link->Send(data, static_cast<int>(length)) >= 0;
        }));
        Outlet* outlet = c.outlet.get();
        c.serving.room = [outlet] { return outlet->Room(); };
        c.serving.label = name + ": ";
        if (Serves()) StartServing(c.serving);
      }
      if (c.served && !c.hung_up && (c.outlet->queued() == 0 || c.outlet->failed())) {
        // The device has nothing more to say: hang up, as the end of a replayed file does.
        c.link->Disconnect();
        c.hung_up = true;
      }
      bool closed = hub_.Locked([&] { return c.link->events.closed; });
      if (labelled) out_.SetLabel(c.peer);
      // Said just before the data it names is shown, so that data arriving while this loop
      // looks cannot slip out under the previous sender's name.
      auto name_sender = [&] {
        if (!labelled && connections.size() > 1 && last_sender != c.id) {
          // Said on standard error, so that the data on standard output stays as it came.
          if (!hinted) Status("several clients: --label names each one's data on standard output");
          hinted = true;
          Status("from " + name + " (" + c.peer + "):");
        }
        last_sender = c.id;
      };
      Drain(*c.link, c.offset, closed, c.lines, name_sender, c.serving.turns.get());
      if (closed || (c.maybe_orphan && Clock::now() - c.accepted > std::chrono::seconds(2))) {
        Status(name + " (" + c.peer + ") closed");
        close_connection(c, Clock::now() + std::chrono::milliseconds(500));
        it = connections.erase(it);
        continue;
      }
      ++it;
    }
    if (!out_.ok()) return Step::kStop;
    if (failed) {
      result = FailText("accept failed: the listener stopped");
      return Step::kStop;
    }
    return stop ? Step::kStop : Step::kGoOn;
  };
  // Standard input goes to every client: held back while no client has room, and lost
  // (oldest first) by a client that falls behind the others.
  rounds.ready = [&] {
    bool any = false;
    for (Connection& c : connections) {
      if (!c.outlet || c.hung_up) continue;
      any = true;
      if (c.outlet->Room()) return true;
    }
    return !any;
  };
  rounds.send = [&](const std::string& bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    conversation_.Send(data, bytes.size(), [&] {
      for (Connection& c : connections) {
        if (!c.outlet || c.hung_up) continue;
        c.outlet->Push(bytes, c.outlet->Room() ? static_cast<std::size_t>(-1) : kOutletQueue,
                       false);
      }
      return true;
    });
    return true;
  };
  if (Serves()) {
    rounds.serve = [&](Clock::time_point& wake) {
      for (Connection& c : connections) {
        if ((!c.serving.player && !c.serving.turns) || c.served || !c.outlet) continue;
        auto send = [&](const unsigned char* data, std::size_t length) {
          if (c.outlet->failed()) return false;
          c.outlet->Push(std::string(reinterpret_cast<const char*>(data), length));
          return true;
        };
        if (Pump(c.serving, wake, send) != PumpResult::kWaiting) {
          // Hung up once the queue went out (the next round looks).
          c.served = true;
          wake = Clock::now();
          out_.EndProgress();
        }
      }
      return Step::kGoOn;
    };
  }
  Loop(rounds);
  if (Stopped()) {
    for (Connection& c : connections) {
      const std::string unsent =
          Unsent(c.outlet.get(), "connection " + std::to_string(c.id) + " (" + c.peer + ")");
      if (!unsent.empty()) Status("stopped: " + unsent);
    }
  }
  hub_.Update([&] { listener.stopping = true; });
  // The accept thread ends without a hook: once it has ended, no connection can still be on
  // its way in, and what it accepted before the stop is in accepted.
  listener.DisconnectAndWait();
  hub_.Locked([&] {
    for (Connection& c : accepted) connections.push_back(std::move(c));
    accepted.clear();
  });
  // All closed first, so that their read threads and senders end side by side while the first
  // is waited for.
  for (Connection& c : connections) {
    c.link->Disconnect();
    if (c.outlet) c.outlet->Abandon();
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(500);
  for (Connection& c : connections) close_connection(c, deadline);
  connections.clear();
  return result;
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

 private:
  Session& session_;
};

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
  // Stamped once read: bytes that came in the meantime would be dated before they were sent,
  // and an answer's delay counted from then.
  if (turns != nullptr) {
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < count; ++i) turns->Received(pieces[i].data, pieces[i].length, now);
  }
  if (s_.output.lines == LineMode::kNone) {
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < count; ++i) length += pieces[i].length;
    out_.Data(pieces, count, peer.offset);
    peer.offset += length;
  } else {
    for (std::size_t i = 0; i < count && out_.ok(); ++i) {
      state.lines.Feed(pieces[i].data, pieces[i].length,
                       [&](const std::string& line, std::size_t consumed) {
                         out_.Data(line, peer.offset);
                         peer.offset += consumed;
                       });
    }
  }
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
  states_.erase(it);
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

int Session::RunEndpoint(Endpoint& endpoint) {
  endpoint_ = &endpoint;
  if (!endpoint.Open()) return kExitFailure;
  Forward sink(*this);
  int result = kExitOk;
  bool was_open = false, last = false, input_taken = false;
  // Starts the recording once the channel is open, and what is served with each connection.
  auto opened = [&] {
    if (was_open == endpoint.open()) return true;
    was_open = endpoint.open();
    // A connection that is gone ends its last line: what follows comes from the next one.
    if (!was_open) {
      for (auto& entry : states_) ShowRest(*const_cast<Peer*>(entry.first), entry.second);
      return true;
    }
    if (!StartRecording()) {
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
  };
  for (;;) {
    Clock::time_point wake = Clock::now() + kIdle;
    if (!opened()) break;
    const Event event = endpoint.Poll(wake, sink);
    if (event == Event::kFailed) result = kExitFailure;
    if (event != Event::kNone || last || !out_.ok() || Stopped() || !opened()) break;
    if (!endpoint.open()) {
      hub_.Wait(seen_, wake);
      continue;
    }
    if (!SendInput(endpoint, wake, input_taken, result)) break;
    if (Serves() && !Serve(endpoint, wake, last, result)) break;
    if (last) continue;
    hub_.Wait(seen_, wake);
  }
  // What was taken still goes out, unless the run is stopped: then it is said.
  if (result == kExitOk && !Stopped() && endpoint.lingers() &&
      !endpoint.Flush(seen_, Clock::time_point::max()))
    result = kExitFailure;
  if (Stopped()) endpoint.SayUnsent();
  if (!endpoint.Close(&sink)) result = kExitFailure;
  for (auto& entry : states_) ShowRest(*const_cast<Peer*>(entry.first), entry.second);
  states_.clear();
  endpoint_ = nullptr;
  return result;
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
