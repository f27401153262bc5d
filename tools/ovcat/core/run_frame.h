// What every run has around its channels: the interrupts watched; the recording, the
// conversation and the fault log named and checked before a channel opens (so that a run that
// cannot open it leaves earlier files as they were), opened once it is open, and closed at the
// end with their errors folded into the exit code.
#pragma once

#include <memory>
#include <string>

#include "conversation.h"
#include "hub.h"
#include "observer.h"
#include "output.h"
#include "recording.h"
#include "session.h"

namespace ovcat {

class RunFrame {
 public:
  RunFrame(Hub& hub, Output& out, const Settings& settings) : hub_(hub), out_(out), s_(settings) {}
  ~RunFrame() { StopWatchingInterrupts(); }
  RunFrame(const RunFrame&) = delete;
  RunFrame& operator=(const RunFrame&) = delete;

  // Watches for interrupts from now on: the first one stops the run (hub.stop). Before any
  // other thread starts, so that every thread inherits the signal arrangement.
  void Watch();
  // Names the files: record_timing is the timing file of --record's
  // chunks (none when empty); with attach, what is recorded goes into the conversation too. The
  // faults line names who. False once it said what is wrong.
  bool Prepare(const std::string& record_timing, bool attach, const std::string& who);
  // Opens the files, once the channel is open. False when that failed; Finish says why.
  bool Start() { return recorder.Start().empty() && conversation.Start().empty(); }
  // Closes the files. Returns result, or kExitFailure once a file failed (said).
  int Finish(int result);

  // The run's observer: the monitor (from Prepare on) when there is one, else one that observes
  // nothing.
  Observer& observer() { return observer_ ? *observer_ : NoObserver(); }

  ConversationWriter conversation;  // before the recorder, which writes into it
  Recorder recorder;

 private:
  Hub& hub_;
  Output& out_;
  const Settings& s_;
  std::unique_ptr<Observer> observer_;
};

}  // namespace ovcat
