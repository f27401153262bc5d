// Cutting a byte stream into lines, for every line ovcat cuts itself.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "output.h"

namespace ovcat {

// Splits a byte stream into lines the way MySocket::ReadString does: at LF (the LF kept), or
// at NUL (the NUL dropped); and, which the library's lines do not offer, at CR (kept).
class LineSplitter {
 public:
  explicit LineSplitter(LineMode mode)
      : delimiter_(mode == LineMode::kNul  ? '\0'
                   : mode == LineMode::kCr ? '\r'
                                           : '\n') {}

  // Calls emit(line, consumed) for each line completed by data: the line as kept, and the
  // bytes of the stream it took (its NUL included).
  template <typename Emit>
  void Feed(const unsigned char* data, std::size_t length, Emit&& emit) {
    pending_.append(reinterpret_cast<const char*>(data), length);
    std::string::size_type start = 0, end;
    // What was scanned before holds no delimiter, so a long line arriving in small pieces is
    // not scanned again and again.
    while ((end = pending_.find(delimiter_, std::max(start, scanned_))) != std::string::npos) {
      std::size_t keep = delimiter_ == '\0' ? end - start : end - start + 1;
      emit(pending_.substr(start, keep), end - start + 1);
      start = end + 1;
    }
    pending_.erase(0, start);
    scanned_ = pending_.size();
  }
  // What came after the last line end.
  std::string TakeRest() {
    scanned_ = 0;
    std::string rest;
    rest.swap(pending_);
    return rest;
  }
  std::size_t pending() const { return pending_.size(); }

 private:
  char delimiter_;
  std::string pending_;
  std::size_t scanned_ = 0;
};

// Shows received chunks: as they came without lines, else each whole line (the rest of a line
// waits in splitter for its end). offset counts the bytes of the stream shown, for the dump.
inline void ShowReceived(Output& out, LineMode lines, LineSplitter& splitter,
                         const OutputPiece* pieces, std::size_t count, std::uint64_t& offset) {
  if (lines == LineMode::kNone) {
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < count; ++i) length += pieces[i].length;
    out.Data(pieces, count, offset);
    offset += length;
    return;
  }
  for (std::size_t i = 0; i < count && out.ok(); ++i) {
    splitter.Feed(pieces[i].data, pieces[i].length,
                  [&](const std::string& line, std::size_t consumed) {
                    out.Data(line, offset);
                    offset += consumed;
                  });
  }
}

}  // namespace ovcat
