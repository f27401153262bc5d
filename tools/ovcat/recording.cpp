/*
 * Records a device's output to a data file, with an optional second file of delays and chunk
 * lengths, and plays such a recording back on a schedule. Recorder writes its files under one
 * mutex and keeps the first failure until Finish hands it out. LoadServeData reads the bytes whole
 * and has LoadTiming check the chunk list against their count. Player then walks both and gives
 * each piece a due time; the waiting and sending are left to its caller.
 */
#include "recording.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "conversation.h"
#include "platform.h"

namespace ovcat {
namespace {

std::string OpenError(const std::string& path, int error) {
  return path + ": open failed: " + ErrnoText(error);
}

constexpr std::size_t kDefaultChunk = 1024;
constexpr std::size_t kRandomChunkMax = 64;

}  // namespace

// An error from closing is lost here, so whoever needs it calls Finish first.
Recorder::~Recorder() { Finish(); }

// An empty path leaves that file out. When the timing file fails to open, the data file stays open
// until Finish.
std::string Recorder::Open(const std::string& path, const std::string& timing_path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!path.empty()) {
    data_ = std::fopen(path.c_str(), "wb");
    if (data_ == nullptr) return "--record " + OpenError(path, errno);
    path_ = path;
  }
  if (!timing_path.empty()) {
    timing_ = std::fopen(timing_path.c_str(), "w");
    if (timing_ == nullptr) return "--timing " + OpenError(timing_path, errno);
    timing_path_ = timing_path;
  }
  // The first chunk's delay counts from here.
  last_ = Clock::now();
  return "";
}

void Recorder::Write(const unsigned char* data, std::size_t length) {
  if (length == 0) return;
  // The conversation gets the bytes even when nothing is being recorded, and before the lock is
  // taken.
  if (conversation_ != nullptr) conversation_->Write(kFromDevice, data, length);
  std::lock_guard<std::mutex> lock(mutex_);
  // Timing lines describe chunks of the data file, so without one nothing is timed either.
  if (data_ == nullptr) return;
  Clock::time_point now = Clock::now();
  double delay = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  // Flushed per chunk, so that a recording cut short by a crash keeps everything before it.
  if ((std::fwrite(data, 1, length, data_) != length || std::fflush(data_) != 0) && error_.empty())
    error_ = "--record " + path_ + ": write failed: " + ErrnoText(errno);
  // The delay stands before its chunk: 5 bytes written 1.5 s after Open give "1.500000 5".
  if (timing_ != nullptr &&
      (std::fprintf(timing_, "%.6f %zu\n", delay, length) < 0 || std::fflush(timing_) != 0) &&
      error_.empty())
    error_ = "--timing " + timing_path_ + ": write failed: " + ErrnoText(errno);
}

// Clearing both handles lets this run again, as the destructor does; a repeated call returns the
// same error.
std::string Recorder::Finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (data_ != nullptr && std::fclose(data_) != 0 && error_.empty())
    error_ = "--record " + path_ + ": close failed: " + ErrnoText(errno);
  if (timing_ != nullptr && std::fclose(timing_) != 0 && error_.empty())
    error_ = "--timing " + timing_path_ + ": close failed: " + ErrnoText(errno);
  data_ = nullptr;
  timing_ = nullptr;
  return error_;
}

std::string LoadServeData(const std::string& path, const std::string& timing_path,
                          ServeData& data) {
  data = ServeData();
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return "--serve " + OpenError(path, errno);
  unsigned char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    data.bytes.insert(data.bytes.end(), buffer, buffer + got);
  bool failed = std::ferror(file) != 0;
  // Taken before fclose, which may overwrite errno.
  int error = errno;
  std::fclose(file);
  if (failed) return "--serve " + path + ": read failed: " + ErrnoText(error);
  if (data.bytes.empty()) return "--serve " + path + ": the recording is empty";
  if (timing_path.empty()) return "";
  return LoadTiming(timing_path, path, data.bytes.size(), data.timing);
}

