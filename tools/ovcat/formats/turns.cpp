#include "turns.h"

#include <algorithm>

namespace ovcat {
namespace {

std::string Escaped(const std::string& bytes) {
  return EscapeBytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Splits text at CR LF, LF or CR; open tells whether the last line has no line end.
std::vector<std::string> SplitLines(const std::string& text, bool& open) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  open = start < text.size();
  if (open) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace

Turns::Turns(const Conversation& conversation, const TurnOptions& options, Clock::time_point start)
    : conversation_(conversation), options_(options), last_(start), received_at_(start) {
  if (options_.speed <= 0) options_.speed = 1;
  for (const ConversationChunk& chunk : conversation.chunks)
    if (chunk.stream == kFromDevice) total_ += chunk.length;
}

void Turns::Received(const unsigned char* data, std::size_t length, Clock::time_point now) {
  if (length == 0) return;
  pending_.append(reinterpret_cast<const char*>(data), length);
  received_at_ = now;
}

bool Turns::RequestedLines() {
  while (lines_matched_ < expected_lines_.size()) {
    if (after_cr_ && !pending_.empty()) {
      if (pending_[0] == '\n') pending_.erase(0, 1);
      after_cr_ = false;
    }
    const std::string& want = expected_lines_[lines_matched_];
    std::size_t end = pending_.find_first_of("\r\n");
    if (end == std::string::npos) {
      // A request whose last line had no line end is complete without one.
      bool last = lines_matched_ + 1 == expected_lines_.size();
      if (last && expected_ends_open_ && pending_ == want) {
        pending_.clear();
        ++lines_matched_;
        continue;
      }
      // A line that can no longer become the one expected is a mismatch now.
      if (pending_.size() > want.size() || want.compare(0, pending_.size(), pending_) != 0) {
        mismatched_ = true;
        mismatch_ = "expected '" + Escaped(want) + "', got '" + Escaped(pending_) + "'";
        if (options_.on_mismatch == MismatchAction::kSkip) pending_.clear();
      }
      return false;
    }
    std::string line = pending_.substr(0, end);
    std::size_t taken = end + 1;
    if (pending_[end] == '\r') {
      if (taken < pending_.size() && pending_[taken] == '\n')
        ++taken;
      else
        after_cr_ = taken == pending_.size();
    }
    if (line != want) {
      mismatched_ = true;
      mismatch_ = "expected line '" + Escaped(want) + "', got '" + Escaped(line) + "'";
      if (options_.on_mismatch == MismatchAction::kSkip) pending_.erase(0, taken);
      return false;
    }
    pending_.erase(0, taken);
    ++lines_matched_;
  }
  return true;
}

bool Turns::Requested() {
  mismatched_ = false;
  switch (options_.match) {
    case MatchMode::kAny:
      if (pending_.empty()) return false;
      pending_.clear();
      return true;
    case MatchMode::kLine:
      return RequestedLines();
    case MatchMode::kExact:
      break;
  }
  std::size_t compared = std::min(pending_.size(), expected_.size());
  if (pending_.compare(0, compared, expected_, 0, compared) != 0) {
    mismatched_ = true;
    mismatch_ = "expected '" + Escaped(expected_) + "', got '" +
                Escaped(pending_.substr(0, std::max(compared, expected_.size()))) + "'";
    if (options_.on_mismatch == MismatchAction::kSkip) pending_.clear();
    return false;
  }
  if (pending_.size() < expected_.size()) return false;
  pending_.erase(0, expected_.size());
  return true;
}

Turns::Step Turns::Next(const unsigned char*& chunk, std::size_t& length, Clock::time_point& due) {
  const std::vector<ConversationChunk>& chunks = conversation_.chunks;
  for (;;) {
    if (index_ >= chunks.size()) {
      if (!options_.loop || chunks.empty()) return Step::kEnded;
      index_ = 0;
      done_ = 0;
      requests_ = 0;
    }
    const ConversationChunk& next = chunks[index_];
    if (next.stream == kFromDevice) {
      last_ += Seconds(next.delay / options_.speed);
      due = last_;
      chunk = conversation_.bytes.data() + next.offset;
      length = next.length;
      done_ += length;
      ++index_;
      return Step::kSend;
    }
    if (request_end_ == 0) {
      // Pieces of a request recorded one after another are one request.
      expected_.clear();
      request_end_ = index_;
      while (request_end_ < chunks.size() && chunks[request_end_].stream == kToDevice) {
        const ConversationChunk& piece = chunks[request_end_++];
        expected_.append(reinterpret_cast<const char*>(conversation_.bytes.data()) + piece.offset,
                         piece.length);
      }
      expected_lines_ = SplitLines(expected_, expected_ends_open_);
      lines_matched_ = 0;
      ++requests_;
    }
    if (!Requested()) {
      if (!mismatched_) return Step::kWaitHost;
      mismatch_ = "request " + std::to_string(requests_) + ": " + mismatch_;
      if (options_.on_mismatch != MismatchAction::kSkip) {
        // This host's conversation is over; a later Next starts nothing new.
        index_ = chunks.size();
        options_.loop = false;
      }
      return Step::kMismatch;
    }
    // The answer's delay counts from when the request was complete.
    last_ = std::max(last_, received_at_);
    index_ = request_end_;
    request_end_ = 0;
  }
}

}  // namespace ovcat
