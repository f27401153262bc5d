// The broker's endpoint, the main thread's half: the device's bytes cut into messages and
// spooled, the broker's messages handed on, and what the MQTT thread has to say.
#include "endpoint_mqtt.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <random>

#include "constants.h"
#include "platform.h"

namespace ovcat {
namespace {

// The longest wait between attempts to reach the broker.
constexpr double kLongestRetry = 5.0;
// A message made of what came before a silence, or a line, is cut at this size at the latest,
// so that a device that never pauses cannot make ovcat hold its stream.
constexpr std::size_t kLongestUnit = 1 << 20;

}  // namespace

std::string MqttReason(int rc) {
  std::string text = rc == MOSQ_ERR_ERRNO ? ErrnoText(errno) : mosquitto_strerror(rc);
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string MessageCount(std::uint64_t n) {
  return std::to_string(n) + (n == 1 ? " message" : " messages");
}

std::string ByteCount(std::size_t n) {
  if (n < 1 << 20) return std::to_string(n) + " bytes";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(n) / (1 << 20));
  return text;
}

BrokerEndpoint::BrokerEndpoint(const Channel& channel, const EndpointContext& context)
    : EndpointBase(channel, context),
      o_(*context.mqtt),
      terminator_(Terminator(o_.lines)),
      splitter_(o_.lines),
      backoff_(kLongestRetry) {
  rx_topic_ = o_.broker.topic + "/rx";
  tx_topic_ = o_.broker.topic + "/tx";
  status_topic_ = o_.broker.topic + "/status";
  std::random_device device;
  char id[48];
  std::snprintf(id, sizeof id, "ovcat-%ld-%08x", static_cast<long>(getpid()), device());
  client_id_ = id;
  peer_.name = PeerName(0, "");
}

bool BrokerEndpoint::Open() {
  if (!o_.cafile.empty()) {
    std::FILE* f = std::fopen(o_.cafile.c_str(), "rb");
    if (f == nullptr) {
      c_.out.Error("--cafile " + o_.cafile + ": cannot be read: " + ErrnoText(errno));
      return false;
    }
    std::fclose(f);
  }
  if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
    Error("pipe failed: " + ErrnoText(errno));
    return false;
  }
  mosquitto_lib_init();
  started_ = true;
  Status("connecting");
  thread_ = std::thread([this] { Run(); });
  return true;
}

bool BrokerEndpoint::Close(Sink* last) {
  if (!started_ || finished_) return true;
  finished_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  Wake();
  thread_.join();
  mosquitto_lib_cleanup();
  close(wake_[0]);
  close(wake_[1]);
  SayNotes();
  // What came for the device after the last poll.
  for (std::string& message : inbox_) {
    if (last == nullptr) break;
    message += terminator_;
    const OutputPiece piece{reinterpret_cast<const unsigned char*>(message.data()), message.size()};
    last->Take(peer_, &piece, 1);
  }
  inbox_.clear();
  Clock::time_point wake = Clock::now();
  reported_ = dropped_;  // the total follows
  Report(Clock::now(), wake);
  if (dropped_ > 0)
    Status("spool full: " + MessageCount(dropped_) + " (" + ByteCount(dropped_bytes_) +
           ") dropped in all");
  if (spool_.empty()) return true;
  // Said as a failure: a run whose messages never reached the broker did not do its work.
  Error("not acknowledged by the broker: " + MessageCount(spool_.size()) + " (" +
        ByteCount(spool_bytes_) + ")");
  return false;
}

void BrokerEndpoint::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (woken_) return;
    woken_ = true;
  }
  const char byte = 1;
  if (write(wake_[1], &byte, 1) < 0) {
    // Full: the thread has wake-ups waiting already.
  }
}

bool BrokerEndpoint::Send(const unsigned char* data, std::size_t length) {
  if (o_.lines != LineMode::kNone) {
    splitter_.Feed(data, length, [this](std::string line, std::size_t) {
      // The terminator is left out (a NUL is not kept by the splitter), and a blank line is no
      // message.
      if (o_.lines != LineMode::kNul) line.pop_back();
      if (o_.lines == LineMode::kCrLf && !line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) Emit(std::move(line));
    });
    if (splitter_.pending() >= kLongestUnit) Emit(splitter_.TakeRest());
    return true;
  }
  const char* text = reinterpret_cast<const char*>(data);
  if (o_.frame_gap > 0) {
    frame_.append(text, length);
    gap_due_ = Clock::now() + Seconds(o_.frame_gap);
    if (frame_.size() >= kLongestUnit) EmitPending();
    return true;
  }
  Emit(std::string(text, length));
  return true;
}

