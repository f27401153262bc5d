/*
 * Damages a stream of chunks by a plan read from text and logs what it did. ParseFaults fills a
 * FaultPlan; a FaultInjector takes each chunk in Take, which may drop it, flip bits, stall, split
 * or merge, and queues the resulting pieces with the time they fall due. Next hands them out in
 * order, Flush lets go of a merge still short of its pieces, and DisconnectDue says when to hang
 * up. FaultLog holds its file and per-client totals under one mutex, so several injectors can
 * share it.
 */
#include "faults.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform.h"

namespace ovcat {
namespace {

bool ParseShare(const std::string& text, double& value) {
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return !text.empty() && *end == '\0' && value >= 0 && value <= 1;
}

bool ParseCount(const std::string& text, std::uint64_t& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18)
    return false;
  value = std::strtoull(text.c_str(), nullptr, 10);
  return true;
}

// Takes 2 and 2s alike; a lone s is emptied and refused. Zero is refused too, because a plan's 0
// means the fault is off.
bool ParseSeconds(std::string text, double& value) {
  if (!text.empty() && text.back() == 's') text.pop_back();
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return !text.empty() && *end == '\0' && std::isfinite(value) && value > 0;
}

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

}  // namespace

// Writes the plan in the form ParseFaults reads, as --fault drop=0.1,stall=2@500 --seed 7. A split
// of 1 still cuts, but a merge of 1 joins nothing, hence the different limits.
std::string FaultPlan::Describe() const {
  std::string text;
  auto add = [&](const std::string& item) { text += (text.empty() ? "" : ",") + item; };
  if (drop > 0) add("drop=" + Number(drop));
  if (flip > 0) add("flip=" + Number(flip));
  if (stall > 0) add("stall=" + Number(stall) + "@" + std::to_string(stall_after));
  if (split > 0) add("split=" + std::to_string(split));
  if (merge > 1) add("merge=" + std::to_string(merge));
  if (disconnect_time > 0) add("disconnect=" + Number(disconnect_time) + "s");
  if (disconnect_bytes > 0) add("disconnect=" + std::to_string(disconnect_bytes));
  return "--fault " + text + " --seed " + std::to_string(seed);
}

// Adds to plan without clearing it: a later item of the same name wins, and an error leaves what
// earlier items set. An empty item, as after a trailing comma, is refused as an unknown fault.
std::string ParseFaults(const std::string& text, FaultPlan& plan) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    start = end + 1;
    const std::size_t equals = item.find('=');
    const std::string name = item.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : item.substr(equals + 1);
    std::uint64_t count = 0;
    bool ok = false;
    const char* expected = "";  // what the value should have been
    if (name == "drop" || name == "flip") {
      ok = ParseShare(value, name == "drop" ? plan.drop : plan.flip);
      expected = "the share is a number from 0 to 1";
    } else if (name == "stall") {
      const std::size_t at = value.find('@');
      ok = at != std::string::npos && ParseSeconds(value.substr(0, at), plan.stall) &&
           ParseCount(value.substr(at + 1), plan.stall_after);
      expected = "SECONDS@BYTES: seconds above 0, after so many bytes";
    } else if (name == "split") {
      ok = ParseCount(value, count) && count >= 1 && count <= 65536;
      plan.split = static_cast<std::size_t>(count);
      expected = "N is a number from 1 to 65536";
    } else if (name == "merge") {
      ok = ParseCount(value, count) && count >= 2 && count <= 65536;
      plan.merge = static_cast<std::size_t>(count);
      expected = "N is a number from 2 to 65536";
    } else if (name == "disconnect") {
      // The trailing s picks the field: 5s is a time, 500 a count of bytes. Two items may set
      // both, and DisconnectDue then goes by whichever is reached first.
      if (!value.empty() && value.back() == 's')
        ok = ParseSeconds(value, plan.disconnect_time);
      else
        ok = ParseCount(value, plan.disconnect_bytes) && plan.disconnect_bytes > 0;
      expected = "SECONDSs (seconds above 0) or BYTES (1 or more)";
    } else {
      return "unknown fault '" + name +
             "'; the faults are drop=SHARE, flip=SHARE, stall=SECONDS@BYTES, split=N, "
             "merge=N, disconnect=SECONDSs|BYTES";
    }
    if (!ok) return "'" + item + "': " + expected;
    if (end == text.size()) break;
  }
  return "";
}

