/*
 * Moves a stdio stream to an absolute 64-bit offset, refusing one that _fseeki64's signed argument
 * cannot hold.
 */
#include "platform/file.h"

#include <cstdint>
#include <cstdio>

namespace Orvanta::OvComm::platform {

bool FileSeek(std::FILE* stream, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
    return false;
  }
  return _fseeki64(stream, static_cast<__int64>(offset), SEEK_SET) == 0;
}

}  // namespace Orvanta::OvComm::platform
