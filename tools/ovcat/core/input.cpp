/*
 * Moves standard input from a reading thread into the hub's buffer, from which Take cuts the units
 * to send. Run appends under the hub's lock and reports the end or a read error once, as its last
 * act.
 */
#include "input.h"

#include "constants.h"
#include "platform.h"

namespace ovcat {

void StandardInput::Start() {
  thread_ = std::thread([this] { Run(); });
}

void StandardInput::Run() {
  std::vector<char> buffer(65536);
  // Take empties the buffer without waking anyone, so a full buffer's new room is noticed at the
  // 100 ms timeout at the latest.
  for (;;) {
    // Read ahead of a slow channel only so far.
    while (!hub_.WaitFor([this] { return hub_.input.size() < kInputLimit || hub_.stop || stop_; },
                         std::chrono::milliseconds(100))) {
    }
    if (stop_) return;
    const long got = ReadStandardInput(buffer.data(), buffer.size(), stop_);
    if (got == kInputStopped) return;
    if (got > 0) {
      hub_.Update([&] { hub_.input.append(buffer.data(), static_cast<std::size_t>(got)); });
      continue;
    }
    hub_.Update([&] {
      hub_.input_end = true;
      hub_.input_failed = got < 0;
    });
    return;
  }
}

void StandardInput::Stop() {
  if (!thread_.joinable()) return;
  // Set before both wake-ups, so that whichever wait ends finds it true.
  stop_ = true;
  // Both of the thread's waits end at once: the one for room and the read.
  hub_.Notify();
  WakeStandardInput();
  if (StandardInputInterruptible()) {
    thread_.join();
  } else {
    thread_.detach();
    abandoned_ = true;
  }
}

std::vector<std::string> StandardInput::Take(LineMode lines, bool& ended, bool& failed) {
  std::string bytes;
  bool end = false;
  hub_.Locked([&] {
    bytes.swap(hub_.input);
    end = hub_.input_end;
    failed = hub_.input_failed;
    // The end is handed out once; a later call leaves ended untouched.
    hub_.input_end = false;
  });
  std::vector<std::string> units;
  if (lines == LineMode::kNone) {
    if (!bytes.empty()) units.push_back(std::move(bytes));
  } else {
    auto take = [&](std::string line, std::size_t) {
      if (!line.empty() && line.back() == '\n') line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      units.push_back(std::move(line));
    };
    lines_.Feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), take);
    // A last line without a line end is still sent, as a unit of its own.
    if (end) {
      std::string rest = lines_.TakeRest();
      if (!rest.empty()) take(std::move(rest), 0);
    }
  }
  if (end) ended = true;
  return units;
}

}  // namespace ovcat
