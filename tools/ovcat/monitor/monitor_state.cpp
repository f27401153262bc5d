/*
 * Turns a run's observer calls into rows of counters and a numbered history of traffic, and hands
 * both to browsers. Traffic calls update rows_ and may add a unit, which AddUnit builds and Keep
 * appends to units_. Server threads pull units with Next and read the rest as JSON. The rows,
 * units and browsers are shared under mutex_, which is not recursive, so SideRow, AddUnit, Keep
 * and Forget expect it held and must not lock it. A browser goes through AddBrowser, Next and
 * RemoveBrowser in that order.
 */
#include "monitor_state.h"

#include <algorithm>
#include <cstdio>

namespace ovcat {

namespace {

void AppendJsonString(std::string& out, const std::string& text) {
  out += '"';
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

std::string SideName(char side) { return side == 0 ? std::string() : std::string(1, side); }

}  // namespace

double MonitorState::Now() const {
  return std::chrono::duration<double>(Clock::now() - start_).count();
}

// Makes the row on first use, so calls may come in any order. The id -1 sorts before the peers'
// ids, which puts a side ahead of its peers in the JSON. Map references survive later insertions,
// so callers may hold on to the row.
MonitorState::Row& MonitorState::SideRow(char side) {
  Row& row = rows_[Key(side, -1)];
  row.side = side;
  return row;
}

void MonitorState::Opened(char side, const std::string& channel) {
  std::lock_guard<std::mutex> lock(mutex_);
  Row& row = SideRow(side);
  row.channel = channel;
  row.name = side == 0 ? channel : SideName(side) + " " + channel;
}

void MonitorState::Joined(char side, const Peer& peer) {
  if (peer.id <= 0) return;  // the only peer is the side's own row
  std::lock_guard<std::mutex> lock(mutex_);
  Row& row = rows_[Key(side, peer.id)];
  // An id used again starts from zero instead of adding to the totals of the peer that had it
  // before.
  row = Row();
  row.side = side;
  row.id = peer.id;
  row.name = peer.name.empty() ? "connection " + std::to_string(peer.id) : peer.name;
  row.state = "connected";
  // Only the address is kept, so the peer must outlive its row's use of it: until Left or Closed
  // clears the pointer.
  row.peer = &peer;
}

void MonitorState::Left(char side, const Peer& peer) {
  if (peer.id <= 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = rows_.find(Key(side, peer.id));
  if (it == rows_.end()) return;
  // Kept a while with what it did, greyed in the page; the peer is no more.
  it->second.state = "left";
  it->second.peer = nullptr;
  it->second.left = Clock::now();
}

void MonitorState::Received(char side, const Peer& peer, const unsigned char* data,
                            std::size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  Row& row = SideRow(side);
  row.in_bytes += length;
  ++row.in_chunks;
  // Looked up without inserting, so a peer that never joined gets no row. The side's row counts
  // its peers' traffic as well as its own.
  auto it = rows_.find(Key(side, peer.id));
  if (peer.id > 0 && it != rows_.end()) {
    it->second.in_bytes += length;
    ++it->second.in_chunks;
  }
  std::string label = peer.name.empty() ? row.channel : peer.name;
  if (!peer.address.empty() && peer.id == 0) label += " " + peer.address;
  AddUnit(side, true, label, data, length);
}

void MonitorState::Sent(char side, const Peer* peer, const unsigned char* data,
                        std::size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  Row& row = SideRow(side);
  row.out_bytes += length;
  ++row.out_chunks;
  for (auto& entry : rows_) {
    Row& client = entry.second;
    // Skips other sides, the side's own row and clients that left. A null peer means all the
    // clients still there: 100 bytes sent to three of them add 100 to each, but only 100 to the
    // side.
    if (client.side != side || client.id < 0 || client.peer == nullptr) continue;
    if (peer != nullptr && client.peer != peer) continue;
    client.out_bytes += length;
    ++client.out_chunks;
  }
  // In a bridge what one side is sent is what the other received: shown once, as received.
  if (side == 0) AddUnit(side, false, row.channel, data, length);
}

void MonitorState::Dropped(char side, std::uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  SideRow(side).dropped += bytes;
}

void MonitorState::FaultDrops(char side, std::uint64_t chunks, std::uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  Row& row = SideRow(side);
  // Set, not added, so the caller passes running totals; Dropped, in contrast, takes increments.
  row.fault_chunks = chunks;
  row.fault_bytes = bytes;
}

MonitorState::Gauges MonitorState::Ask(Endpoint& endpoint) {
  // Each gauge starts as kNone, so one the endpoint does not fill in can be told from a real zero
  // by Look.
  Gauges gauges;
  endpoint.Backlog(nullptr, gauges.lost, gauges.queued);
  endpoint.Intake(gauges.intake_lost, gauges.held);
  return gauges;
}

void MonitorState::Look(Row& row, const Gauges& gauges) {
  // An endpoint that keeps no count (any more: it closed) leaves the row's as it was.
  auto keep = [](std::uint64_t& to, std::uint64_t value) {
    if (value != Gauges::kNone) to = value;
  };
  keep(row.lost, gauges.lost);
  keep(row.queued, gauges.queued);
  keep(row.intake_lost, gauges.intake_lost);
  keep(row.held, gauges.held);
}

void MonitorState::Closed(char side, Endpoint& endpoint, Event how) {
  const Gauges gauges = Ask(endpoint);
  std::lock_guard<std::mutex> lock(mutex_);
  // A client still there was not seen to leave (a bridge closes without a last sink): it did.
  for (auto& entry : rows_) {
    Row& client = entry.second;
    if (client.side != side || client.id < 0 || client.peer == nullptr) continue;
    client.state = "left";
    client.peer = nullptr;
    client.left = Clock::now();
  }
  Row& row = SideRow(side);
  Look(row, gauges);
  // How it ended comes first; was_open, which Round sets, decides only between the last two.
  row.state = how == Event::kEnded    ? "ended"
              : how == Event::kFailed ? "failed"
              : row.was_open          ? "closed"
                                      : "never opened";
}

void MonitorState::Round(char side, Endpoint& endpoint) {
  const bool open = endpoint.open();
  const bool away = endpoint.away();
  const Gauges gauges = Ask(endpoint);  // not under the lock: the endpoint takes its own
  std::lock_guard<std::mutex> lock(mutex_);
  Row& row = SideRow(side);
  // Must come before the state is overwritten, since the old "away" is what shows a reconnection:
  // open, away, open counts one.
  if (open && row.state == "away") ++row.reconnects;
  row.state = open ? "open" : away ? "away" : row.was_open ? "closed" : "opening";
  row.was_open = row.was_open || open;
  Look(row, gauges);
  for (auto& entry : rows_) {
    Row& client = entry.second;
    if (client.side != side || client.id < 0 || client.peer == nullptr) continue;
    // Cleared first, so that a count the endpoint leaves alone reads zero and not the previous
    // round's.
    client.lost = client.queued = 0;
    endpoint.Backlog(client.peer, client.lost, client.queued);
  }
}

Sink& MonitorState::Watch(char side, Sink& sink) {
  // One wrapper per side, owned here and given a new target on later calls, so a reference
  // returned earlier stays valid.
  std::unique_ptr<WatchedSink>& watched = sinks_[side];
  if (!watched) watched.reset(new WatchedSink(*this, side));
  watched->Target(sink);
  return *watched;
}

void MonitorState::AddUnit(char side, bool in, const std::string& label, const unsigned char* data,
                           std::size_t length) {
  std::shared_ptr<Unit> unit = std::make_shared<Unit>();
  unit->seq = next_seq_++;
  unit->time = Now();
  unit->side = side;
  unit->in = in;
  unit->label = label;
  unit->length = length;
  // A 5000-byte chunk keeps its length of 5000 but only its first 1024 bytes, and Size counts just
  // what is kept.
  unit->bytes.assign(reinterpret_cast<const char*>(data), std::min(length, kUnitShown));
  Keep(std::move(unit));
}

void MonitorState::Keep(std::shared_ptr<Unit> unit) {
  const std::uint64_t size = unit->Size();
  // Appended before the browsers are charged, because Forget reads units through At. With 1024
  // bytes and a 10-character label a unit weighs 1098, so 954 of them fit in a browser's queue and
  // the next pushes out the oldest.
  units_.push_back(std::move(unit));
  for (auto& entry : browsers_) {
    Browser& browser = entry.second;
    browser.behind += size;
    while (browser.behind > kBrowserQueue) Forget(browser);
  }
  // No cursor may fall below first_seq_: At subtracts the two unsigned, and a smaller seq would
  // index far outside the deque. A browser still on the front unit therefore gives it up first.
  while (units_.size() > kHistoryUnits) {
    for (auto& entry : browsers_)
      if (entry.second.cursor == first_seq_) Forget(entry.second);
    units_.pop_front();
    ++first_seq_;
  }
  more_.notify_all();
}

void MonitorState::Forget(Browser& browser) {
  // Read before the cursor moves on; the cursor must be on a kept unit, below next_seq_.
  const std::uint64_t size = At(browser.cursor)->Size();
  browser.behind -= size;
  ++browser.lost;
  browser.lost_bytes += size;
  ++browser.cursor;
}

int MonitorState::AddBrowser() {
  std::lock_guard<std::mutex> lock(mutex_);
  const int id = next_browser_++;
  Browser& browser = browsers_[id];
  // Starts past the newest unit and walks back while the next older one still fits, so a new
  // browser begins with no losses.
  browser.cursor = next_seq_;
  // The latest units that fit its queue: what came before them is history it never had.
  while (browser.cursor > first_seq_ &&
         browser.behind + At(browser.cursor - 1)->Size() <= kBrowserQueue) {
    --browser.cursor;
    browser.behind += At(browser.cursor)->Size();
  }
  return id;
}

void MonitorState::RemoveBrowser(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = browsers_.find(id);
  if (it == browsers_.end()) return;
  // Kept for Losses after the browser is gone. Ids only count up, so an entry is not overwritten
  // by a later browser.
  if (it->second.lost > 0) departed_[id] = it->second.lost;
  browsers_.erase(it);
}

bool MonitorState::Next(int id, std::vector<std::shared_ptr<const Unit>>& units, std::size_t max,
                        Clock::time_point deadline, Clock::time_point gather) {
  std::unique_lock<std::mutex> lock(mutex_);
  // New units do not signal this condition, so they pile up until gather; the default gather lies
  // in the past and passes at once.
  stopping_.wait_until(lock, std::min(gather, deadline), [&] { return stopped_; });
  // The reference is held across the next wait, which releases the lock, so the browser must not
  // be removed while its Next runs.
  Browser& browser = browsers_[id];
  // A deadline that passes with nothing new still returns true, with no units added.
  more_.wait_until(lock, deadline, [&] { return stopped_ || browser.cursor < next_seq_; });
  while (browser.cursor < next_seq_ && units.size() < max) {
    units.push_back(At(browser.cursor));
    browser.behind -= units.back()->Size();
    ++browser.cursor;
  }
  return !stopped_;
}

int MonitorState::Mark(const std::string& note, double& time) {
  // Without a line break the search gives npos and the whole note is taken; "a\nb" becomes "a".
  std::string text = note.substr(0, note.find_first_of("\r\n"));
  if (text.size() > kMarkNote) text.resize(kMarkNote);
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<Unit> unit = std::make_shared<Unit>();
  unit->seq = next_seq_++;
  // One reading serves both the unit and the caller, so the two times agree.
  unit->time = time = Now();
  unit->mark = true;
  unit->label = "mark " + std::to_string(++marks_);
  unit->length = text.size();
  unit->bytes = text;
  Keep(std::move(unit));
  return marks_;
}

void MonitorState::MarksLogged(bool logged) {
  std::lock_guard<std::mutex> lock(mutex_);
  marks_logged_ = logged;
}

void MonitorState::Stop() {
  {
    // Set under the lock, so a thread in Next cannot test the flag, miss the notification and then
    // sleep on. Both conditions are signalled because it may be in either wait.
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  more_.notify_all();
  stopping_.notify_all();
}

std::string MonitorState::RowsJson(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point now = Clock::now();
  // Rows are removed only here, so a client that left stays until somebody asks after keep_left_
  // has passed. Side rows, with id -1, are never removed.
  for (auto it = rows_.begin(); it != rows_.end();) {
    const Row& row = it->second;
    if (row.id >= 0 && row.peer == nullptr && now - row.left >= keep_left_)
      it = rows_.erase(it);
    else
      ++it;
  }
  std::string out =
      "{\"time\":" + std::to_string(Now()) + ",\"send\":" + (send_ ? "true" : "false") +
      ",\"mark\":" + (marks_logged_ ? "true" : "false") + ",\"marks\":" + std::to_string(marks_) +
      ",\"you\":" + std::to_string(id) + ",\"units\":" + std::to_string(next_seq_) + ",\"plots\":[";
  bool first = true;
  for (const std::string& plot : plots_) {
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, plot);
  }
  out += "],\"rows\":[";
  first = true;
  for (const auto& entry : rows_) {
    const Row& row = entry.second;
    out += first ? "{" : ",{";
    first = false;
    out += "\"side\":";
    AppendJsonString(out, SideName(row.side));
    out += ",\"id\":" + std::to_string(row.id) + ",\"name\":";
    AppendJsonString(out, row.name);
    out += ",\"state\":";
    AppendJsonString(out, row.state);
    // "dropped" is the sum of three losses also given singly: 100 away, 50 from the queue and 7 by
    // fault make 157. Intake losses are reported apart and not included.
    out += ",\"in_bytes\":" + std::to_string(row.in_bytes) +
           ",\"out_bytes\":" + std::to_string(row.out_bytes) +
           ",\"in_chunks\":" + std::to_string(row.in_chunks) +
           ",\"out_chunks\":" + std::to_string(row.out_chunks) +
           ",\"dropped\":" + std::to_string(row.dropped + row.lost + row.fault_bytes) +
           ",\"queued\":" + std::to_string(row.queued) +
           ",\"away_dropped\":" + std::to_string(row.dropped) +
           ",\"queue_dropped\":" + std::to_string(row.lost) +
           ",\"fault_drops\":" + std::to_string(row.fault_chunks) +
           ",\"fault_dropped\":" + std::to_string(row.fault_bytes) +
           ",\"intake_dropped\":" + std::to_string(row.intake_lost) +
           ",\"held\":" + std::to_string(row.held) +
           ",\"reconnects\":" + std::to_string(row.reconnects) + "}";
  }
  out += "],\"browsers\":[";
  first = true;
  for (const auto& entry : browsers_) {
    out += (first ? "{\"id\":" : ",{\"id\":") + std::to_string(entry.first) +
           ",\"lost\":" + std::to_string(entry.second.lost) +
           ",\"behind\":" + std::to_string(entry.second.behind) + "}";
    first = false;
  }
  return out + "]}";
}

std::vector<std::string> MonitorState::Losses() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Starts from a copy of the departed browsers' losses and adds those still present; the map puts
  // the lines in id order.
  std::map<int, std::uint64_t> lost = departed_;
  for (const auto& entry : browsers_)
    if (entry.second.lost > 0) lost[entry.first] = entry.second.lost;
  std::vector<std::string> said;
  for (const auto& entry : lost)
    said.push_back("browser " + std::to_string(entry.first) +
                   " fell behind: " + std::to_string(entry.second) + " units not shown to it");
  return said;
}

}  // namespace ovcat
