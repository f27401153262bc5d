#include "ports/VirtualPort.h"

#include <cstdio>
#include <new>

#include "platform/file.h"

namespace Orvanta::OvComm {

namespace {

constexpr std::uint64_t kUnknownOffset = ~std::uint64_t{0};

std::FILE* replayStream = nullptr;
std::uint64_t replayPosition = 0;

// Where replayStream is known to stand, or kUnknownOffset. Every read positions the stream at
// the replay position first, because another replay port may have replaced the stream since;
// remembering where a read left it skips the seek when it would change nothing, which spares
// glibc an lseek per read.
std::uint64_t streamOffset = kUnknownOffset;

void AdoptStream(std::FILE* stream) {
  replayStream = stream;
  streamOffset = stream != nullptr ? 0 : kUnknownOffset;
}

// The stream is forgotten as it is closed, so no port closes it twice or reads from it later.
void ReleaseStream() {
  if (replayStream != nullptr) {
    std::fclose(replayStream);
  }
  AdoptStream(nullptr);
}

}  // namespace

int VirtualPort::Open(void* parameter) {
  ReleaseStream();
  if (parameter == nullptr) {
    return 1;
  }
  const char* path = static_cast<const char*>(parameter);
  try {
    path_ = path;
  } catch (const std::bad_alloc&) {
    return 1;
  }
  // Binary mode: the file is delivered byte for byte, CR LF included, on Windows too.
  AdoptStream(std::fopen(path, "rb"));
  return replayStream != nullptr ? 0 : 1;
}

void VirtualPort::Close() { ReleaseStream(); }

bool VirtualPort::IsOpen() { return true; }

std::uint32_t VirtualPort::ReadData(unsigned char* buffer, std::uint32_t length) {
  if (replayStream == nullptr) {
    std::FILE* stream = std::fopen(path_.c_str(), "rb");
    if (stream == nullptr) {
      return 0;
    }
    AdoptStream(stream);
  }
  if (std::feof(replayStream)) {
    return 0;
  }
  if (streamOffset != replayPosition) {
    streamOffset =
        platform::FileSeek(replayStream, replayPosition) ? replayPosition : kUnknownOffset;
  }
  const std::size_t n = std::fread(buffer, 1, length, replayStream);
  replayPosition += n;
  // A short read means the end of the file or an error, after which the stream's position is
  // not to be relied on; the next read seeks again.
  if (streamOffset != kUnknownOffset && n == length) {
    streamOffset += n;
  } else {
    streamOffset = kUnknownOffset;
  }
  return static_cast<std::uint32_t>(n);
}

std::uint32_t VirtualPort::WriteData(const unsigned char*, std::uint32_t) { return 0; }

std::uint32_t VirtualPort::GetType() const { return 3; }

}  // namespace Orvanta::OvComm