void SayFaults(const std::string& who, const FaultPlan& plan) {
  std::fprintf(stderr, "%s%sfaults: %s\n", who.c_str(), who.empty() ? "" : ": ",
               plan.Describe().c_str());
  std::fflush(stderr);
}

// Indexes the faults array of Totals and gives Finish its column order. Fault finds a kind by its
// text, so a name missing here would be logged but left out of the totals.
const char* const kKindNames[FaultLog::kKinds] = {"drop",  "flip",  "stall",
                                                  "split", "merge", "disconnect"};

FaultLog::~FaultLog() { Finish(); }

std::string FaultLog::Prepare(const std::string& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_ = faults;
  return CheckWritable("--fault-log", path_);
}

void FaultLog::Failed(int error) {
  if (error_.empty()) error_ = "--fault-log " + path_ + ": write failed: " + ErrnoText(error);
}

// The caller holds mutex_. opened_ is set before the open, so a failed open is not tried again;
// start_ is the zero of the times in the log.
void FaultLog::OpenLocked() {
  if (opened_) return;
  opened_ = true;
  start_ = Clock::now();
  file_ = std::fopen(path_.c_str(), "w");
  if (file_ == nullptr) {
    int error = errno;
    error_ =
        "--fault-log " + path_ + ": open failed: " + std::to_string(error) + " " + ErrnoText(error);
    return;
  }
  if (std::fprintf(file_, "# ovcat %s\n", faults_.c_str()) < 0) Failed(errno);
}

void FaultLog::Begin(const std::string& client) {
  std::lock_guard<std::mutex> lock(mutex_);
  OpenLocked();
  if (totals_.emplace(client, Totals()).second) order_.push_back(client);
}

void FaultLog::Count(const std::string& client, std::size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  Totals& totals = totals_[client];
  ++totals.chunks;
  totals.bytes += length;
}

void FaultLog::Fault(const std::string& client, const char* kind, std::uint64_t chunk,
                     std::uint64_t offset, const std::string& detail) {
  std::lock_guard<std::mutex> lock(mutex_);
  OpenLocked();
  for (int i = 0; i < kKinds; ++i)
    if (std::string(kKindNames[i]) == kind) ++totals_[client].faults[i];
  if (file_ == nullptr) return;
  const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  // Flushed a line at a time, so that a run that is killed keeps what it did.
  if (std::fprintf(file_, "%.6f %s %s chunk=%llu offset=%llu%s%s\n", seconds, client.c_str(), kind,
                   static_cast<unsigned long long>(chunk), static_cast<unsigned long long>(offset),
                   detail.empty() ? "" : " ", detail.c_str()) < 0 ||
      std::fflush(file_) != 0)
    Failed(errno);
}

// Writes a total line per client in the order of Begin, then closes the file. With file_ null,
// never opened or closed already, it only returns the first error, so the destructor may call it
// again.
std::string FaultLog::Finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ == nullptr) return error_;
  Totals all;
  auto write = [&](const std::string& name, const Totals& totals) {
    std::string line = "total " + name + " chunks=" + std::to_string(totals.chunks) +
                       " bytes=" + std::to_string(totals.bytes);
    for (int i = 0; i < kKinds; ++i)
      line += std::string(" ") + kKindNames[i] + "=" + std::to_string(totals.faults[i]);
    if (std::fprintf(file_, "%s\n", line.c_str()) < 0) Failed(errno);
  };
  for (const std::string& client : order_) {
    const Totals& totals = totals_[client];
    write(client, totals);
    all.chunks += totals.chunks;
    all.bytes += totals.bytes;
    for (int i = 0; i < kKinds; ++i) all.faults[i] += totals.faults[i];
  }
  if (order_.size() > 1) write("all", all);
  if (std::fclose(file_) != 0) Failed(errno);
  file_ = nullptr;
  return error_;
}

