// Standard input, read on a thread of its own into the hub, ahead of the channel only so far
// (kInputLimit): a run with one channel sends it, a unit at a time.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "hub.h"
#include "lines.h"
#include "output.h"

namespace ovcat {

class StandardInput {
 public:
  explicit StandardInput(Hub& hub) : hub_(hub) {}
  ~StandardInput() { Stop(); }
  StandardInput(const StandardInput&) = delete;
  StandardInput& operator=(const StandardInput&) = delete;

  void Start();
  // Ends the thread. One that cannot be interrupted (a console read on some platforms) is left
  // to end with the process: abandoned() is then true, and this object and the hub must stay.
  void Stop();
  bool abandoned() const { return abandoned_; }

  // Takes what arrived as units to send: raw chunks without lines, else whole lines without
  // their line end (standard input is text whatever the line end on the wire: a line ends at
  // LF, and a CR before it belongs to the line end). ended becomes true once the end of input
  // was taken, and failed when that end was a read error.
  std::vector<std::string> Take(LineMode lines, bool& ended, bool& failed);

 private:
  void Run();

  Hub& hub_;
  LineSplitter lines_{LineMode::kLf};
  std::atomic<bool> stop_{false};
  bool abandoned_ = false;
  std::thread thread_;
};

}  // namespace ovcat
