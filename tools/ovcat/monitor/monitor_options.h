// What --monitor and the options beside it ask for.
#pragma once

#include <string>
#include <vector>

namespace ovcat {

struct MonitorOptions {
  std::string address;     // --monitor [ADDR:]PORT: the address listened on; empty: no monitor
  int port = 0;            // 0: one the system picks (said in the address shown)
  std::string token_path;  // --monitor-token FILE: the token, the file's first line
  bool send = false;       // --monitor-send: the page may send lines to the channel
  // --plot RULE: how the page takes numbers from the received lines, a plot per rule:
  // regex:PATTERN (its groups), csv:N[,N...] (columns from 1), pairs (label=value or
  // label:value), json:FIELD[,FIELD...] (a.b for nested fields), nmea:SENTENCE:N[,N...]
  // (fields from 1 after the sentence's name, as GGA:9, its altitude).
  std::vector<std::string> plots;
};

}  // namespace ovcat
