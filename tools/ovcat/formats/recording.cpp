#include "recording.h"

#include <sys/stat.h>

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

std::string TimingBeside(const std::string& record_path) {
  const std::size_t cut = record_path.find_last_of("./\\");
  const bool extension = cut != std::string::npos && record_path[cut] == '.' && cut > 0 &&
                         record_path[cut - 1] != '/' && record_path[cut - 1] != '\\';
  return (extension ? record_path.substr(0, cut) : record_path) + ".timing";
}

std::string DirectoryRefusal(const std::string& option, const std::string& path) {
  struct stat info;
  if (path.empty() || stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return "";
  return option + " " + path + ": is a directory, not a file";
}

std::string CheckWritable(const std::string& option, const std::string& path) {
  std::string refusal = DirectoryRefusal(option, path);
  if (!refusal.empty()) return refusal;
  struct stat info;
  const bool existed = stat(path.c_str(), &info) == 0;
  // Opened for adding, which changes nothing in a file that is there.
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) return option + " " + OpenError(path, errno);
  std::fclose(file);
  if (!existed) std::remove(path.c_str());
  return "";
}

std::uint64_t FileSize(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

Recorder::~Recorder() { Finish(); }

std::string Recorder::Prepare(const std::string& path, const std::string& timing_path,
                              bool append) {
  std::lock_guard<std::mutex> lock(mutex_);
  path_ = path;
  timing_path_ = timing_path;
  append_ = append;
  uncovered_ = 0;
  if (!path.empty()) {
    std::string error = CheckWritable("--record", path);
    if (!error.empty()) return error;
  }
  if (timing_path.empty()) return "";
  std::string error = CheckWritable("--timing", timing_path);
  if (!error.empty() || !append) return error;
  const std::uint64_t size = FileSize(path);
  std::uint64_t covered = 0;
  if (FileSize(timing_path) > 0) {
    std::vector<TimedChunk> chunks;
    error = LoadTiming(timing_path, path, static_cast<std::size_t>(size), chunks, true);
    if (!error.empty())
      return error + "; --append goes on only after a recording and its own timing file";
    for (const TimedChunk& chunk : chunks) covered += chunk.length;
  }
  uncovered_ = size - covered;
  return "";
}

std::string Recorder::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  return StartLocked();
}

std::string Recorder::StartLocked() {
  if (started_) return error_;
  started_ = true;
  last_ = Clock::now();
  if (!path_.empty()) {
    data_ = std::fopen(path_.c_str(), append_ ? "ab" : "wb");
    if (data_ == nullptr) return error_ = "--record " + OpenError(path_, errno);
  }
  if (!timing_path_.empty()) {
    timing_ = std::fopen(timing_path_.c_str(), append_ ? "a" : "w");
    if (timing_ == nullptr) return error_ = "--timing " + OpenError(timing_path_, errno);
    // The bytes recorded before without timing came at once, as far as the timing file says.
    if (uncovered_ > 0 && (std::fprintf(timing_, "0.000000 %llu\n",
                                        static_cast<unsigned long long>(uncovered_)) < 0 ||
                           std::fflush(timing_) != 0))
      return error_ = "--timing " + timing_path_ + ": write failed: " + ErrnoText(errno);
  }
  return "";
}

void Recorder::Write(const unsigned char* data, std::size_t length) {
  if (length == 0) return;
  if (conversation_ != nullptr) conversation_->Write(kFromDevice, data, length);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!started_) StartLocked();
  if (data_ == nullptr) return;
  Clock::time_point now = Clock::now();
  double delay = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  // Flushed per chunk, so that a recording cut short by a crash keeps everything before it.
  if ((std::fwrite(data, 1, length, data_) != length || std::fflush(data_) != 0) && error_.empty())
    error_ = "--record " + path_ + ": write failed: " + ErrnoText(errno);
  if (timing_ != nullptr &&
      (std::fprintf(timing_, "%.6f %zu\n", delay, length) < 0 || std::fflush(timing_) != 0) &&
      error_.empty())
    error_ = "--timing " + timing_path_ + ": write failed: " + ErrnoText(errno);
}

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
  std::string refusal = DirectoryRefusal("--serve", path);
  if (!refusal.empty()) return refusal;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return "--serve " + OpenError(path, errno);
  unsigned char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    data.bytes.insert(data.bytes.end(), buffer, buffer + got);
  bool failed = std::ferror(file) != 0;
  int error = errno;
  std::fclose(file);
  if (failed) return "--serve " + path + ": read failed: " + ErrnoText(error);
  if (data.bytes.empty()) return "--serve " + path + ": the recording is empty";
  if (timing_path.empty()) return "";
  return LoadTiming(timing_path, path, data.bytes.size(), data.timing);
}

std::string LoadTiming(const std::string& timing_path, const std::string& path, std::size_t size,
                       std::vector<TimedChunk>& chunks, bool may_be_empty) {
  chunks.clear();
  std::string refusal = DirectoryRefusal("--timing", timing_path);
  if (!refusal.empty()) return refusal;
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
    if (!(fields >> delay >> length) || (fields >> rest) || delay < 0 || length < 0)
      return "--timing " + timing_path + ":" + std::to_string(number) +
             ": expected 'DELAY_SECONDS BYTES', found '" + line + "'";
    total += static_cast<std::size_t>(length);
    if (total > size)
      return "--timing " + timing_path + ":" + std::to_string(number) + ": the chunks add up to " +
             "more than the " + std::to_string(size) + " bytes of " + path;
    chunks.push_back({delay, static_cast<std::size_t>(length)});
  }
  if (timing.bad()) return "--timing " + timing_path + ": read failed";
  if (chunks.empty() && !may_be_empty)
    return "--timing " + timing_path + ": no chunks in the timing file";
  return "";
}

Player::Player(const ServeData& data, const PlayOptions& options, Clock::time_point start)
    : data_(data), options_(options), start_(start), previous_due_(start), random_(options.seed) {
  if (options_.speed <= 0) options_.speed = 1;
}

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
    previous_due_ += Seconds(delay / options_.speed);
    due = previous_due_;
  } else {
    length = std::min(NextLength(), size - offset_);
    due = start_;
    if (options_.rate > 0) due += Seconds(static_cast<double>(sent_total_) / options_.rate);
  }
  chunk = data_.bytes.data() + offset_;
  offset_ += length;
  sent_total_ += length;
  return true;
}

}  // namespace ovcat
