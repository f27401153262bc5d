// What the monitor knows of a run: a row per side and per peer (state, totals, losses, queue),
// the latest traffic units, and the browsers that follow them. The main thread writes it as the
// run's observer; the server's threads read it for the browsers.
//
// Each browser has a bounded queue: the units not yet written to it, at most kBrowserQueue
// bytes. One that falls behind loses its oldest units, counted; the run never waits for it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "observer.h"

namespace ovcat {

// Bytes of one unit shown at most (the rest is counted only).
constexpr std::size_t kUnitShown = 1024;
// Units kept for a browser that comes later, at most.
constexpr std::size_t kHistoryUnits = 100000;
// What one browser may be behind by before it loses its oldest units.
constexpr std::uint64_t kBrowserQueue = 1 << 20;
// How long a client that left stays in the rows, with its final state and totals.
constexpr auto kLeftKept = std::chrono::seconds(5);
// A mark's note, at most.
constexpr std::size_t kMarkNote = 200;

// One piece of traffic: a received chunk, or what was sent.
struct Unit {
  std::uint64_t seq = 0;
  double time = 0;  // seconds since the run started
  char side = 0;
  bool in = true;     // received from the peer; false: sent to the side
  bool mark = false;  // a mark made in the page: label says which, bytes holds its note
  std::string label;
  std::uint64_t length = 0;  // the whole unit's; bytes holds its first kUnitShown
  std::string bytes;
  std::size_t Size() const { return bytes.size() + label.size() + 64; }
};

class MonitorState : public Observer {
 public:
  // keep_left: how long a client that left stays in the rows.
  MonitorState(Clock::time_point start, bool send, std::vector<std::string> plots,
               Clock::duration keep_left = kLeftKept)
      : start_(start), send_(send), plots_(std::move(plots)), keep_left_(keep_left) {}

  // The observer (main thread).
  void Opened(char side, const std::string& channel) override;
  void Joined(char side, const Peer& peer) override;
  void Left(char side, const Peer& peer) override;
  void Received(char side, const Peer& peer, const unsigned char* data,
                std::size_t length) override;
  void Sent(char side, const Peer* peer, const unsigned char* data, std::size_t length) override;
  void Dropped(char side, std::uint64_t bytes) override;
  void FaultDrops(char side, std::uint64_t chunks, std::uint64_t bytes) override;
  void Closed(char side, Endpoint& endpoint, Event how) override;
  void Round(char side, Endpoint& endpoint) override;
  Sink& Watch(char side, Sink& sink) override;

  // The browsers (the server's threads). A browser follows the units from the latest that fit
  // its queue on.
  int AddBrowser();
  void RemoveBrowser(int id);
  // Waits until there are units for browser id, the deadline passes or the state is stopped;
  // takes at most max of them. Not before gather (unless stopped): the units that come until
  // then go together. False once stopped.
  bool Next(int id, std::vector<std::shared_ptr<const Unit>>& units, std::size_t max,
            Clock::time_point deadline, Clock::time_point gather = Clock::time_point());
  // The rows, the browsers and their losses, as JSON; id is the asking browser.
  std::string RowsJson(int id);
  // A mark (the page's Mark): a unit of its own in the traffic, numbered from 1; note is cut to
  // kMarkNote bytes and to its first line. Returns its number; time is when it was made.
  int Mark(const std::string& note, double& time);
  // Whether the marks go into a conversation log too (said to the page).
  void MarksLogged(bool logged);
  // Ends every browser's wait.
  void Stop();
  // "N units dropped for browser M" for each browser that lost some; empty when none did.
  std::vector<std::string> Losses();

 private:
  struct Row {
    char side = 0;
    int id = -1;  // -1: the side itself; else its peer's id
    std::string name, channel, state = "opening";
    std::uint64_t in_bytes = 0, out_bytes = 0, in_chunks = 0, out_chunks = 0;
    std::uint64_t dropped = 0, lost = 0, queued = 0;
    std::uint64_t fault_chunks = 0, fault_bytes = 0;  // dropped by --fault
    std::uint64_t intake_lost = 0, held = 0;          // see Endpoint::Intake
    int reconnects = 0;
    bool was_open = false;       // it has been open
    const Peer* peer = nullptr;  // null once it left
    Clock::time_point left;      // when it left
  };
  struct Browser {
    std::uint64_t cursor = 0;  // the next unit's seq
    std::uint64_t behind = 0;  // bytes of units from cursor on
    std::uint64_t lost = 0;
    std::uint64_t lost_bytes = 0;
  };
  using Key = std::pair<char, int>;

  double Now() const;
  Row& SideRow(char side);
  // What an endpoint says of its queues and losses (Backlog, Intake); kNone where it keeps none.
  struct Gauges {
    static constexpr std::uint64_t kNone = ~std::uint64_t(0);
    std::uint64_t lost = kNone, queued = kNone, intake_lost = kNone, held = kNone;
  };
  static Gauges Ask(Endpoint& endpoint);
  // A side's row as its endpoint said (under the lock).
  static void Look(Row& row, const Gauges& gauges);
  // Adds a unit (under the lock): browsers too far behind lose their oldest.
  void AddUnit(char side, bool in, const std::string& label, const unsigned char* data,
               std::size_t length);
  // Adds unit, numbered already (under the lock).
  void Keep(std::shared_ptr<Unit> unit);
  void Forget(Browser& browser);  // its oldest unit, lost
  std::shared_ptr<const Unit> At(std::uint64_t seq) const {
    return units_[static_cast<std::size_t>(seq - first_seq_)];
  }

  Clock::time_point start_;
  bool send_;
  std::vector<std::string> plots_;
  Clock::duration keep_left_;
  std::map<char, std::unique_ptr<WatchedSink>> sinks_;  // main thread only

  std::mutex mutex_;
  std::condition_variable more_;      // a unit came, or stopped_
  std::condition_variable stopping_;  // stopped_ (the units do not wake a gathering browser)
  bool stopped_ = false;
  std::map<Key, Row> rows_;
  std::deque<std::shared_ptr<const Unit>> units_;
  std::uint64_t first_seq_ = 0;  // units_.front()'s
  std::uint64_t next_seq_ = 0;
  std::map<int, Browser> browsers_;
  std::map<int, std::uint64_t> departed_;  // the units lost by browsers that went away
  int next_browser_ = 1;
  int marks_ = 0;
  bool marks_logged_ = false;
};

}  // namespace ovcat
