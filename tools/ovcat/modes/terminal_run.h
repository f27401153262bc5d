// The terminal mode's run (terminal.h), shared by its files: the run itself in terminal.cpp,
// the commands that work the serial line in terminal_line.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "endpoint.h"
#include "hub.h"
#include "input.h"
#include "lines.h"
#include "output.h"
#include "recording.h"
#include "run_frame.h"
#include "session.h"

namespace ovcat {

inline std::string OnOff(bool on) { return on ? "on" : "off"; }

// A run over one channel on a terminal of its own: keys to the channel as they are typed, what
// the channel sends to the screen, and the escape key's commands, each said on a status line.
class Terminal : public Sink {
 public:
  explicit Terminal(const Settings& settings)
      : s_(settings), out_(settings.output, Clock::now()), frame_(hub_, out_, s_) {}

  int Run();
  bool abandoned_input() const { return input_.abandoned(); }

 private:
  enum class Prompt { kNone, kRate, kRecord };

  // Sink: what the channel sent, shown; a device or connection that is gone ends its line.
  void Take(Peer& peer, const OutputPiece* pieces, std::size_t count) override;
  void Left(Peer& peer) override;

  int RunEndpoint(Endpoint& endpoint);
  // The keys typed since the last round. False once the channel failed.
  bool TakeKeys(Endpoint& endpoint);
  void Key(unsigned char key, Endpoint& endpoint);
  void Command(unsigned char key, Endpoint& endpoint);
  void PromptKey(unsigned char key, Endpoint& endpoint);
  // The R command: what is received from now on, recorded exactly to path; and the end of it.
  void Record(const std::string& path);
  void StopRecording();
  // Why R may not write path: a file the run itself reads or writes; empty when it may.
  std::string InUse(const std::string& path) const;
  // Typed bytes on their way: line ends mapped, echoed when asked, then queued for the channel.
  void Typed(const std::string& bytes);
  void Queue(const std::string& sent);
  // send:crlf-to-lf: a CR typed with no key after it, sent as it is.
  void SendHeldCr();
  bool SendQueued(Endpoint& endpoint);
  // Bytes shown as the channel's are (a local echo), with the display mapping.
  // held_cr: show:crlf-to-lf's CR that ended the bytes before.
  void Show(const unsigned char* data, std::size_t length, std::uint64_t& offset, bool& held_cr);

  void Break(Endpoint& endpoint);
  void ToggleLine(Endpoint& endpoint, bool dtr);
  void SetRate(Endpoint& endpoint, const std::string& text);
  void ShowLines(Endpoint& endpoint);
  // Applies change; says what it did or why not. False when refused or impossible.
  bool Control(Endpoint& endpoint, const LineControl& change, const std::string& what);

  // One status line, in its own colour; an error or a refusal in another.
  void Say(const std::string& text, bool error = false);
  void Help();
  bool Stopped() {
    return hub_.Locked([&] { return hub_.stop; });
  }

  Settings s_;
  Hub hub_;
  Output out_;
  RunFrame frame_;
  StandardInput input_{hub_};
  std::uint64_t seen_ = 0;
  LineSplitter lines_{s_.output.lines};
  std::uint64_t offset_ = 0, echo_offset_ = 0;
  bool at_line_start_ = true;
  bool colour_ = false;
  bool escaped_ = false;
  bool hex_input_ = false;
  int nibble_ = -1;  // hex input: the first digit of a pair
  Prompt prompt_ = Prompt::kNone;
  std::string answer_;
  std::string queued_;  // typed, not yet taken by the channel
  bool quit_ = false;
  std::unique_ptr<Recorder> recording_;  // the R command's
  std::string recording_path_, recording_timing_;
  std::map<std::string, std::string> timings_;  // each timing file R wrote: whose it is
  std::uint64_t recorded_ = 0;
  // send:crlf-to-lf: a CR typed, waiting until held_until_ for a LF; show:crlf-to-lf: a CR that
  // ended what was received, or what was echoed, not shown yet.
  bool held_cr_ = false, shown_cr_ = false, echoed_cr_ = false;
  Clock::time_point held_until_;
  bool said_away_ = false;
  bool said_no_input_ = false;  // typed into a replay, and said so
  LineState line_;
  Clock::time_point break_end_ = Clock::time_point::max();
};

}  // namespace ovcat
