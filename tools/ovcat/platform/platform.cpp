// The part of ovcat's platform seam that the standard library serves on every platform; the
// rest is in platform_posix.cpp and platform_win32.cpp, one of which CMake builds.

#include "platform.h"

#include <cctype>
#include <cstring>

namespace ovcat {

std::string ErrnoText(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace ovcat
