// The page's files, embedded into ovcat by the build (monitor_page.cpp is written by CMake from
// the files in page/).
#pragma once

#include <cstddef>

namespace ovcat {

struct MonitorFile {
  const char* path;  // "/index.html"; null ends the list
  const char* type;
  const unsigned char* data;
  std::size_t size;
};

extern const MonitorFile kMonitorFiles[];

}  // namespace ovcat
