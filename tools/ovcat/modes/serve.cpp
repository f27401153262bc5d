/*
 * Plays a loaded recording or conversation to targets as the device would, each target with its
 * own Serving. Load must succeed before Start, which builds a player or turns on the loaded data
 * that all targets share. The caller then calls Pump again and again: it fetches a chunk, holds it
 * in the Serving until it is due, and sends it directly or through the faults. Each call brings
 * wake forward to the next deadline and tells whether the target is waiting, ended or failed.
 */
#include "serve.h"

#include <algorithm>

namespace ovcat {

std::string Server::Load() {
  if (s_.turns) return LoadConversation(s_.serve_path, s_.timing_path, talk_);
  std::string error = IsConversationTiming(s_.timing_path)
                          ? LoadDeviceSide(s_.serve_path, s_.timing_path, recording_, "--serve ")
                          : LoadServeData(s_.serve_path, s_.timing_path, recording_);
  if (error.empty()) {
    // Data and timing that do not match in length are only reported; loading still succeeds.
    const std::string shortfall =
        TimingShortfall(recording_.timing, recording_.bytes.size(), s_.timing_path, s_.serve_path);
    if (!shortfall.empty()) out_.Status(shortfall);
  }
  return error;
}

// Adds the injector's drop counts to the totals, since Start is about to destroy that injector.
void Server::Retire(const Serving& serving) {
  if (!serving.faults) return;
  retired_drops_ += serving.faults->dropped();
  retired_dropped_bytes_ += serving.faults->dropped_bytes();
}

void Server::Start(Serving& serving) {
  Retire(serving);
  std::string label = serving.label;
  std::function<bool()> room = serving.room;
  // Only the label and the room callback survive a restart; a held chunk, the ending flag and the
  // old player or turns are all cleared.
  serving = Serving();
  serving.label = label;
  serving.room = room;
  // Each target gets the same faults: a failing run is repeated with the seed it printed.
  if (s_.faults.active())
    serving.faults.reset(new FaultInjector(s_.faults, Clock::now(), serving.label));
  if (!s_.turns) {
    serving.player.reset(new Player(recording_, s_.play, Clock::now()));
    return;
  }
  TurnOptions options = s_.turn_options;
  // Speed and loop come from the play settings and replace whatever turn_options holds.
  options.speed = s_.play.speed;
  options.loop = s_.play.loop;
  serving.turns.reset(new Turns(talk_, options, Clock::now()));
}

bool Server::Served(const unsigned char* data, std::size_t length, const ServeSend& send) {
  // Written first, so that what the host answers comes after it in the files.
  conversation_.Write(kFromDevice, data, length);
  return send(data, length);
}

bool Server::Faulted(Serving& serving, Clock::time_point& wake, const ServeSend& send,
                     bool& ended) {
  // Without faults there is nothing to send here, and wake and ended stay untouched.
  if (!serving.faults) return true;
  FaultInjector& faults = *serving.faults;
  std::string piece;
  Clock::time_point due = std::min(wake, faults.disconnect_at());
  // The hang-up is tested before every piece, so nothing more goes out once it is due.
  while (!faults.DisconnectDue(Clock::now()) && faults.Next(Clock::now(), piece, due)) {
    const unsigned char* data = reinterpret_cast<const unsigned char*>(piece.data());
    // A failed send returns with ended unchanged, so callers set it to false beforehand; false
    // with ended true means the hang-up came.
    if (!Served(data, piece.size(), send)) return false;
  }
  wake = std::min(wake, due);
  ended = faults.DisconnectDue(Clock::now());
  return !ended;
}

PumpResult Server::End(Serving& serving, Clock::time_point& wake, const ServeSend& send) {
  if (!serving.faults) return PumpResult::kEnded;
  // Only the first call flushes the faults and sends what they release. Later calls come from
  // Pump, which has already run Faulted, and just ask whether the injector is idle.
  if (!serving.ending) {
    serving.ending = true;
    serving.faults->Flush();
    bool ended = false;
    if (!Faulted(serving, wake, send, ended))
      return ended ? PumpResult::kEnded : PumpResult::kFailed;
  }
  return serving.faults->idle() ? PumpResult::kEnded : PumpResult::kWaiting;
}

// Fetches the next chunk into serving and sets holding; when holding stays false, the result is
// what Pump returns, unless skip asks it to try again.
PumpResult Server::Next(Serving& serving, Clock::time_point& wake, const ServeSend& send,
                        bool& skip) {
  skip = false;
  if (!serving.turns) {
    if (!serving.player->Next(serving.chunk, serving.length, serving.due))
      return End(serving, wake, send);
    serving.holding = true;
    return PumpResult::kWaiting;
  }
  const Turns::Step step = serving.turns->Next(serving.chunk, serving.length, serving.due);
  // The host's next bytes wake the loop. The answer it waits for goes out whole: a merge cannot
  // wait for chunks that come only after the host's next request.
  if (step == Turns::Step::kWaitHost) {
    bool ended = false;
    if (serving.faults) serving.faults->Flush();
    if (!Faulted(serving, wake, send, ended))
      return ended ? PumpResult::kEnded : PumpResult::kFailed;
    return PumpResult::kWaiting;
  }
  if (step == Turns::Step::kEnded) return End(serving, wake, send);
  if (step == Turns::Step::kMismatch) {
    out_.Error(s_.channel.text + ": " + serving.label + serving.turns->mismatch());
    const MismatchAction action = s_.turn_options.on_mismatch;
    // The unmatched bytes are already gone, so Pump can ask for the next step at once.
    if (action == MismatchAction::kSkip) {
      skip = true;
      return PumpResult::kWaiting;
    }
    if (action == MismatchAction::kStop) {
      mismatch_stop_ = true;
      // The stop flag ends the whole run, while the code below still winds up this target like any
      // other ended one.
      hub_.Update([this] { hub_.stop = true; });
    }
    return End(serving, wake, send);
  }
  serving.holding = true;
  return PumpResult::kWaiting;
}

bool Server::SendChunk(Serving& serving, Clock::time_point& wake, const ServeSend& send,
                       bool& ended) {
  if (serving.faults) {
    // With faults, a chunk counts as sent once the injector has taken it, even if pieces of it go
    // out later.
    serving.faults->Take(serving.chunk, serving.length);
    if (!Faulted(serving, wake, send, ended)) return false;
  } else if (!Served(serving.chunk, serving.length, send)) {
    return false;
  }
  // Reached only after success: on a failed send or a hang-up the chunk is still marked as held.
  serving.holding = false;
  if (serving.turns) {
    serving.turns->Sent(Clock::now());
    out_.Progress("serving " + s_.serve_path, serving.turns->done(), serving.turns->total());
  } else {
    serving.player->Sent(Clock::now());
    out_.Progress("serving " + s_.serve_path, serving.player->done(), serving.player->total());
  }
  return true;
}

PumpResult Server::Pump(Serving& serving, Clock::time_point& wake, const ServeSend& send) {
  bool ended = false;
  // What the faults release goes out first, whether or not the target has room or a new chunk is
  // due.
  if (!Faulted(serving, wake, send, ended)) return ended ? PumpResult::kEnded : PumpResult::kFailed;
  if (serving.ending) return End(serving, wake, send);
  // At most 64 passes per call, so a recording without delays cannot keep the caller here; a
  // skipped mismatch uses up a pass too.
  for (int sent = 0; sent < 64; ++sent) {
    // A target that does not take more holds the recording back; a send that makes room
    // wakes the loop.
    if (serving.room && !serving.room()) return PumpResult::kWaiting;
    if (!serving.holding) {
      // In a stall the faults hold at most so much; the next chunk waits for the stall's end.
      if (serving.faults && serving.faults->full()) return PumpResult::kWaiting;
      bool skip = false;
      const PumpResult next = Next(serving, wake, send, skip);
      if (skip) continue;
      if (!serving.holding) return next;
    }
    // A chunk due in 30 ms with wake 100 ms away moves wake to 30 ms; it stays held, so the next
    // call does not fetch another.
    if (serving.due > Clock::now()) {
      wake = std::min(wake, serving.due);
      return PumpResult::kWaiting;
    }
    if (!SendChunk(serving, wake, send, ended))
      return ended ? PumpResult::kEnded : PumpResult::kFailed;
  }
  // The limit was reached with perhaps more to send, so the caller is asked to come back without
  // sleeping.
  wake = Clock::now();
  return PumpResult::kWaiting;
}

}  // namespace ovcat
