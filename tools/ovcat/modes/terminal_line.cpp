// The terminal mode's commands that work the serial line: a break, DTR and RTS, the rate, the
// modem lines and the settings. Each says what it did, or why the channel could not.
#include <ovcomm/SerialControl.h>

#include <algorithm>
#include <cstdlib>

#include "terminal_run.h"

namespace ovcat {

namespace {

// How long the b command holds the line in a break.
constexpr auto kBreakLength = std::chrono::milliseconds(250);

}  // namespace

bool Terminal::Control(Endpoint& endpoint, const LineControl& change, const std::string& what) {
  LineState state;
  if (!endpoint.Control(change, state)) {
    Say(what + ": " + s_.channel.text + " has no serial line to do it on", true);
    return false;
  }
  line_ = state;
  if (!state.refused.empty()) {
    Say(what + ": the channel refused it (" + state.refused + ")", true);
    return false;
  }
  return true;
}

void Terminal::Break(Endpoint& endpoint) {
  LineControl change;
  change.brk = 1;
  if (!Control(endpoint, change, "break")) return;
  break_end_ = Clock::now() + kBreakLength;
  Say("break for " + std::to_string(kBreakLength.count()) + " ms");
}

void Terminal::ToggleLine(Endpoint& endpoint, bool dtr) {
  LineControl change;
  // A line never set since the device opened is taken to be on, as opening leaves it.
  int& value = dtr ? change.dtr : change.rts;
  value = (dtr ? line_.dtr : line_.rts) == 0 ? 1 : 0;
  const std::string what = std::string(dtr ? "DTR " : "RTS ") + OnOff(value == 1);
  if (Control(endpoint, change, what)) Say(what);
}

void Terminal::SetRate(Endpoint& endpoint, const std::string& text) {
  const long rate = text.empty() ? 0 : std::strtol(text.c_str(), nullptr, 10);
  if (rate <= 0) return Say("rate kept: no rate given", true);
  LineControl change;
  change.baud = static_cast<int>(rate);
  if (Control(endpoint, change, "rate " + text)) Say("rate " + std::to_string(line_.baud));
}

void Terminal::ShowLines(Endpoint& endpoint) {
  unsigned bits = 0;
  if (endpoint.ModemStatus(bits)) {
    Say("CTS " + OnOff(bits & OVCOMM_MS_CTS_ON) + ", DSR " + OnOff(bits & OVCOMM_MS_DSR_ON) +
        ", RI " + OnOff(bits & OVCOMM_MS_RING_ON) + ", DCD " + OnOff(bits & OVCOMM_MS_RLSD_ON));
  } else {
    Say("modem lines: the channel cannot read them", true);
  }
  LineState state;
  if (!endpoint.Control(LineControl(), state)) return;
  line_ = state;
  static const char kParity[] = "NOEMS";
  static const char* const kStop[] = {"1", "1.5", "2"};
  static const char* const kFlow[] = {"none", "rtscts", "xonxoff"};
  auto known = [](int value) { return value < 0 ? std::string("?") : OnOff(value == 1); };
  Say(std::to_string(state.baud) + " " + std::to_string(state.data_bits) +
      kParity[std::min(std::max(state.parity, 0), 4)] +
      kStop[std::min(std::max(state.stop_bits, 0), 2)] + ", flow " +
      kFlow[std::min(std::max(state.flow, 0), 2)] + ", DTR " + known(state.dtr) + ", RTS " +
      known(state.rts));
}

}  // namespace ovcat
