#include "ports/VirtualPort.h"

#include <cstdio>
#include <new>

#include "platform/errors.h"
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

// The stream's end-of-file indicator, asked only after a short read: a read that fills the
// buffer has not met the end (and if a C library set the indicator there anyway, the next read
// gets nothing and asks). Nothing here clears the indicator once set, since only a seek would
// and none happens after it. Asking once per read would cost small reads a call each.
bool streamAtEnd = false;

// The replay stream's buffer. The C library's default (4 KiB with glibc and msvcrt) costs a
// system call per 4 KiB, which dominates small reads; a larger one makes a replay faster than a
// plain fread loop. There is at most one replay stream at a time (a stream is adopted only when
// there is none), so one buffer serves them all; it outlives every stream.
char streamBuffer[64 * 1024];

void AdoptStream(std::FILE* stream) {
  if (stream != nullptr) {
    std::setvbuf(stream, streamBuffer, _IOFBF, sizeof streamBuffer);
  }
  replayStream = stream;
  streamOffset = stream != nullptr ? 0 : kUnknownOffset;
  streamAtEnd = false;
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
  openError_ = kErrInvalidParameter;
  if (parameter == nullptr) {
    return 1;
  }
  const char* path = static_cast<const char*>(parameter);
  try {
    path_ = path;
  } catch (const std::bad_alloc&) {
    openError_ = kErrNotEnoughMemory;
    return 1;
  }
  // Binary mode: the file is delivered byte for byte, CR LF included, on Windows too.
  AdoptStream(platform::FileOpen(path, "rb", &openError_));
  if (replayStream == nullptr) return 1;
  openError_ = 0;
  return 0;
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
  if (streamAtEnd) {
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
  if (n == length) {
    if (streamOffset != kUnknownOffset) {
      streamOffset += n;
    }
  } else {
    streamOffset = kUnknownOffset;
    streamAtEnd = std::feof(replayStream) != 0;
  }
  return static_cast<std::uint32_t>(n);
}

std::uint32_t VirtualPort::WriteData(const unsigned char*, std::uint32_t) { return 0; }

std::uint32_t VirtualPort::GetType() const { return 3; }

}  // namespace Orvanta::OvComm
