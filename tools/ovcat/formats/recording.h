// Recordings: writing what a channel received (bytes, and when each chunk came), and playing
// a recording back as a device would send it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "clock.h"

namespace ovcat {

class ConversationWriter;

// Writes every received byte to the record file and, with a timing file, one line per chunk:
// the seconds since the previous chunk (the first since the recording began) and the byte
// count, the two columns `script -t` writes. Safe to call from the library's worker threads.
class Recorder {
 public:
  Recorder() = default;
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Names the files (either path may be empty) and checks that they can be written, touching
  // neither: a run that fails before its channel opens leaves an earlier recording as it was.
  // With append the files keep what they hold and the new chunks follow; a timing file that
  // covers fewer bytes than the recording gets an entry for the rest first, so that its
  // entries go on matching the recording's bytes. Returns an empty string or the error.
  std::string Prepare(const std::string& path, const std::string& timing_path, bool append);
  // Opens (with append: for adding to) the files, once the channel is open; the first Write
  // does it too, from whichever thread it comes. Returns an empty string or the error.
  std::string Start();
  // Prepare and Start at once, the files started again.
  std::string Open(const std::string& path, const std::string& timing_path) {
    std::string error = Prepare(path, timing_path, false);
    return error.empty() ? Start() : error;
  }
  // What was received goes into the conversation as well, from now on.
  void Attach(ConversationWriter* conversation) { conversation_ = conversation; }
  bool active() const { return !path_.empty() || conversation_ != nullptr; }
  void Write(const unsigned char* data, std::size_t length);
  // Flushes and closes both files. Returns an empty string or the first write error.
  std::string Finish();

 private:
  std::string StartLocked();

  std::mutex mutex_;
  std::FILE* data_ = nullptr;
  std::FILE* timing_ = nullptr;
  ConversationWriter* conversation_ = nullptr;
  std::string path_, timing_path_;
  bool append_ = false;
  bool started_ = false;
  std::uint64_t uncovered_ = 0;  // append: recorded bytes the timing file has no entry for
  Clock::time_point last_;
  std::string error_;
};

// The timing file of a recording named alone (beside a conversation, or the terminal's R): the
// recording's name with .timing for its extension (dev.rec: dev.timing; dev: dev.timing).
std::string TimingBeside(const std::string& record_path);

// "OPTION PATH: is a directory" when path names one, else empty. A directory opens for
// reading on POSIX and then reads as nothing, or fails with a reason that names no directory.
std::string DirectoryRefusal(const std::string& option, const std::string& path);

// Whether option's file at path can be written (kept as it is, and not made when it was not
// there). Returns an empty string or the error.
std::string CheckWritable(const std::string& option, const std::string& path);

// The size of the file at path; 0 when there is none.
std::uint64_t FileSize(const std::string& path);

struct TimedChunk {
  double delay;  // seconds after the previous chunk
  std::size_t length;
};

// A recording to serve, with its original timing when one was given.
struct ServeData {
  std::vector<unsigned char> bytes;
  std::vector<TimedChunk> timing;  // empty: no timing file
};

// Reads a timing file for a recording of size bytes at path (named in messages); one without
// entries is an error unless may_be_empty. Returns an empty string or the error.
std::string LoadTiming(const std::string& timing_path, const std::string& path, std::size_t size,
                       std::vector<TimedChunk>& timing, bool may_be_empty = false);

// Loads FILE and, when timing_path is not empty, its timing file. Returns an empty string or
// the error.
std::string LoadServeData(const std::string& path, const std::string& timing_path, ServeData& data);

struct PlayOptions {
  double speed = 1.0;     // timing scale, with a timing file
  double rate = 0.0;      // bytes per second; 0 sends as fast as the channel takes them
  std::size_t chunk = 0;  // 0: the default size
  bool random_chunks = false;
  std::uint32_t seed = 1;
  bool loop = false;
};

// Hands out the next chunk of a recording and when it is due: from the timing file (scaled by
// the speed), or split by size and paced by the rate.
class Player {
 public:
  Player(const ServeData& data, const PlayOptions& options, Clock::time_point start);

  // False at the end of the recording (never with loop).
  bool Next(const unsigned char*& chunk, std::size_t& length, Clock::time_point& due);
  // The chunk Next gave last went out at now. With a timing file a recorded delay is the least
  // time between two chunks: the next one's delay counts from here when this one went out late.
  void Sent(Clock::time_point now) {
    if (!data_.timing.empty()) previous_due_ = std::max(previous_due_, now);
  }
  // Bytes of the current pass handed out so far, and the recording's size.
  std::size_t done() const { return offset_; }
  std::size_t total() const { return data_.bytes.size(); }
  unsigned passes() const { return passes_; }

 private:
  std::size_t NextLength();

  const ServeData& data_;
  PlayOptions options_;
  Clock::time_point start_;
  Clock::time_point previous_due_;
  std::size_t offset_ = 0;
  std::size_t timed_index_ = 0;
  std::uint64_t sent_total_ = 0;
  unsigned passes_ = 0;
  std::mt19937 random_;
};

}  // namespace ovcat
