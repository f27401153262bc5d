// A recorded conversation played as the device in turns: the device's chunks go out at their
// recorded delays, and before each of its answers the host must have sent the request that came
// before that answer in the recording.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "conversation.h"
#include "recording.h"

namespace ovcat {

enum class MatchMode {
  kExact,  // the request must be the recorded bytes
  kLine,   // line by line, whatever ends the lines (CR LF, LF or CR)
  kAny     // anything the host sends takes the turn
};
enum class MismatchAction {
  kSkip,   // drop what did not match and go on waiting for the request
  kClose,  // end this host's conversation
  kStop    // end the run, failed
};

struct TurnOptions {
  MatchMode match = MatchMode::kExact;
  MismatchAction on_mismatch = MismatchAction::kClose;
  double speed = 1.0;  // delays are divided by it
  bool loop = false;   // start over at the end
};

// One host's pass through a conversation. Used from one thread.
class Turns {
 public:
  Turns(const Conversation& conversation, const TurnOptions& options, Clock::time_point start);

  // What the host sent, as it arrived.
  void Received(const unsigned char* data, std::size_t length, Clock::time_point now);

  enum class Step {
    kSend,      // chunk and length are the device's next chunk, due at due
    kWaitHost,  // the host has not sent (all of) the request yet
    kMismatch,  // what the host sent is not the request: mismatch() says how
    kEnded      // the conversation is over (never with loop)
  };
  // The next step. After kMismatch with kSkip the unmatched bytes are gone and the next call
  // goes on waiting; with the other actions the caller ends the conversation.
  Step Next(const unsigned char*& chunk, std::size_t& length, Clock::time_point& due);
  // The chunk of the last kSend went out at now. A recorded delay is the least time between
  // two chunks: the next one's delay counts from here when this one went out late.
  void Sent(Clock::time_point now) { last_ = std::max(last_, now); }
  // "request N: expected '...', got '...'", escaped.
  const std::string& mismatch() const { return mismatch_; }

  // Device bytes of the current pass sent so far, and of the whole conversation.
  std::size_t done() const { return done_; }
  std::size_t total() const { return total_; }

 private:
  // Whether the pending bytes hold the request of chunks [index_, request_end_); on a mismatch
  // fills mismatch_ and returns false with mismatched_ set.
  bool Requested();
  bool RequestedLines();

  const Conversation& conversation_;
  TurnOptions options_;
  std::size_t index_ = 0;        // the next chunk
  std::size_t request_end_ = 0;  // past the request being waited for, 0 when none is
  std::string expected_;         // that request
  std::vector<std::string> expected_lines_;
  std::size_t lines_matched_ = 0;
  bool expected_ends_open_ = false;  // the request's last line has no line end
  unsigned requests_ = 0;
  std::string pending_;            // what the host sent and no request took yet
  bool after_cr_ = false;          // a line ended at CR: an LF straight after it belongs to it
  Clock::time_point last_;         // when the previous step happened
  Clock::time_point received_at_;  // when the host's last bytes came
  bool mismatched_ = false;
  std::string mismatch_;
  std::size_t done_ = 0;
  std::size_t total_ = 0;
};

}  // namespace ovcat
