// Files for replay tests, and the replay position as the test sees it.
#pragma once

#include <ovcomm/IPort.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace ovtest {

// The library's replay position is process-wide and never reset. Every replay read of a test
// program goes through Read, so replayed mirrors it; files written by WriteReplayFile put their
// content at that offset, behind filler bytes.
inline std::uint64_t replayed = 0;

inline std::uint32_t Read(Orvanta::OvComm::IPort* port, unsigned char* buffer,
                          std::uint32_t length) {
  const std::uint32_t n = port->ReadData(buffer, length);
  replayed += n;
  return n;
}

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// content placed at the current replay position.
inline void WriteReplayFile(const std::filesystem::path& path, const std::string& content) {
  WriteFile(path, std::string(static_cast<std::size_t>(replayed), '#') + content);
}

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::mt19937_64 random(
        std::random_device{}() ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 100; ++attempt) {
      path_ = std::filesystem::temp_directory_path() / ("ovcomm-test-" + std::to_string(random()));
      if (std::filesystem::create_directory(path_)) {
        return;
      }
    }
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // A narrow path for name inside the directory, as a host passes it.
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Lowers the limit of open files while it lives, so that a leaked stream per port shows within
// a few hundred ports. The C runtime on Windows has a fixed limit of 512 streams already.
class OpenFileLimit {
 public:
  explicit OpenFileLimit([[maybe_unused]] unsigned limit) {
#ifndef _WIN32
    if (getrlimit(RLIMIT_NOFILE, &saved_) == 0) {
      rlimit lowered = saved_;
      lowered.rlim_cur = limit;
      active_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
#endif
  }
  ~OpenFileLimit() {
#ifndef _WIN32
    if (active_) {
      setrlimit(RLIMIT_NOFILE, &saved_);
    }
#endif
  }
  OpenFileLimit(const OpenFileLimit&) = delete;
  OpenFileLimit& operator=(const OpenFileLimit&) = delete;

 private:
#ifndef _WIN32
  rlimit saved_{};
  bool active_ = false;
#endif
};

}  // namespace ovtest
