// Standard output and standard error of ovcat: received data as raw bytes, lines or a hex
// dump, optionally stamped with the time since start, since the unit before or of the day;
// status, errors and progress on stderr.
// Used from the main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "clock.h"
#include "platform.h"
#include "recording.h"

namespace ovcat {

enum class LineMode { kNone, kCrLf, kLf, kCr, kNul };

// The bytes that end a line in that mode (none for kNone).
std::string Terminator(LineMode mode);

// What a stamp says (--timestamps=STYLE): the seconds since the run began (start, the bare
// --timestamps), since the unit shown before (delta; the first since the run began), the local
// time of day with milliseconds (wall), or the local date and time with milliseconds and the
// offset from UTC, ISO 8601 (iso).
enum class StampStyle { kStart, kDelta, kWall, kIso };

// The style --timestamps=NAME names; false for a name that is none.
bool StampStyleNamed(const std::string& name, StampStyle& style);

// A stamp as it starts a unit, brackets and a space after them: since_start or since_previous
// as seconds with microseconds (delta with its sign), or the wall clock's time wall_ms
// (milliseconds since 1970-01-01 UTC) where the local time is offset_seconds east of UTC.
std::string StampText(StampStyle style, Clock::duration since_start, Clock::duration since_previous,
                      std::int64_t wall_ms, long offset_seconds);

struct OutputOptions {
  bool hex = false;
  bool timestamps = false;
  StampStyle stamps = StampStyle::kStart;  // what timestamps say
  bool quiet = false;
  LineMode lines = LineMode::kNone;
  bool label = false;  // each chunk or line starts with its sender's name, as with timestamps
};

// Appends a hex dump of data to text: rows of 16 bytes, each with its offset (counted from
// offset), the bytes in hex and as ASCII, and indent before it.
void AppendHexRows(std::string& text, const unsigned char* data, std::size_t length,
                   std::uint64_t offset, const char* indent);

class Output {
 public:
  Output(const OutputOptions& options, Clock::time_point start);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Shows one received unit: a chunk, or in line mode one line with its terminator (a last
  // line without one is shown as a line too). offset counts the bytes of that stream before
  // it, for the hex dump. Returns false once standard output has failed (a closed pipe).
  // Formatted output waits in the stdout buffer until Flush.
  bool Data(const unsigned char* data, std::size_t length, std::uint64_t offset);
  bool Data(const std::string& unit, std::uint64_t offset) {
    return Data(reinterpret_cast<const unsigned char*>(unit.data()), unit.size(), offset);
  }
  // Several received chunks in a row, as that many calls of Data; plain bytes (no dump, no
  // stamps, no lines) go out in one gathered write.
  bool Data(const OutputPiece* pieces, std::size_t count, std::uint64_t offset);
  // Hands what is buffered to standard output; called before ovcat waits again.
  bool Flush();
  bool ok() const { return ok_; }
  // Names the sender of the units that follow (a listener's client) where a stamp or a hex
  // header is shown; empty for none.
  void SetLabel(const std::string& label) { label_ = label; }

  // Changes what is shown from the next unit on (a terminal's commands).
  void Reconfigure(const OutputOptions& options) { options_ = options; }
  const OutputOptions& options() const { return options_; }
  // A raw terminal: the lines ovcat makes itself (stamps, dumps, --lines) end with CR LF, and
  // status and error lines go to notice (error true for an error) instead of stderr.
  void ToTerminal(std::function<void(const std::string&, bool)> notice) {
    notice_ = std::move(notice);
    crlf_ = static_cast<bool>(notice_);
  }
  // Something else ended the line on the screen (a terminal's status line): a stamp or a
  // sender's name next needs no line end before it.
  void LineEnded() { at_line_start_ = true; }
  // An event that is not data (a change to a serial line), on a line of its own under the
  // sender's label, where --hex or --timestamps shows the traffic; nothing otherwise.
  bool Event(const std::string& text);

  // "channel: message" on stderr, unless quiet.
  void Status(const std::string& message);
  // Always shown.
  void Error(const std::string& message);

  // Bytes done of total, shown on stderr when it is a terminal with this process in front
  // (IsForegroundTerminal) and the work has gone on for a second; redrawn at most five times a
  // second.
  void Progress(const std::string& label, std::uint64_t done, std::uint64_t total);
  void EndProgress();

 private:
  void ClearProgress();
  void Write(const char* data, std::size_t length);
  void Write(const std::string& text) { Write(text.data(), text.size()); }
  // The stamp of a unit shown now, and the unit counted as shown.
  std::string Stamp();
  // A unit shown now, for the next delta.
  void Shown() {
    if (options_.stamps == StampStyle::kDelta) previous_ = Clock::now();
  }
  // Whether units start with their sender's name without a stamp: --label, and a sender.
  bool Labelled() const { return options_.label && !options_.timestamps && !label_.empty(); }
  void Hex(const unsigned char* data, std::size_t length, std::uint64_t offset);
  bool Plain() const {
    return !options_.hex && !options_.timestamps && options_.lines == LineMode::kNone &&
           !Labelled();
  }
  bool WriteDirect(const OutputPiece* pieces, std::size_t count);

  OutputOptions options_;
  Clock::time_point start_;
  Clock::time_point previous_;  // when the last unit was shown (the start before any)
  std::string label_;
  std::string last_label_;  // --label on raw data: the sender last named
  bool ok_ = true;
  bool at_line_start_ = true;
  bool crlf_ = false;
  std::function<void(const std::string&, bool)> notice_;
  bool stderr_terminal_;
  bool stdout_terminal_;
  bool progress_shown_ = false;
  std::size_t progress_width_ = 0;
  bool progress_started_ = false;
  Clock::time_point progress_since_;
  Clock::time_point progress_drawn_;
};

}  // namespace ovcat