std::string LoadTiming(const std::string& timing_path, const std::string& path, std::size_t size,
                       std::vector<TimedChunk>& chunks) {
  chunks.clear();
  std::ifstream timing(timing_path);
  if (!timing) return "--timing " + OpenError(timing_path, errno);
  std::string line;
  std::size_t total = 0;
  for (int number = 1; std::getline(timing, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    std::istringstream fields(line);
    double delay = -1;
    long long length = -1;
    std::string rest;
    // Reading into rest succeeds only when a third field follows, and that refuses the line too.
    if (!(fields >> delay >> length) || (fields >> rest) || delay < 0 || length < 0)
      return "--timing " + timing_path + ":" + std::to_string(number) +
             ": expected 'DELAY_SECONDS BYTES', found '" + line + "'";
    total += static_cast<std::size_t>(length);
    // Checked at each line, so that the message names the first one that overruns; a smaller total
    // passes.
    if (total > size)
      return "--timing " + timing_path + ":" + std::to_string(number) + ": the chunks add up to " +
             "more than the " + std::to_string(size) + " bytes of " + path;
    chunks.push_back({delay, static_cast<std::size_t>(length)});
  }
  if (chunks.empty()) return "--timing " + timing_path + ": no chunks in the timing file";
  return "";
}

Player::Player(const ServeData& data, const PlayOptions& options, Clock::time_point start)
    : data_(data), options_(options), start_(start), previous_due_(start), random_(options.seed) {
  if (options_.speed <= 0) options_.speed = 1;
}

// Random sizes win over a fixed chunk, and that over the rate. Rate 1000 gives 50 bytes; rate 10
// would give 0, raised to 1 so that playback moves on. Next cuts the result to what is left.
std::size_t Player::NextLength() {
  if (options_.random_chunks) {
    std::uniform_int_distribution<std::size_t> size(1, kRandomChunkMax);
    return size(random_);
  }
  if (options_.chunk > 0) return options_.chunk;
  // Paced output goes out in about twenty pieces a second, as a device's UART would trickle it.
  if (options_.rate > 0)
    return std::clamp<std::size_t>(static_cast<std::size_t>(options_.rate / 20), 1, kDefaultChunk);
  return kDefaultChunk;
}

bool Player::Next(const unsigned char*& chunk, std::size_t& length, Clock::time_point& due) {
  const std::size_t size = data_.bytes.size();
  if (offset_ >= size) {
    if (!options_.loop || size == 0) return false;
    // Only the position restarts: previous_due_ and sent_total_ run on, so a new pass is scheduled
    // after the last one.
    offset_ = 0;
    timed_index_ = 0;
    ++passes_;
  }
  if (!data_.timing.empty()) {
    double delay = 0;
    length = 0;
    // A chunk of 0 bytes only adds its delay; bytes the timing file does not cover go out at
    // once after its last chunk.
    while (length == 0 && timed_index_ < data_.timing.size()) {
      delay += data_.timing[timed_index_].delay;
      length = data_.timing[timed_index_].length;
      ++timed_index_;
    }
    if (length == 0) length = size - offset_;
    length = std::min(length, size - offset_);
    // Delay 0.5 with 0 bytes, then 0.25 with 10, give one 10-byte chunk due 0.75 s after the
    // previous one, or 0.375 s at speed 2.
    previous_due_ += Seconds(delay / options_.speed);
    due = previous_due_;
  } else {
    length = std::min(NextLength(), size - offset_);
    due = start_;
    // Worked out from the total sent, so rounding does not build up: at rate 1000 with 500 bytes
    // gone, the chunk is due 0.5 s after start_.
    if (options_.rate > 0) due += Seconds(static_cast<double>(sent_total_) / options_.rate);
  }
  chunk = data_.bytes.data() + offset_;
  offset_ += length;
  sent_total_ += length;
  return true;
}

}  // namespace ovcat
