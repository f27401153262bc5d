// File replay through the entry points against plain fread loops over the same bytes, run side
// by side in one process. Prints, per read length, the replay's throughput as a share of a plain
// loop's (median of several interleaved repetitions).
//
//   replay_bench [repetitions]
//
// The library's replay position is process-wide and never reset, so every replay pass starts
// where the previous one stopped. Each pass therefore gets a fresh file holding its 64 MiB of
// data at that offset, behind a hole, and the plain loops read the same bytes from the same
// offset.
#include <ovcomm/IPort.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Orvanta::OvComm::IPort;

constexpr std::uint64_t kDataSize = 64ull << 20;
constexpr std::uint32_t kLengths[] = {64, 4096, 65536};

struct Pass {
  double seconds = 0;
  std::uint64_t bytes = 0;
  std::uint64_t check = 0;
};

// What every pass computes from each read, cheap enough not to hide the cost of reading.
inline void Account(Pass& pass, const unsigned char* buffer, std::size_t n) {
  pass.bytes += n;
  pass.check += buffer[n - 1];
}

bool WriteData(const std::string& path, std::uint64_t offset,
               const std::vector<unsigned char>& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    return false;
  }
  bool ok = offset <= static_cast<std::uint64_t>(LONG_MAX) &&
            std::fseek(f, static_cast<long>(offset), SEEK_SET) == 0 &&
            std::fwrite(data.data(), 1, data.size(), f) == data.size();
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

enum class Loop {
  kPlain,          // fread with the C library's default stream buffer
  kLargeBuffer,    // the same with a stream buffer as large as the replay stream's
  kSeekEveryRead,  // fseek to where the last read stopped before every fread
};

Pass Plain(const std::string& path, std::uint64_t offset, std::uint32_t length, Loop loop) {
  Pass pass;
  std::vector<unsigned char> buffer(length);
  static char streamBuffer[64 * 1024];
  const bool seekEveryRead = loop == Loop::kSeekEveryRead;
  const auto start = Clock::now();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    return pass;
  }
  if (loop == Loop::kLargeBuffer) {
    std::setvbuf(f, streamBuffer, _IOFBF, sizeof streamBuffer);
  }
  std::fseek(f, static_cast<long>(offset), SEEK_SET);
  std::uint64_t at = offset;
  for (;;) {
    if (seekEveryRead) {
      std::fseek(f, static_cast<long>(at), SEEK_SET);
    }
    const std::size_t n = std::fread(buffer.data(), 1, length, f);
    if (n == 0) {
      break;
    }
    at += n;
    Account(pass, buffer.data(), n);
  }
  std::fclose(f);
  pass.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return pass;
}

Pass Replay(const std::string& path, std::uint32_t length) {
  Pass pass;
  std::vector<unsigned char> buffer(length);
  const auto start = Clock::now();
  IPort* port = nullptr;
  if (CreatePortInstance(3, const_cast<char*>(path.c_str()), &port) != 0) {
    return pass;
  }
  for (;;) {
    const std::uint32_t n = port->ReadData(buffer.data(), length);
    if (n == 0) {
      break;
    }
    Account(pass, buffer.data(), n);
  }
  port->Close();
  ExitPortInstance(&port);
  pass.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return pass;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double MiBPerSecond(double seconds) { return static_cast<double>(kDataSize >> 20) / seconds; }

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;

  std::error_code error;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("ovcomm-replay-bench-" + std::to_string(std::random_device{}()));
  if (!std::filesystem::create_directory(dir, error)) {
    std::fprintf(stderr, "cannot make %s\n", dir.string().c_str());
    return 1;
  }
  const std::string path = (dir / "replay.bin").string();

  std::vector<unsigned char> data(kDataSize);
  std::mt19937 random(12345);
  for (auto& b : data) {
    b = static_cast<unsigned char>(random());
  }

  struct Row {
    std::vector<double> plain, large, seeking, replay, ratio, largeRatio;
  };
  std::vector<Row> rows(std::size(kLengths));
  std::uint64_t position = 0;  // the library's replay position, mirrored
  bool ok = true;

  // Repetition -1 warms the page cache and the code and is not counted.
  for (int rep = -1; rep < repetitions && ok; ++rep) {
    for (std::size_t i = 0; i < std::size(kLengths) && ok; ++i) {
      const std::uint32_t length = kLengths[i];
      if (!WriteData(path, position, data)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        ok = false;
        break;
      }
      Pass plain, large, seeking, replay;
      // Alternate the order so that no loop always runs first on a warm cache.
      if (rep % 2 == 0) {
        plain = Plain(path, position, length, Loop::kPlain);
        replay = Replay(path, length);
        large = Plain(path, position, length, Loop::kLargeBuffer);
        seeking = Plain(path, position, length, Loop::kSeekEveryRead);
      } else {
        seeking = Plain(path, position, length, Loop::kSeekEveryRead);
        large = Plain(path, position, length, Loop::kLargeBuffer);
        replay = Replay(path, length);
        plain = Plain(path, position, length, Loop::kPlain);
      }
      position += replay.bytes;
      std::filesystem::remove(path, error);
      if (plain.bytes != kDataSize || replay.bytes != kDataSize || large.bytes != kDataSize ||
          seeking.bytes != kDataSize || replay.check != plain.check) {
        std::fprintf(stderr, "length %u: the passes read different bytes\n", length);
        ok = false;
        break;
      }
      if (rep >= 0) {
        rows[i].plain.push_back(plain.seconds);
        rows[i].large.push_back(large.seconds);
        rows[i].seeking.push_back(seeking.seconds);
        rows[i].replay.push_back(replay.seconds);
        rows[i].ratio.push_back(plain.seconds / replay.seconds);
        rows[i].largeRatio.push_back(large.seconds / replay.seconds);
      }
    }
  }
  std::filesystem::remove_all(dir, error);
  if (!ok) {
    return 1;
  }

  // ratio: the replay's throughput as a share of the plain loop's. The last two columns show
  // where it comes from: the share of a plain loop with an equally large stream buffer, and a
  // plain loop that seeks before every read as the replay would without knowing where its
  // stream stands.
  std::printf("file replay vs plain fread loop, 64 MiB per pass, median of %d\n", repetitions);
  std::printf("%8s %12s %12s %7s %16s %13s %16s\n", "length", "plain MiB/s", "replay MiB/s",
              "ratio", "64K-buf MiB/s", "ratio to it", "seek+read MiB/s");
  for (std::size_t i = 0; i < std::size(kLengths); ++i) {
    const Row& r = rows[i];
    std::printf("%8u %12.0f %12.0f %7.2f %16.0f %13.2f %16.0f\n", kLengths[i],
                MiBPerSecond(Median(r.plain)), MiBPerSecond(Median(r.replay)), Median(r.ratio),
                MiBPerSecond(Median(r.large)), Median(r.largeRatio),
                MiBPerSecond(Median(r.seeking)));
  }
  return 0;
}