void BrokerEndpoint::EmitPending() {
  std::string unit = o_.lines != LineMode::kNone ? splitter_.TakeRest() : std::move(frame_);
  frame_.clear();
  if (!unit.empty()) Emit(std::move(unit));
}

void BrokerEndpoint::Emit(std::string unit) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t size = unit.size();
    if (!o_.hold_source) {
      while (spool_bytes_ + size > o_.spool && sent_ < spool_.size()) {
        auto oldest = spool_.begin() + static_cast<long>(sent_);
        spool_bytes_ -= oldest->payload.size();
        dropped_bytes_ += oldest->payload.size();
        ++dropped_;
        spool_.erase(oldest);
      }
      if (spool_bytes_ + size > o_.spool) {
        ++dropped_;
        dropped_bytes_ += size;
        return;
      }
    }
    spool_bytes_ += size;
    spool_.push_back(Unit{next_seq_++, std::move(unit)});
  }
  Wake();
}

bool BrokerEndpoint::Ready() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !o_.hold_source || failed_ || spool_bytes_ < o_.spool;
}

bool BrokerEndpoint::SayNotes() {
  std::vector<std::string> notes;
  std::string fatal;
  bool failed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    notes.swap(notes_);
    fatal.swap(fatal_);
    failed = failed_;
  }
  for (const std::string& note : notes) Status(note);
  if (!fatal.empty()) Error(fatal);
  return !failed;
}

void BrokerEndpoint::Report(Clock::time_point now, Clock::time_point& wake) {
  std::uint64_t dropped = 0, dropped_bytes = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped = dropped_;
    dropped_bytes = dropped_bytes_;
  }
  if (dropped == reported_) return;
  if (now < report_due_) {
    wake = std::min(wake, report_due_);
    return;
  }
  reported_ = dropped;
  report_due_ = now + kReport;
  Status("spool full (" + ByteCount(o_.spool) + "): " + MessageCount(dropped) + " (" +
         ByteCount(dropped_bytes) + ") dropped so far, the oldest first");
}

void BrokerEndpoint::Backlog(const Peer*, std::uint64_t& lost, std::uint64_t& queued) {
  std::lock_guard<std::mutex> lock(mutex_);
  lost = dropped_bytes_;
  queued = spool_bytes_;
}

Event BrokerEndpoint::Poll(Clock::time_point& wake, Sink& sink) {
  const Clock::time_point now = Clock::now();
  if (o_.frame_gap > 0 && !frame_.empty()) {
    if (now >= gap_due_) {
      EmitPending();
    } else {
      wake = std::min(wake, gap_due_);
    }
  }
  std::deque<std::string> inbox;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inbox.swap(inbox_);
  }
  // Every message is handed on, whatever the sink wants: the broker cannot be held back (what
  // it sends is acknowledged as it arrives), and what the device has not taken yet is counted
  // where it waits, in the device's queue.
  for (std::string& message : inbox) {
    message += terminator_;
    if (c_.recorder != nullptr)
      c_.recorder->Write(reinterpret_cast<const unsigned char*>(message.data()), message.size());
    const OutputPiece piece{reinterpret_cast<const unsigned char*>(message.data()), message.size()};
    sink.Take(peer_, &piece, 1);
  }
  const bool ok = SayNotes();
  Report(now, wake);
  return ok ? Event::kNone : Event::kFailed;
}

bool BrokerEndpoint::Flush(std::uint64_t& seen, Clock::time_point) {
  EmitPending();
  for (;;) {
    Clock::time_point wake = Clock::now() + kReport;
    const bool ok = SayNotes();
    Report(Clock::now(), wake);
    if (!ok) return false;
    std::size_t left = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      left = spool_.size();
    }
    // Interrupted, what is left is said at the end.
    if (left == 0) return true;
    if (Stopped()) return false;
    c_.hub.Wait(seen, wake);
  }
}

std::unique_ptr<Endpoint> MakeBrokerEndpoint(const Channel& channel,
                                             const EndpointContext& context) {
  return std::unique_ptr<Endpoint>(new BrokerEndpoint(channel, context));
}

bool MqttBuiltIn() { return true; }

}  // namespace ovcat
