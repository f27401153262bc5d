// Faults put into a byte stream on purpose, the same ones again for the same seed: chunks
// dropped, bits flipped, a stall after so many bytes, chunks split or merged, a hang-up after a
// time or a byte count. Given as a comma list, as in
//   drop=0.05,flip=0.001,stall=2@4096,split=16,merge=4,disconnect=10s
// What the faults hold back (a merge not yet complete, what waits out a stall) is sent when the
// stream ends; only a hang-up loses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "recording.h"

namespace ovcat {

// --fault-log: a line for each fault applied, and at the end the totals of each stream and of
// all of them:
//   SECONDS CLIENT KIND chunk=N offset=BYTE [what the fault did]
//   total CLIENT chunks=N bytes=N drop=N flip=N stall=N split=N merge=N disconnect=N
// SECONDS counts from the start of the log, CLIENT names the stream ("-" for the only one),
// chunk counts the stream's chunks from 1 as they came in, and offset is the byte of the stream
// (before any fault) where the fault applies. Safe to use from any thread.
class FaultLog {
 public:
  explicit FaultLog(std::string path) : path_(std::move(path)) {}
  ~FaultLog();
  FaultLog(const FaultLog&) = delete;
  FaultLog& operator=(const FaultLog&) = delete;

  // Checks that the file can be written and notes the faults (as --fault and --seed take them)
  // for its first line; the file is made when the first stream starts. Returns an empty
  // string or the error.
  std::string Prepare(const std::string& faults);
  // A stream begins (the file is made with the first).
  void Begin(const std::string& client);
  // A chunk of the stream came in.
  void Count(const std::string& client, std::size_t length);
  void Fault(const std::string& client, const char* kind, std::uint64_t chunk, std::uint64_t offset,
             const std::string& detail);
  // Writes the totals and closes the file. Returns an empty string or the first error.
  std::string Finish();

  static constexpr int kKinds = 6;  // drop, flip, stall, split, merge, disconnect

 private:
  struct Totals {
    std::uint64_t chunks = 0, bytes = 0;
    std::uint64_t faults[kKinds] = {};
  };
  void OpenLocked();
  void Failed(int error);

  std::mutex mutex_;
  std::string path_, faults_;
  std::FILE* file_ = nullptr;
  bool opened_ = false;
  Clock::time_point start_;
  std::vector<std::string> order_;  // the clients, in the order they began
  std::map<std::string, Totals> totals_;
  std::string error_;
};

struct FaultPlan {
  double drop = 0;                     // share of chunks dropped whole
  double flip = 0;                     // share of bytes with one bit flipped
  double stall = 0;                    // seconds the stream stops for, once,
  std::uint64_t stall_after = 0;       // after this many bytes went through
  std::size_t split = 0;               // chunks cut into pieces of 1 to this many bytes
  std::size_t merge = 0;               // this many chunks sent as one
  double disconnect_time = 0;          // hang up this many seconds after the start
  std::uint64_t disconnect_bytes = 0;  // hang up once this many bytes went through
  std::uint32_t seed = 0;
  std::shared_ptr<FaultLog> log;  // --fault-log, shared by every stream's injector
  bool active() const {
    return drop > 0 || flip > 0 || stall > 0 || split > 0 || merge > 1 || disconnect_time > 0 ||
           disconnect_bytes > 0;
  }
  // The faults and the seed as --fault and --seed take them again.
  std::string Describe() const;
};

// Fills plan from a --fault list. Returns an empty string, or what is wrong with the text.
std::string ParseFaults(const std::string& text, FaultPlan& plan);

// Says "WHO: faults: --fault ... --seed N" (WHO left out when empty) on standard error, even
// under -q: it is what repeats a failing run.
void SayFaults(const std::string& who, const FaultPlan& plan);

// Applies the faults to the chunks of one stream, in order.
class FaultInjector {
 public:
  // client names the stream in the fault log.
  FaultInjector(const FaultPlan& plan, Clock::time_point start, const std::string& client = "");
  // Takes one chunk of the stream in; what is to be sent for it comes out of Next.
  void Take(const unsigned char* data, std::size_t length);
  // Lets the chunks of a merge not yet complete go as one piece, after those before them: the
  // stream ended, or waits for the far side (a device in turns waits for the next request).
  void Flush();
  // Nothing is held back any more: every piece went out of Next.
  bool idle() const { return ready_.empty() && merging_.empty(); }
  // So much is held back (a stall) that the stream's source should wait before the next Take.
  bool full() const { return held_ >= kHoldLimit; }
  // 1 MiB, what a bridge's client queue holds by default: beyond it the bytes wait in the
  // library's bounded receive queue, or are not read out of the recording yet.
  static constexpr std::size_t kHoldLimit = 1 << 20;
  // The next piece to send, when it is due by now; else false, with due the time the next
  // piece waits for (a stall) or unchanged when none waits.
  bool Next(Clock::time_point now, std::string& piece, Clock::time_point& due);
  // The chunks dropped so far (drop=), and their bytes.
  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t dropped_bytes() const { return dropped_bytes_; }
  // True once the stream should hang up: after the time, or once the byte count went out
  // (Next cuts the last piece to it).
  bool DisconnectDue(Clock::time_point now) const;
  // When a hang-up after a time is due; far off without one.
  Clock::time_point disconnect_at() const {
    return plan_.disconnect_time > 0 ? start_ + Seconds(plan_.disconnect_time)
                                     : Clock::time_point::max();
  }

 private:
  void Log(const char* kind, std::uint64_t chunk, std::uint64_t offset,
           const std::string& detail) const {
    if (plan_.log) plan_.log->Fault(client_, kind, chunk, offset, detail);
  }
  // Flips the bytes of chunk that are due a flip; before counts the bytes that went through
  // ahead of it.
  void Flip(std::string& chunk, std::uint64_t before, std::uint64_t chunk_number,
            std::uint64_t chunk_offset);
  // Splits a part of a chunk and merges its pieces as the plan says, and queues what is ready;
  // part_offset is where the part starts in the stream and moves past it.
  void Queue(std::string part, std::uint64_t chunk_number, std::uint64_t& part_offset);

  FaultPlan plan_;
  std::string client_;
  Clock::time_point start_;
  std::uint64_t chunks_ = 0;  // chunks taken in
  std::uint64_t taken_ = 0;   // bytes taken in, dropped ones too
  // The merge being gathered: its first piece's chunk and offset, and the pieces in it.
  std::uint64_t merge_chunk_ = 0, merge_offset_ = 0;
  mutable bool disconnect_logged_ = false;
  // One generator per kind of fault, so that each kind's draws do not shift with the others'.
  std::mt19937 drops_, flips_, splits_;
  std::uint64_t through_ = 0;    // bytes taken in that were not dropped
  std::uint64_t next_flip_ = 0;  // where in those bytes the next bit is flipped
  bool flip_drawn_ = false;
  bool stalled_ = false;
  Clock::time_point stalled_until_;
  // When the pieces taken in last may go: the end of the stall once there was one. A piece is
  // never due before one taken in ahead of it, merged or not.
  Clock::time_point due_;
  std::string merging_;
  std::size_t merged_ = 0;
  std::deque<std::pair<Clock::time_point, std::string>> ready_;  // pieces and when they go
  std::size_t held_ = 0;                                         // bytes in merging_ and ready_
  std::uint64_t sent_ = 0;
  std::uint64_t dropped_ = 0, dropped_bytes_ = 0;
};

}  // namespace ovcat
