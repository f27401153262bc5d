#include "platform/file.h"

#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <limits>

#include "platform/posix/error_map.h"

namespace Orvanta::OvComm::platform {

static_assert(sizeof(off_t) >= 8, "build with _FILE_OFFSET_BITS=64 for 64-bit replay offsets");

bool FileSeek(std::FILE* stream, std::uint64_t offset) {
  // A larger value would turn negative in the signed cast below; with a 64-bit off_t the limit is
  // 2^63 - 1.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return false;
  }
  return fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0;
}

std::FILE* FileOpen(const char* path, const char* mode, int* error) {
  std::FILE* stream = std::fopen(path, mode);
  if (stream == nullptr) *error = DeviceErrorFromErrno(errno);
  return stream;
}

}  // namespace Orvanta::OvComm::platform
