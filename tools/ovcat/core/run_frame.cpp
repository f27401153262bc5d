/*
 * Takes a run's files from naming to closing. Each step in Prepare runs only while no error is
 * held, so the first failure is the one shown.
 */
#include "run_frame.h"

#include "monitor.h"
#include "platform.h"

namespace ovcat {

void RunFrame::Watch() {
  Hub& hub = hub_;
  // The callback captures the Hub itself, not this frame.
  WatchInterrupts([&hub] { hub.Update([&hub] { hub.stop = true; }); });
}

bool RunFrame::Prepare(const std::string& record_timing, bool attach, const std::string& who) {
  std::string error;
  if (!s_.record_path.empty()) error = recorder.Prepare(s_.record_path, record_timing, s_.append);
  if (error.empty() && s_.faults.log) error = s_.faults.log->Prepare(s_.faults.Describe());
  if (error.empty() && !s_.conversation_path.empty()) {
    error = conversation.Prepare(s_.conversation_path, s_.timing_path, s_.command, s_.append);
    if (attach) recorder.Attach(&conversation);
  }
  // A served run's conversation: the session writes it, the recorder does not (what it receives
  // went to the device).
  if (error.empty() && !s_.serve_log_path.empty()) {
    conversation.Name("--serve-log", "--serve-log");
    error = conversation.Prepare(s_.serve_log_path, s_.serve_log_timing_path, s_.command, false);
  }
  // Comes after both conversation steps, because the monitor is handed the conversation only if it
  // is active by now.
  if (error.empty() && !s_.monitor.address.empty())
    observer_ = StartMonitor(s_.monitor, hub_, out_,
                             conversation.active() ? &conversation : nullptr, error);
  if (!error.empty()) {
    out_.Error(error);
    return false;
  }
  if (s_.faults.active()) SayFaults(who, s_.faults);
  return true;
}

int RunFrame::Finish(int result) {
  std::string error = recorder.Finish();
  // Closed even when the recorder failed, and with the run's own result: a 0 is passed on as 0
  // though a file error makes Finish return kExitFailure.
  const std::string closing = conversation.Finish(result);
  if (error.empty()) error = closing;
  if (s_.faults.log && error.empty()) error = s_.faults.log->Finish();
  if (!error.empty()) {
    out_.Error(error);
    result = kExitFailure;
  }
  observer_.reset();
  StopWatchingInterrupts();
  return result;
}

}  // namespace ovcat