namespace {

// A client's name as one word of the log: "connection 1: " is "connection-1".
std::string LogName(std::string name) {
  while (!name.empty() && (name.back() == ' ' || name.back() == ':')) name.pop_back();
  for (char& c : name)
    if (c == ' ') c = '-';
  return name.empty() ? "-" : name;
}

}  // namespace

// Drops, flips and splits draw from generators of their own, each seeded differently from the
// plan's seed, so that turning one fault on does not use up another's draws.
FaultInjector::FaultInjector(const FaultPlan& plan, Clock::time_point start,
                             const std::string& client)
    : plan_(plan),
      client_(LogName(client)),
      start_(start),
      drops_(plan.seed),
      flips_(plan.seed ^ 0x9e3779b9u),
      splits_(plan.seed ^ 0x7f4a7c15u),
      stalled_until_(start) {
  if (plan_.log) plan_.log->Begin(client_);
}

void FaultInjector::Flip(std::string& chunk, std::uint64_t before, std::uint64_t chunk_number,
                         std::uint64_t chunk_offset) {
  // The gap to the next flipped byte is drawn, not a chance per byte: a bulk stream costs one
  // draw per flip instead of one per byte, and the flips fall on the same bytes however the
  // stream is cut into chunks.
  std::geometric_distribution<std::uint64_t> gap(plan_.flip);
  std::uniform_int_distribution<int> bit(0, 7);
  if (!flip_drawn_) {
    next_flip_ = gap(flips_);
    flip_drawn_ = true;
  }
  // next_flip_ is a position among the bytes not dropped and carries over between calls. With
  // before 100, 50 bytes and next_flip_ 120, byte 20 of the chunk changes; a gap of 7 then leads
  // to 128, one of 40 to 161, which waits for a later chunk. The 1 steps past the byte just
  // changed, which a gap of 0 would hit again.
  for (; next_flip_ < before + chunk.size(); next_flip_ += 1 + gap(flips_)) {
    char& byte = chunk[static_cast<std::size_t>(next_flip_ - before)];
    const int flipped = bit(flips_);
    byte = static_cast<char>(byte ^ (1 << flipped));
    // A byte's place in the stream: what came before it, dropped chunks too.
    Log("flip", chunk_number, chunk_offset + (next_flip_ - before),
        "bit=" + std::to_string(flipped));
  }
}

// Splits first and merges after, so with both on, the small pieces are joined again, even across
// chunks. part_offset moves on by what was queued, ready for the part behind a stall.
void FaultInjector::Queue(std::string part, std::uint64_t chunk_number,
                          std::uint64_t& part_offset) {
  std::vector<std::string> pieces;
  if (plan_.split > 0) {
    std::uniform_int_distribution<std::size_t> size(1, plan_.split);
    for (std::size_t at = 0; at < part.size();) {
      std::size_t n = std::min(size(splits_), part.size() - at);
      pieces.push_back(part.substr(at, n));
      at += n;
    }
  } else {
    pieces.push_back(std::move(part));
  }
  if (pieces.size() > 1)
    Log("split", chunk_number, part_offset, "pieces=" + std::to_string(pieces.size()));
  for (std::string& piece : pieces) {
    // held_ covers the pieces waiting in merging_ as well as those in ready_, so Flush leaves it
    // alone and Next takes it down.
    held_ += piece.size();
    if (plan_.merge > 1) {
      if (merging_.empty()) {
        merge_chunk_ = chunk_number;
        merge_offset_ = part_offset;
      }
      part_offset += piece.size();
      merging_ += piece;
      if (++merged_ < plan_.merge) continue;
      Log("merge", merge_chunk_, merge_offset_,
          "pieces=" + std::to_string(merged_) + " bytes=" + std::to_string(merging_.size()));
      merged_ = 0;
      piece.swap(merging_);
      merging_.clear();
    } else {
      part_offset += piece.size();
    }
    // due_ never moves back, so the queue stays in order of time and Next need look only at its
    // front.
    ready_.emplace_back(due_, std::move(piece));
  }
}

