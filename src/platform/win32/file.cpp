#include "platform/file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/errors.h"

namespace Orvanta::OvComm::platform {

bool FileSeek(std::FILE* stream, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
    return false;
  }
  return _fseeki64(stream, static_cast<__int64>(offset), SEEK_SET) == 0;
}

std::FILE* FileOpen(const char* path, const char* mode, int* error) {
  // The C runtime keeps the system's own code of the failing CreateFile beside errno.
  _doserrno = 0;
  std::FILE* stream = std::fopen(path, mode);
  if (stream == nullptr) {
    const unsigned long system = _doserrno;
    *error = system != 0       ? static_cast<int>(system)
             : errno == ENOENT ? kErrFileNotFound
             : errno == EACCES ? kErrAccessDenied
                               : kErrGenFailure;
  }
  return stream;
}

}  // namespace Orvanta::OvComm::platform
