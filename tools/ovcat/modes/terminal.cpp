#include "terminal.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "constants.h"
#include "endpoint.h"
#include "hub.h"
#include "input.h"
#include "keys.h"
#include "lines.h"
#include "outlet.h"
#include "output.h"
#include "raw_terminal.h"
#include "run_frame.h"
#include "terminal_run.h"

namespace ovcat {

namespace {

// send:crlf-to-lf: how long a typed CR waits for a LF after it (a pasted CR LF whose halves came
// apart) before it is sent alone, as Enter.
constexpr auto kCrWait = std::chrono::milliseconds(300);

const char* ShowMapName(ShowMap map) {
  switch (map) {
    case ShowMap::kLfToCrLf:
      return "lf-to-crlf";
    case ShowMap::kCrToCrLf:
      return "cr-to-crlf";
    case ShowMap::kCrLfToLf:
      return "crlf-to-lf";
    default:
      return "none";
  }
}

const char* SendMapName(SendMap map) {
  switch (map) {
    case SendMap::kCrToLf:
      return "cr-to-lf";
    case SendMap::kCrToCrLf:
      return "cr-to-crlf";
    case SendMap::kLfToCrLf:
      return "lf-to-crlf";
    case SendMap::kCrLfToLf:
      return "crlf-to-lf";
    default:
      return "none";
  }
}

// What the m command goes through, both directions at a time: first the shown line ends as
// they were before (LF, then CR, as a new line; then the bytes as they are), then a device
// that takes CR LF for Enter, then one that takes LF.
const struct {
  ShowMap show;
  SendMap send;
} kMapCycle[] = {{ShowMap::kLfToCrLf, SendMap::kNone},
                 {ShowMap::kCrToCrLf, SendMap::kNone},
                 {ShowMap::kNone, SendMap::kNone},
                 {ShowMap::kNone, SendMap::kCrToCrLf},
                 {ShowMap::kLfToCrLf, SendMap::kCrToLf}};

// A CR LF pair as a LF, also when its CR ended the bytes before (held then in held_cr, for
// the bytes after to decide); a lone CR or LF as it is.
std::string CrLfToLf(const unsigned char* data, std::size_t length, bool& held_cr) {
  std::string mapped;
  for (std::size_t i = 0; i < length; ++i) {
    if (held_cr && data[i] != '\n') mapped += '\r';
    held_cr = data[i] == '\r';
    if (!held_cr) mapped += static_cast<char>(data[i]);
  }
  return mapped;
}

// What the stamps the t command turns on say.
std::string StampStyleSaid(StampStyle style) {
  switch (style) {
    case StampStyle::kDelta:
      return ": seconds since the one before";
    case StampStyle::kWall:
      return ": the local time of day";
    case StampStyle::kIso:
      return ": the local date and time";
    default:
      return ": seconds since the start";
  }
}

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<unsigned char>(std::tolower(c));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

}  // namespace
void Terminal::Say(const std::string& text, bool error) {
  std::string line = at_line_start_ ? "" : "\r\n";
  if (colour_) line += error ? "\x1b[1;31m" : "\x1b[1;36m";
  line += "[ovcat] " + text;
  if (colour_) line += "\x1b[0m";
  line += "\r\n";
  out_.Flush();
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  at_line_start_ = true;
  out_.LineEnded();
}

void Terminal::Help() {
  const std::string e = EscapeKeyName(s_.terminal.escape);
  Say(e + " then: q quit, b break, d DTR, r RTS, B rate, l modem lines and settings, h hex " +
      "input, x hex display, e local echo, t timestamps, m line ends both ways, R record, " +
      "c clear, ? this list; " + e + " twice sends " + e);
}

void Terminal::Show(const unsigned char* data, std::size_t length, std::uint64_t& offset,
                    bool& held_cr) {
  const OutputOptions& o = out_.options();
  std::string mapped;
  // Whole lines (--lines) and dumps end their lines themselves.
  const bool mapping = !o.hex && o.lines == LineMode::kNone && s_.terminal.show != ShowMap::kNone;
  // A later dump's offsets count the bytes received, not what they were shown as.
  const std::uint64_t next = offset + length;
  if (mapping && s_.terminal.show == ShowMap::kCrLfToLf) {
    mapped = CrLfToLf(data, length, held_cr);
    data = reinterpret_cast<const unsigned char*>(mapped.data());
    length = mapped.size();
  } else if (mapping) {
    const unsigned char from = s_.terminal.show == ShowMap::kLfToCrLf ? '\n' : '\r';
    for (std::size_t i = 0; i < length; ++i) {
      if (data[i] == from) {
        mapped += "\r\n";
      } else {
        mapped += static_cast<char>(data[i]);
      }
    }
    data = reinterpret_cast<const unsigned char*>(mapped.data());
    length = mapped.size();
  }
  OutputPiece piece{data, length};
  ShowReceived(out_, o.lines, lines_, &piece, 1, offset);
  if (mapping) offset = next;
  out_.Flush();
  if (o.hex || o.lines != LineMode::kNone || o.timestamps)
    at_line_start_ = o.hex || o.lines != LineMode::kNone;
  else if (length > 0)
    at_line_start_ = data[length - 1] == '\n';
}

void Terminal::Take(Peer& peer, const OutputPiece* pieces, std::size_t count) {
  (void)peer;
  for (std::size_t i = 0; i < count && out_.ok(); ++i) {
    if (recording_) {
      recording_->Write(pieces[i].data, pieces[i].length);
      recorded_ += pieces[i].length;
    }
    Show(pieces[i].data, pieces[i].length, offset_, shown_cr_);
  }
}

std::string Terminal::InUse(const std::string& path) const {
  const struct {
    std::string path;
    const char* what;
  } kFiles[] = {{s_.record_path, "--record's file"},
                {s_.timing_path, "--timing's file"},
                {s_.record_timing_path, "--record's timing file"},
                {s_.conversation_path, "--conversation's file"},
                {s_.channel.kind == ChannelKind::kFile ? s_.channel.path : std::string(),
                 "the file replayed"}};
  for (const auto& file : kFiles) {
    std::error_code error;  // a file that is not there is none of them
    if (!file.path.empty() &&
        (file.path == path || std::filesystem::equivalent(file.path, path, error)))
      return path + " is " + file.what;
  }
  return "";
}

void Terminal::Record(const std::string& path) {
  if (path.empty()) return Say("not recording: no file given", true);
  // The recording's timing goes beside it, named as a --record's own beside a conversation, so
  // that it replays with its delays.
  const std::string timing = TimingBeside(path);
  std::string refusal = InUse(path);
  if (refusal.empty()) refusal = InUse(timing);
  if (refusal.empty() && timing == path)
    refusal = "its timing would go to " + timing + ", the recording itself";
  // dev.rec and dev.log would share dev.timing: the first one's would be lost.
  const auto earlier = timings_.find(timing);
  if (refusal.empty() && earlier != timings_.end() && earlier->second != path)
    refusal = "its timing would go to " + timing + ", the timing of " + earlier->second;
  if (!refusal.empty()) return Say("not recording: " + refusal + "; name the file otherwise", true);
  recording_.reset(new Recorder);
  const std::string error = recording_->Open(path, timing);
  if (!error.empty()) {
    recording_.reset();
    return Say(error, true);
  }
  recording_path_ = path;
  recording_timing_ = timing;
  timings_[timing] = path;
  recorded_ = 0;
  Say("recording what is received to " + path + ", its timing to " + timing + "; " +
      EscapeKeyName(s_.terminal.escape) + " R stops");
}

void Terminal::StopRecording() {
  const std::string error = recording_->Finish();
  recording_.reset();
  if (!error.empty()) return Say(error, true);
  Say("recorded " + std::to_string(recorded_) + " bytes to " + recording_path_ +
      ", their timing to " + recording_timing_);
}

void Terminal::Left(Peer& peer) {
  (void)peer;
  const std::string rest = lines_.TakeRest();
  if (rest.empty()) return;
  out_.Data(rest, offset_);
  offset_ += rest.size();
  out_.Flush();
  at_line_start_ = true;
}

void Terminal::Typed(const std::string& bytes) {
  std::string sent;
  for (char c : bytes) {
    if (s_.output.lines == LineMode::kNone && s_.terminal.send == SendMap::kCrLfToLf) {
      // A CR waits for the key after it, or for a while without one.
      const unsigned char key = static_cast<unsigned char>(c);
      sent += CrLfToLf(&key, 1, held_cr_);
      if (held_cr_) held_until_ = Clock::now() + kCrWait;
    } else if (c == '\r' && s_.output.lines != LineMode::kNone) {
      sent += Terminator(s_.output.lines);
    } else if (c == '\r' && s_.terminal.send == SendMap::kCrToLf) {
      sent += '\n';
    } else if (c == '\r' && s_.terminal.send == SendMap::kCrToCrLf) {
      sent += "\r\n";
    } else if (c == '\n' && s_.terminal.send == SendMap::kLfToCrLf) {
      sent += "\r\n";
    } else {
      sent += c;
    }
  }
  Queue(sent);
}

void Terminal::Queue(const std::string& sent) {
  // The keys before and after a command may be none: no unit to echo (and stamp).
  if (sent.empty()) return;
  if (s_.terminal.local_echo)
    Show(reinterpret_cast<const unsigned char*>(sent.data()), sent.size(), echo_offset_,
         echoed_cr_);
  queued_ += sent;
}

void Terminal::SendHeldCr() {
  if (!held_cr_) return;
  held_cr_ = false;
  Queue("\r");
}

bool Terminal::SendQueued(Endpoint& endpoint) {
  if (queued_.empty()) return true;
  if (!endpoint.takes_input()) {
    // A replay: said once, as the commands a file cannot do are said each time.
    if (!said_no_input_)
      Say("what is typed goes nowhere: " + s_.channel.text + " plays a recording", true);
    said_no_input_ = true;
    queued_.clear();
    return true;
  }
  if (!endpoint.open()) {
    if (!said_away_) Say(std::to_string(queued_.size()) + " bytes not sent: the channel is away");
    said_away_ = true;
    queued_.clear();
    return true;
  }
  said_away_ = false;
  if (!endpoint.Ready()) return true;
  const std::string bytes = std::move(queued_);
  queued_.clear();
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  frame_.observer().Sent(0, nullptr, data, bytes.size());
  return frame_.conversation.Send(data, bytes.size(),
                                  [&] { return endpoint.Send(data, bytes.size()); });
}

bool Terminal::TakeKeys(Endpoint& endpoint) {
  // Keys that wait for the channel to take them are held back in the input thread's buffer.
  if (queued_.size() >= kInputLimit) return SendQueued(endpoint);
  bool ended = false, failed = false;
  for (const std::string& chunk : input_.Take(LineMode::kNone, ended, failed)) {
    std::string plain;
    for (char c : chunk) {
      const unsigned char key = static_cast<unsigned char>(c);
      if (!escaped_ && prompt_ == Prompt::kNone && !hex_input_ && key != s_.terminal.escape) {
        plain += c;
        continue;
      }
      Typed(plain);
      plain.clear();
      Key(key, endpoint);
    }
    Typed(plain);
  }
  if (ended) {
    Say(failed ? "the terminal could not be read" : "the terminal closed", failed);
    quit_ = true;
  }
  return SendQueued(endpoint);
}

void Terminal::Key(unsigned char key, Endpoint& endpoint) {
  if (prompt_ != Prompt::kNone) return PromptKey(key, endpoint);
  if (escaped_) {
    escaped_ = false;
    return Command(key, endpoint);
  }
  if (key == s_.terminal.escape) {
    escaped_ = true;
    return;
  }
  // Hex input: pairs of digits, each pair a byte sent once it is whole; other keys are left out.
  const int value = HexValue(key);
  if (value < 0) return;
  if (nibble_ < 0) {
    nibble_ = value;
    return;
  }
  Typed(std::string(1, static_cast<char>(nibble_ * 16 + value)));
  nibble_ = -1;
}

void Terminal::Command(unsigned char key, Endpoint& endpoint) {
  OutputOptions o = out_.options();
  switch (key) {
    case 'q':
      SendHeldCr();
      Say("quit");
      quit_ = true;
      return;
    case 'b':
      return Break(endpoint);
    case 'd':
    case 'r':
      return ToggleLine(endpoint, key == 'd');
    case 'B':
      prompt_ = Prompt::kRate;
      answer_.clear();
      Say("new rate, Enter to set it, Esc to keep " + std::to_string(line_.baud) + ":");
      return;
    case 'l':
      return ShowLines(endpoint);
    case 'R':
      if (recording_) return StopRecording();
      prompt_ = Prompt::kRecord;
      answer_.clear();
      Say("record what is received to the file (its timing to its name with .timing for its "
          "extension), Enter to start, Esc not to:");
      return;
    case 'h':
      hex_input_ = !hex_input_;
      nibble_ = -1;
      if (!hex_input_) held_until_ = Clock::now() + kCrWait;
      Say(hex_input_ ? "hex input on: type pairs of hex digits" : "hex input off");
      return;
    case 'x':
    case 't':
      (key == 'x' ? o.hex : o.timestamps) ^= true;
      out_.Reconfigure(o);
      Say(std::string(key == 'x' ? "hex display " : "timestamps ") +
          OnOff(key == 'x' ? o.hex : o.timestamps) +
          (key == 't' && o.timestamps ? StampStyleSaid(o.stamps) : ""));
      return;
    case 'e':
      s_.terminal.local_echo = !s_.terminal.local_echo;
      Say("local echo " + OnOff(s_.terminal.local_echo));
      return;
    case 'm': {
      // The step after the one in force; from a --map the cycle does not have, its first.
      std::size_t next = 0;
      const std::size_t steps = sizeof kMapCycle / sizeof kMapCycle[0];
      for (std::size_t i = 0; i < steps; ++i)
        if (kMapCycle[i].show == s_.terminal.show && kMapCycle[i].send == s_.terminal.send)
          next = (i + 1) % steps;
      SendHeldCr();
      s_.terminal.show = kMapCycle[next].show;
      s_.terminal.send = kMapCycle[next].send;
      shown_cr_ = echoed_cr_ = false;
      Say(std::string("shown line ends: ") + ShowMapName(s_.terminal.show) +
          ", sent line ends: " + SendMapName(s_.terminal.send));
      return;
    }
    case 'c':
      std::fputs("\x1b[H\x1b[2J", stdout);
      at_line_start_ = true;
      Say("cleared");
      return;
    case '?':
      return Help();
    default:
      if (key == s_.terminal.escape) return Typed(std::string(1, static_cast<char>(key)));
      Say("no command " + EscapeKeyName(s_.terminal.escape) + " " + EscapeKeyName(key) + "; " +
              EscapeKeyName(s_.terminal.escape) + " ? lists them",
          true);
  }
}

void Terminal::PromptKey(unsigned char key, Endpoint& endpoint) {
  const Prompt prompt = prompt_;
  if (key == '\r' || key == '\n' || key == 0x1b || key == 0x03) {
    prompt_ = Prompt::kNone;
    std::fputs("\r\n", stdout);
    at_line_start_ = true;
    if (key == 0x1b || key == 0x03)
      return Say(prompt == Prompt::kRate ? "rate kept" : "not recording");
    return prompt == Prompt::kRate ? SetRate(endpoint, answer_) : Record(answer_);
  }
  const bool takes = prompt == Prompt::kRate ? std::isdigit(key) && answer_.size() < 9
                                             : key >= 0x20 && key < 0x7f && answer_.size() < 4096;
  if ((key == 0x7f || key == 0x08) && !answer_.empty()) {
    answer_.pop_back();
    std::fputs("\b \b", stdout);
  } else if (takes) {
    answer_ += static_cast<char>(key);
    std::fputc(key, stdout);
  }
  std::fflush(stdout);
  at_line_start_ = false;
}

int Terminal::RunEndpoint(Endpoint& endpoint) {
  if (!endpoint.Open()) return kExitFailure;
  int result = kExitOk;
  bool was_open = false;
  Event how = Event::kNone;
  for (;;) {
    Clock::time_point wake = Clock::now() + kIdle;
    if (endpoint.open() != was_open) {
      was_open = endpoint.open();
      if (was_open && !frame_.Start()) {
        result = kExitFailure;
        break;
      }
      if (was_open) endpoint.Control(LineControl(), line_);
    }
    const Event event = how = endpoint.Poll(wake, frame_.observer().Watch(0, *this));
    frame_.observer().Round(0, endpoint);
    if (event == Event::kFailed) result = kExitFailure;
    if (event != Event::kNone || !out_.ok() || Stopped()) break;
    if (!TakeKeys(endpoint)) {
      result = kExitFailure;
      break;
    }
    if (quit_) break;
    // In hex input the pair after a CR says what it is.
    if (held_cr_ && !hex_input_ && Clock::now() >= held_until_) {
      SendHeldCr();
      if (!SendQueued(endpoint)) {
        result = kExitFailure;
        break;
      }
    }
    if (Clock::now() >= break_end_) {
      LineControl end;
      end.brk = 0;
      break_end_ = Clock::time_point::max();
      LineState state;
      if (endpoint.Control(end, state)) line_ = state;
    }
    hub_.Wait(seen_, std::min(std::min(wake, break_end_),
                              held_cr_ && !hex_input_ ? held_until_ : Clock::time_point::max()));
  }
  if (result == kExitOk && !Stopped() && endpoint.lingers() &&
      !endpoint.Flush(seen_, Clock::now() + std::chrono::seconds(2)))
    result = kExitFailure;
  if (!endpoint.Close(&frame_.observer().Watch(0, *this))) result = kExitFailure;
  frame_.observer().Closed(0, endpoint, how);
  return result;
}

int Terminal::Run() {
  std::string error;
  if (!EnterRawTerminal(error)) {
    out_.Error(error);
    return kExitFailure;
  }
  colour_ = TerminalColour();
  out_.ToTerminal([this](const std::string& text, bool failed) { Say(text, failed); });
  // After the terminal went raw, so that the watcher takes Ctrl-Z too.
  frame_.Watch();
  int result = kExitFailure;
  // As a run of one channel's: beside a conversation --timing is the conversation's, and the
  // recording's own timing has a name of its own.
  const std::string& record_timing =
      s_.conversation_path.empty() ? s_.timing_path : s_.record_timing_path;
  if (frame_.Prepare(record_timing, true, s_.channel.text)) {
    EndpointContext context{hub_, out_, s_};
    context.recorder = frame_.recorder.active() ? &frame_.recorder : nullptr;
    std::unique_ptr<Endpoint> endpoint = OpenEndpoint(s_.channel, context);
    frame_.observer().Opened(0, s_.channel.text);
    Say(s_.channel.text + ": a terminal; " + EscapeKeyName(s_.terminal.escape) + " ? lists the " +
        "commands, " + EscapeKeyName(s_.terminal.escape) + " q quits");
    input_.Start();
    result = RunEndpoint(*endpoint);
    if (recording_) StopRecording();
    endpoint.reset();
    input_.Stop();
  }
  LeaveRawTerminal();
  out_.ToTerminal(nullptr);
  return frame_.Finish(result);
}

int RunTerminal(const Settings& settings) {
  PlatformInit();
  std::unique_ptr<Terminal> terminal(new Terminal(settings));
  const int result = terminal->Run();
  std::fflush(stdout);
  // As a session's: a thread that could not be joined still refers to the hub.
  if (terminal->abandoned_input() || Outlet::AnyLeft()) terminal.release();
  return result;
}

}  // namespace ovcat
