#include "output.h"

#include <algorithm>
#include <cstdio>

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

Output::Output(const OutputOptions& options, Clock::time_point start)
    : options_(options),
      start_(start),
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

std::string Output::Stamp() const {
  double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  char text[32];
  std::snprintf(text, sizeof text, "[%11.6f] ", seconds);
  return label_.empty() ? std::string(text) : text + label_ + " ";
}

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

bool Output::Data(const OutputPiece* pieces, std::size_t count, std::uint64_t offset) {
  if (Plain()) return WriteDirect(pieces, count);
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
  if (Plain()) {
    OutputPiece piece{data, length};
    return length == 0 || WriteDirect(&piece, 1);
  }
  if (options_.hex) {
    if (options_.timestamps)
      Write(Stamp() + std::to_string(length) + " bytes\n");
    else if (!label_.empty())
      Write(label_ + " " + std::to_string(length) + " bytes\n");
    Hex(data, length, offset);
  } else if (options_.lines != LineMode::kNone) {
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
      if (!at_line_start_) Write("\n", 1);
      Write(Stamp());
    } else if (Labelled() && label_ != last_label_) {
      // Raw data is named where its sender changes, on a line of its own.
      if (!at_line_start_) Write("\n", 1);
      Write(label_ + " ");
      last_label_ = label_;
    }
    Write(reinterpret_cast<const char*>(data), length);
    if (length > 0) at_line_start_ = data[length - 1] == '\n';
  }
  return ok_;
}

void Output::Status(const std::string& message) {
  if (options_.quiet) return;
  ClearProgress();
  if (notice_) return notice_(message, false);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
}

void Output::Error(const std::string& message) {
  ClearProgress();
  if (notice_) return notice_(message, true);
  std::fprintf(stderr, "ovcat: %s\n", message.c_str());
  std::fflush(stderr);
}

void Output::ClearProgress() {
  if (!progress_shown_) return;
  std::fprintf(stderr, "\r%*s\r", static_cast<int>(progress_width_), "");
  std::fflush(stderr);
  progress_shown_ = false;
}

void Output::Progress(const std::string& label, std::uint64_t done, std::uint64_t total) {
  if (!stderr_terminal_ || options_.quiet) return;
  Clock::time_point now = Clock::now();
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
  std::size_t shown = std::min<std::size_t>(static_cast<std::size_t>(width), sizeof text - 1);
  std::fprintf(stderr, "\r%s%*s", text,
               static_cast<int>(progress_width_ > shown ? progress_width_ - shown : 0), "");
  std::fflush(stderr);
  progress_width_ = std::max(progress_width_, shown);
  progress_shown_ = true;
}

void Output::EndProgress() {
  ClearProgress();
  progress_started_ = false;
  progress_width_ = 0;
}

}  // namespace ovcat
