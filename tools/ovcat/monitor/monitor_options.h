// What --monitor and the options beside it ask for.
#pragma once

#include <string>

namespace ovcat {

struct MonitorOptions {
  std::string address;     // --monitor [ADDR:]PORT: the address listened on; empty: no monitor
  int port = 0;            // 0: one the system picks (said in the address shown)
  std::string token_path;  // --monitor-token FILE: the token, the file's first line
  bool send = false;       // --monitor-send: the page may send lines to the channel
};

}  // namespace ovcat
