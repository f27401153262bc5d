/*
 * Writes received data to standard output as raw bytes, lines or a hex dump, stamped and labelled
 * on request, and keeps messages and a progress line on standard error. Data picks the form: plain
 * output goes around stdio through WriteDirect, the rest through Write, which stdio buffers until
 * a flush. The first failure clears ok_, and later calls then write nothing to standard output.
 * Messages erase the progress line before they appear, as does data when standard output is a
 * terminal.
 */
#include "output.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform.h"

namespace ovcat {

std::string Terminator(LineMode mode) {
  switch (mode) {
    case LineMode::kCrLf:
      return "\r\n";
    case LineMode::kLf:
      return "\n";
    case LineMode::kCr:
      return "\r";
    case LineMode::kNul:
      return std::string(1, '\0');
    default:
      return "";
  }
}

namespace {

// Floor division, for times before 1970 too.
std::int64_t FloorDivide(std::int64_t value, std::int64_t by) {
  // C++ division rounds toward zero, so a negative remainder takes one more off: -1 by 1000 gives
  // 0 - 1 = -1. The divisor must be positive.
  return value / by - (value % by < 0 ? 1 : 0);
}

}  // namespace

// An unknown name returns false and leaves style as it was.
bool StampStyleNamed(const std::string& name, StampStyle& style) {
  static const struct {
    const char* name;
    StampStyle style;
  } kStyles[] = {{"start", StampStyle::kStart},
                 {"delta", StampStyle::kDelta},
                 {"wall", StampStyle::kWall},
                 {"iso", StampStyle::kIso}};
  for (const auto& known : kStyles)
    if (name == known.name) {
      style = known.style;
      return true;
    }
  return false;
}

std::string StampText(StampStyle style, Clock::duration since_start, Clock::duration since_previous,
                      std::int64_t wall_ms, long offset_seconds) {
  char text[64];
  if (style == StampStyle::kStart || style == StampStyle::kDelta) {
    const bool delta = style == StampStyle::kDelta;
    const double seconds =
        std::chrono::duration<double>(delta ? since_previous : since_start).count();
    // Both forms pad to eleven characters, so stamps line up; a delta also shows its sign, as in
    // "[  +0.250000] " for a quarter of a second.
    std::snprintf(text, sizeof text, delta ? "[%+11.6f] " : "[%11.6f] ", seconds);
    return text;
  }
  // The local time as milliseconds since 1970 in the local zone, split into the day and the
  // time of day; the day into the date (the proleptic Gregorian calendar, in eras of 400
  // years of 146097 days from 0000-03-01).
  const std::int64_t local = wall_ms + static_cast<std::int64_t>(offset_seconds) * 1000;
  const std::int64_t days = FloorDivide(local, 86400000);
  // Never negative, because days was rounded down: local = -1 gives day -1 and 86399999 ms, which
  // is 23:59:59.999.
  const std::int64_t of_day = local - days * 86400000;
  const int hour = static_cast<int>(of_day / 3600000), minute = of_day / 60000 % 60,
            second = of_day / 1000 % 60, milli = of_day % 1000;
  if (style == StampStyle::kWall) {
    std::snprintf(text, sizeof text, "[%02d:%02d:%02d.%03d] ", hour, minute, second, milli);
    return text;
  }
  // Counts days from 0000-03-01 instead of 1970-01-01. Starting years in March puts the leap day
  // last, so it shifts no other month. Day 0 becomes 719468, which is era 4 and day 135080 of it.
  const std::int64_t shifted = days + 719468;
  const std::int64_t era = FloorDivide(shifted, 146097);
  const std::int64_t of_era = shifted - era * 146097;
  // Takes out the leap days before dividing by 365, so that the last day of a leap year does not
  // spill into the next one. Day 135080 gives (135080 - 92 + 3 - 0) / 365 = 369, and of_year is
  // then 306.
  const std::int64_t year_of_era =
      (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
  const std::int64_t of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // From March on, every five months have 153 days, which this line and the next use to find month
  // and day without a table. Day 306 gives month 10 from March and day 1, so January 1.
  const std::int64_t from_march = (5 * of_year + 2) / 153;
  const int day = static_cast<int>(of_year - (153 * from_march + 2) / 5 + 1);
  const int month = static_cast<int>(from_march < 10 ? from_march + 3 : from_march - 9);
  // January and February close a year that began in March, so they belong to the next calendar
  // year: 369 + 1600 + 1 = 1970.
  const long long year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  // The sign is printed on its own, so the hours and minutes come from the absolute value: -12600
  // seconds reads -03:30.
  const long offset_minutes = std::labs(offset_seconds) / 60;
  std::snprintf(text, sizeof text, "[%04lld-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld] ", year,
                month, day, hour, minute, second, milli, offset_seconds < 0 ? '-' : '+',
                offset_minutes / 60, offset_minutes % 60);
  return text;
}

// previous_ begins at start, so the first delta stamp measures from the start of the run.
Output::Output(const OutputOptions& options, Clock::time_point start)
    : options_(options),
      start_(start),
      previous_(start),
      stderr_terminal_(IsTerminal(2)),
      stdout_terminal_(IsTerminal(1)) {
  // Lines and dumps are many small writes, flushed once per batch of received data.
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
}

Output::~Output() { EndProgress(); }

void Output::Write(const char* data, std::size_t length) {
  if (!ok_ || length == 0) return;
  // Progress shares the terminal with the data when both streams are on it.
  if (stdout_terminal_) ClearProgress();
  if (crlf_) {
    // A raw terminal moves down without going back to the line's start.
    for (std::size_t i = 0; i < length && ok_; ++i) {
      if (data[i] == '\n' && std::fputc('\r', stdout) == EOF) ok_ = false;
      if (std::fputc(data[i], stdout) == EOF) ok_ = false;
    }
    return;
  }
  if (std::fwrite(data, 1, length, stdout) != length) ok_ = false;
}

// Each call moves previous_, so a delta stamp counts from the last stamp made; call it once per
// item shown. The label, if there is one, is already part of the result.
std::string Output::Stamp() {
  const Clock::time_point now = Clock::now();
  std::int64_t wall_ms = 0;
  long offset = 0;
  if (options_.stamps == StampStyle::kWall || options_.stamps == StampStyle::kIso) {
    using std::chrono::system_clock;
    wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  system_clock::now().time_since_epoch())
                  .count();
    offset = UtcOffsetSeconds(FloorDivide(wall_ms, 1000));
  }
  const std::string text =
      StampText(options_.stamps, now - start_, now - previous_, wall_ms, offset);
  previous_ = now;
  return label_.empty() ? text : text + label_ + " ";
}

// Appends rows of sixteen bytes: offset, hex digits with a gap after the eighth, then the
// printable ASCII characters, with a dot for others. indent and offset share the 96-byte line
// buffer, so indent must stay short.
void AppendHexRows(std::string& text, const unsigned char* data, std::size_t length,
                   std::uint64_t offset, const char* indent) {
  static const char kDigits[] = "0123456789abcdef";
  for (std::size_t row = 0; row < length; row += 16) {
    char line[96];
    std::snprintf(line, sizeof line, "%s%08llx  ", indent,
                  static_cast<unsigned long long>(offset + row));
    text += line;
    std::string ascii;
    for (std::size_t i = 0; i < 16; ++i) {
      if (row + i < length) {
        unsigned char c = data[row + i];
        text += kDigits[c >> 4];
        text += kDigits[c & 15];
        text += ' ';
        ascii += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
      } else {
        // Blanks stand in for the missing bytes of a short last row, so that its text column lines
        // up with the rows above.
        text += "   ";
      }
      if (i == 7) text += ' ';
    }
    text += " |" + ascii + "|\n";
  }
}

void Output::Hex(const unsigned char* data, std::size_t length, std::uint64_t offset) {
  // A row at a time, as the rest of the output goes through Write.
  for (std::size_t row = 0; row < length; row += 16) {
    std::string text;
    AppendHexRows(text, data + row, std::min<std::size_t>(16, length - row), offset + row, "");
    Write(text);
  }
}

bool Output::WriteDirect(const OutputPiece* pieces, std::size_t count) {
  if (!ok_) return false;
  if (stdout_terminal_) ClearProgress();
  // Whatever stdio holds goes first, so that the bytes stay in order.
  if (std::fflush(stdout) != 0 || !WriteStandardOutput(pieces, count)) ok_ = false;
  return ok_;
}

// Plain pieces go out together in one call; otherwise each is shown by itself, and offset moves on
// by its length so that a dump's addresses run through all of them.
bool Output::Data(const OutputPiece* pieces, std::size_t count, std::uint64_t offset) {
  if (Plain()) {
    Shown();
    return WriteDirect(pieces, count);
  }
  for (std::size_t i = 0; i < count && ok_; ++i) {
    Data(pieces[i].data, pieces[i].length, offset);
    offset += pieces[i].length;
  }
  return ok_;
}

bool Output::Flush() {
  if (ok_ && std::fflush(stdout) != 0) ok_ = false;
  return ok_;
}

bool Output::Data(const unsigned char* data, std::size_t length, std::uint64_t offset) {
  if (!ok_) return false;
  if (!options_.timestamps) Shown();
  if (Plain()) {
    OutputPiece piece{data, length};
    // An empty piece counts as success without a write.
    return length == 0 || WriteDirect(&piece, 1);
  }
  if (options_.hex) {
    if (options_.timestamps)
      Write(Stamp() + std::to_string(length) + " bytes\n");
    else if (!label_.empty())
      Write(label_ + " " + std::to_string(length) + " bytes\n");
    Hex(data, length, offset);
  } else if (options_.lines != LineMode::kNone) {
    // Drops the line end that came with the data, as a single LF is written below instead.
    // "ab\r\n" shows two bytes under kCrLf, but three under kLf, where the CR is data. Under kNul
    // nothing is cut.
    std::size_t text = length;
    if (text > 0 && options_.lines == LineMode::kCr && data[text - 1] == '\r') {
      --text;
    } else if (text > 0 && options_.lines != LineMode::kNul && data[text - 1] == '\n') {
      --text;
      if (options_.lines == LineMode::kCrLf && text > 0 && data[text - 1] == '\r') --text;
    }
    if (options_.timestamps) Write(Stamp());
    if (Labelled()) Write(label_ + " ");
    Write(reinterpret_cast<const char*>(data), text);
    Write("\n", 1);
  } else {
    if (options_.timestamps) {
      // A chunk may have ended in the middle of a line; the stamp then starts a new one.
      if (!at_line_start_) Write("\n", 1);
      Write(Stamp());
    } else if (Labelled() && label_ != last_label_) {
      // Raw data is named where its sender changes, on a line of its own.
      if (!at_line_start_) Write("\n", 1);
      Write(label_ + " ");
      last_label_ = label_;
    }
    Write(reinterpret_cast<const char*>(data), length);
    // An empty chunk leaves the position as it was.
    if (length > 0) at_line_start_ = data[length - 1] == '\n';
  }
  return ok_;
}

// Events appear only in a dump or with timestamps; otherwise standard output carries nothing but
// the data, and the call just returns ok_.
bool Output::Event(const std::string& text) {
  if (!ok_ || (!options_.hex && !options_.timestamps)) return ok_;
  if (!at_line_start_) Write("\n", 1);
  if (options_.timestamps) {
    Write(Stamp());
  } else {
    Shown();
    if (!label_.empty()) Write(label_ + " ");
  }
  Write("-- " + text + "\n");
  at_line_start_ = true;
  return ok_;
}

void Output::Status(const std::string& message) {
  if (options_.quiet) return;
  ClearProgress();
  // A notice_ handler, when set, takes the message in place of standard error; its flag tells
  // errors from status messages.
  if (notice_) return notice_(message, false);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
}

// Unlike Status, this ignores quiet.
void Output::Error(const std::string& message) {
  ClearProgress();
  if (notice_) return notice_(message, true);
  std::fprintf(stderr, "ovcat: %s\n", message.c_str());
  std::fflush(stderr);
}

void Output::ClearProgress() {
  if (!progress_shown_) return;
  // Returns to the line's start, overwrites the widest text drawn with blanks, and returns again.
  std::fprintf(stderr, "\r%*s\r", static_cast<int>(progress_width_), "");
  std::fflush(stderr);
  progress_shown_ = false;
}

void Output::Progress(const std::string& label, std::uint64_t done, std::uint64_t total) {
  if (!stderr_terminal_ || options_.quiet) return;
  Clock::time_point now = Clock::now();
  // The first call only starts the timing. Nothing is drawn during the first second, so short jobs
  // show no progress, and redraws are at least 200 ms apart.
  if (!progress_started_) {
    progress_started_ = true;
    progress_since_ = now;
    progress_drawn_ = now;
    return;
  }
  if (now - progress_since_ < std::chrono::seconds(1) ||
      now - progress_drawn_ < std::chrono::milliseconds(200))
    return;
  // Asked at every redraw: a job can be moved to the background and back while it runs.
  if (!IsForegroundTerminal(2)) {
    ClearProgress();
    return;
  }
  progress_drawn_ = now;
  char text[200];
  int percent = total > 0 ? static_cast<int>(done * 100 / total) : 0;
  int width = std::snprintf(text, sizeof text, "%s: %llu of %llu bytes (%d%%)", label.c_str(),
                            static_cast<unsigned long long>(done),
                            static_cast<unsigned long long>(total), percent);
  if (width < 0) return;
  // snprintf returns the length the whole text would have had, so a cut text is counted as the 199
  // characters that fit.
  std::size_t shown = std::min<std::size_t>(static_cast<std::size_t>(width), sizeof text - 1);
  // Blanks cover what a longer earlier text left behind: after a width of 40, a text of 35 gets
  // five.
  std::fprintf(stderr, "\r%s%*s", text,
               static_cast<int>(progress_width_ > shown ? progress_width_ - shown : 0), "");
  std::fflush(stderr);
  progress_width_ = std::max(progress_width_, shown);
  progress_shown_ = true;
}

void Output::EndProgress() {
  ClearProgress();
  // The next Progress call begins a new job, with its own second of silence.
  progress_started_ = false;
  progress_width_ = 0;
}

}  // namespace ovcat
