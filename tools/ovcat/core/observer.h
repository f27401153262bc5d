// An observer of a run: what each side of it (its one channel, or a bridge's A and B) and each
// of their peers does, told by the mode as it happens. The run does not wait for it and does
// not change with it; the default observes nothing. The monitor (--monitor) is one.
//
// Threads: every call comes from the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "endpoint.h"

namespace ovcat {

class Observer {
 public:
  virtual ~Observer() = default;

  // A side of the run ('A' or 'B' in a bridge, 0 for the only channel) and its channel.
  virtual void Opened(char side, const std::string& channel) {
    (void)side;
    (void)channel;
  }
  // A peer of side came, or is gone (Sink::Joined and Sink::Left).
  virtual void Joined(char side, const Peer& peer) {
    (void)side;
    (void)peer;
  }
  virtual void Left(char side, const Peer& peer) {
    (void)side;
    (void)peer;
  }
  // What side received from peer, as handed to the run.
  virtual void Received(char side, const Peer& peer, const unsigned char* data,
                        std::size_t length) {
    (void)side;
    (void)peer;
    (void)data;
    (void)length;
  }
  // What the run sends to side: to peer, or to every peer of it when peer is null.
  virtual void Sent(char side, const Peer* peer, const unsigned char* data, std::size_t length) {
    (void)side;
    (void)peer;
    (void)data;
    (void)length;
  }
  // Bytes meant for side that were lost while it was gone.
  virtual void Dropped(char side, std::uint64_t bytes) {
    (void)side;
    (void)bytes;
  }
  // The chunks the faults (--fault drop=) dropped so far of what the run sends to side, and
  // their bytes.
  virtual void FaultDrops(char side, std::uint64_t chunks, std::uint64_t bytes) {
    (void)side;
    (void)chunks;
    (void)bytes;
  }
  // The run closed side's endpoint (every client of it left); how its last poll ended, kNone
  // when the run ended for another reason. The endpoint is still there to be asked its counts.
  virtual void Closed(char side, Endpoint& endpoint, Event how) {
    (void)side;
    (void)endpoint;
    (void)how;
  }
  // Once a round, after the endpoint was polled: its state, and its peers' queues and losses.
  virtual void Round(char side, Endpoint& endpoint) {
    (void)side;
    (void)endpoint;
  }
  // What side's endpoint hands to sink, observed on its way: the sink to give the endpoint's
  // Poll and Close instead of sink. Valid until the next call for the same side.
  virtual Sink& Watch(char side, Sink& sink) {
    (void)side;
    return sink;
  }
};

// The observer that observes nothing.
inline Observer& NoObserver() {
  static Observer none;
  return none;
}

// A sink that hands everything to another one and tells an observer what went through.
class WatchedSink : public Sink {
 public:
  WatchedSink(Observer& observer, char side) : observer_(observer), side_(side) {}
  void Target(Sink& sink) { sink_ = &sink; }

  bool Wants() override { return sink_->Wants(); }
  std::size_t Batch() override { return sink_->Batch(); }
  void Take(Peer& peer, const OutputPiece* pieces, std::size_t count) override {
    for (std::size_t i = 0; i < count; ++i)
      observer_.Received(side_, peer, pieces[i].data, pieces[i].length);
    sink_->Take(peer, pieces, count);
  }
  void Joined(Peer& peer) override {
    observer_.Joined(side_, peer);
    sink_->Joined(peer);
  }
  void Left(Peer& peer) override {
    sink_->Left(peer);
    observer_.Left(side_, peer);
  }
  bool Control(Peer& peer, const LineControl& change, LineState& state) override {
    return sink_->Control(peer, change, state);
  }
  bool ModemStatus(Peer& peer, unsigned& bits) override { return sink_->ModemStatus(peer, bits); }

 private:
  Observer& observer_;
  char side_;
  Sink* sink_ = nullptr;
};

}  // namespace ovcat
