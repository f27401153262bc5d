// A recording served as a device would send it (at its recorded pace, or re-split and paced by a
// rate), or a conversation played in turns, to one target or to each of several; with --fault
// through the faults. Used from the main thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "conversation.h"
#include "faults.h"
#include "hub.h"
#include "output.h"
#include "recording.h"
#include "session.h"
#include "turns.h"

namespace ovcat {

// What one target is being served.
struct Serving {
  std::unique_ptr<Player> player;
  std::unique_ptr<Turns> turns;
  std::unique_ptr<FaultInjector> faults;  // --fault: what is served goes through it
  bool ending = false;   // the recording is over; what the faults hold still goes out
  std::string label;     // names the target in messages, with ": "; empty for the only one
  bool holding = false;  // chunk below is due and not yet sent
  const unsigned char* chunk = nullptr;
  std::size_t length = 0;
  Clock::time_point due;
  // Whether the target's queue has room for the next chunk; none when it is sent at once.
  std::function<bool()> room;
};

enum class PumpResult { kWaiting, kEnded, kFailed };

// Sends all of its bytes to the target; false once it cannot.
using ServeSend = std::function<bool(const unsigned char*, std::size_t)>;

class Server {
 public:
  Server(const Settings& settings, Output& out, Hub& hub, ConversationWriter& conversation)
      : s_(settings), out_(out), hub_(hub), conversation_(conversation) {}

  // Loads what --serve names. Returns an empty string or the error; warns of a timing file that
  // covers less than the recording.
  std::string Load();
  // Starts serving from the beginning, keeping the target's label and room.
  void Start(Serving& serving);
  // Sends what is due by now to one target through send, bounded, so that a recording served as
  // fast as possible still lets the run look at its other work; wake is brought forward to when
  // the next chunk is due.
  PumpResult Pump(Serving& serving, Clock::time_point& wake, const ServeSend& send);
  // --on-mismatch stop ended the run.
  bool mismatch_stop() const { return mismatch_stop_; }
  // A target is done with (it is started again, or gone): what the faults dropped of what it
  // was served counts in the totals.
  void Retire(const Serving& serving);
  // The chunks the faults dropped of what the retired targets were served, and their bytes.
  std::uint64_t retired_drops() const { return retired_drops_; }
  std::uint64_t retired_dropped_bytes() const { return retired_dropped_bytes_; }

 private:
  // With --fault: sends the pieces the faults have due by now. False once a send failed or the
  // faults hung up (ended says which).
  bool Faulted(Serving& serving, Clock::time_point& wake, const ServeSend& send, bool& ended);
  // The end of what is served lets a merge not yet complete go, and waits until the faults
  // have sent all they hold (a stall included).
  PumpResult End(Serving& serving, Clock::time_point& wake, const ServeSend& send);
  // Takes the next chunk to hold. kWaiting when it holds one (or must wait for the host), else
  // what Pump returns.
  PumpResult Next(Serving& serving, Clock::time_point& wake, const ServeSend& send, bool& skip);
  // Sends what is served, and writes it to the served run's conversation (--serve-log) as what
  // came from the device.
  bool Served(const unsigned char* data, std::size_t length, const ServeSend& send);
  bool SendChunk(Serving& serving, Clock::time_point& wake, const ServeSend& send, bool& ended);

  const Settings& s_;
  Output& out_;
  Hub& hub_;
  ConversationWriter& conversation_;
  ServeData recording_;
  Conversation talk_;  // --serve --conversation
  bool mismatch_stop_ = false;
  std::uint64_t retired_drops_ = 0, retired_dropped_bytes_ = 0;
};

}  // namespace ovcat