void FaultInjector::Take(const unsigned char* data, std::size_t length) {
  if (length == 0) return;  // nothing to send; an empty part below stands for the stall
  const std::uint64_t chunk_number = ++chunks_;
  const std::uint64_t chunk_offset = taken_;
  // taken_ counts every byte given to Take, through_ only those not dropped: log offsets use the
  // first, flips and the stall point the second.
  taken_ += length;
  if (plan_.log) plan_.log->Count(client_, length);
  std::uniform_real_distribution<double> share(0.0, 1.0);
  if (plan_.drop > 0 && share(drops_) < plan_.drop) {
    Log("drop", chunk_number, chunk_offset, "bytes=" + std::to_string(length));
    ++dropped_;
    dropped_bytes_ += length;
    return;
  }
  std::string chunk(reinterpret_cast<const char*>(data), length);
  const std::uint64_t before = through_;
  if (plan_.flip > 0) Flip(chunk, before, chunk_number, chunk_offset);
  through_ += chunk.size();
  std::vector<std::string> parts;
  if (plan_.stall > 0 && !stalled_ && through_ > plan_.stall_after) {
    // The bytes up to the stall point go now, the rest once the stall is over.
    stalled_ = true;
    // With stall_after 100, 80 bytes before and a chunk of 50, 20 bytes go ahead of the stall and
    // 30 behind it. At least one byte is left over, because through_ is past stall_after, so an
    // empty part stands for the stall alone.
    const std::size_t now =
        static_cast<std::size_t>(plan_.stall_after > before ? plan_.stall_after - before : 0);
    if (now > 0) parts.push_back(chunk.substr(0, now));
    chunk.erase(0, now);
    parts.emplace_back();  // the stall
    Log("stall", chunk_number, chunk_offset + now, "seconds=" + Number(plan_.stall));
  }
  parts.push_back(std::move(chunk));
  std::uint64_t part_offset = chunk_offset;
  for (std::string& part : parts) {
    if (part.empty()) {
      // Whatever is queued later takes this due_ and so waits behind the stall.
      due_ = std::max(due_, Clock::now()) + Seconds(plan_.stall);
      continue;
    }
    Queue(std::move(part), chunk_number, part_offset);
  }
}

void FaultInjector::Flush() {
  if (merging_.empty()) return;
  if (merged_ > 1)
    Log("merge", merge_chunk_, merge_offset_,
        "pieces=" + std::to_string(merged_) + " bytes=" + std::to_string(merging_.size()));
  merged_ = 0;
  ready_.emplace_back(due_, std::move(merging_));
  merging_.clear();
}

// due is set only when a piece waits for its time; with an empty queue it stays as the caller left
// it.
bool FaultInjector::Next(Clock::time_point now, std::string& piece, Clock::time_point& due) {
  if (ready_.empty()) return false;
  if (ready_.front().first > now) {
    due = ready_.front().first;
    return false;
  }
  piece = std::move(ready_.front().second);
  ready_.pop_front();
  held_ -= piece.size();
  // Cut to the byte: with a limit of 10 and 8 sent, a piece of 5 goes out as 2. sent_ thus never
  // passes the limit, and the subtraction cannot wrap. held_ was lowered first, by the whole
  // piece.
  if (plan_.disconnect_bytes > 0 && sent_ + piece.size() > plan_.disconnect_bytes)
    piece.resize(static_cast<std::size_t>(plan_.disconnect_bytes - sent_));
  sent_ += piece.size();
  return true;
}

bool FaultInjector::DisconnectDue(Clock::time_point now) const {
  const bool due = (plan_.disconnect_bytes > 0 && sent_ >= plan_.disconnect_bytes) ||
                   (plan_.disconnect_time > 0 && now - start_ >= Seconds(plan_.disconnect_time));
  // Callers may ask again and again; only the first true answer is logged.
  if (due && !disconnect_logged_) {
    disconnect_logged_ = true;
    Log("disconnect", chunks_, taken_, "sent=" + std::to_string(sent_));
  }
  return due;
}

}  // namespace ovcat
