// com:: a serial device, read every few milliseconds and written on a thread of its own; with
// --reconnect a device that went away is waited for.
#include <ovcomm/IPort.h>
#include <ovcomm/SerialControl.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <vector>

#include "backoff.h"
#include "constants.h"
#include "endpoint_kinds.h"
#include "platform.h"
#include "serial_open.h"

namespace ovcat {
namespace {

using Orvanta::OvComm::IPort;

// What the writes share with their thread, which may outlive the endpoint when it hangs in a
// write.
struct SerialSink {
  IPort* port;
  SerialWriter writer;
  std::atomic<Clock::rep> sent_by;
  // Set when the endpoint let go of the port while a write hung: the sink, kept to the end of
  // that write, closes it then, so that the device can be opened again.
  std::atomic<bool> owns_port{false};
  SerialSink(IPort* p, const Channel& channel)
      : port(p), writer(channel), sent_by(writer.SentBy().time_since_epoch().count()) {}
  ~SerialSink() {
    if (owns_port) ClosePort(&port);
  }
};

const char* const kWriteFailed = "write failed: the device took no data within its write timeout";

class SerialEndpoint : public EndpointBase {
 public:
  SerialEndpoint(const Channel& channel, const EndpointContext& context)
      : EndpointBase(channel, context),
        backoff_(context.settings.reconnect),
        lines_(IsForegroundTerminal(2) && !context.settings.output.quiet),
        buffer_(kReadChunk) {
    peer_.name = PeerName(0, "");
  }
  ~SerialEndpoint() override { Release(kSettle); }

  bool Open() override;
  Event Poll(Clock::time_point& wake, Sink& sink) override;
  bool Send(const unsigned char* data, std::size_t length) override;
  // A device that is gone takes nothing: its source waits for it, or (when it cannot wait) what
  // it sends is dropped and counted.
  bool Ready() override { return open() && outlet_ && outlet_->Room(c_.queue); }
  bool Idle() override { return away_ || !outlet_ || outlet_->queued() == 0 || outlet_->failed(); }
  bool Flush(std::uint64_t& seen, Clock::time_point deadline) override;
  void SayUnsent() override {
    const std::string unsent = away_ ? "" : Unsent(outlet_.get(), "the device");
    if (!unsent.empty()) Status("stopped: " + unsent);
  }
  bool Close(Sink* last) override;
  void Backlog(const Peer*, std::uint64_t& lost, std::uint64_t& queued) override {
    if (!outlet_) return;
    lost = outlet_->lost();
    queued = outlet_->queued();
  }
  bool Control(const LineControl& change, LineState& state) override;
  bool ModemStatus(unsigned& bits) override {
    return open() && GetSerialModemStatus(port_, &bits) == 0;
  }

  bool open() const override { return !away_ && port_ != nullptr; }
  bool away() const override { return away_; }
  bool lingers() const override { return true; }

 private:
  // Opens and sets up the port; again: the device is waited for, and one that is not there is
  // kAbsent (said once per outage).
  SerialOpened OpenPort(bool again);
  // The lines and the break the options ask for; a refusal is said and the data goes on.
  void SetLines();
  void StartWrites();
  // The line as opened: the channel's settings, the lines not known yet.
  void ResetLine();
  // Applies one setting with call's result: in force when 0; else, as asked where the device
  // has no such line (50), or as before; refused says what was not done.
  void Apply(const char* what, int asked, int& in_force, int result, std::string& refused);
  // Lets go of the port and its writes. A write that still hangs after limit keeps the port
  // until it returns: its thread closes it then.
  void Release(Clock::duration limit);
  // The device went away: with --reconnect it is waited for, else the run fails.
  Event Lost(const std::string& why, Sink& sink);
  // Away: opens the device again once its time has come.
  Event Return(Clock::time_point now, Clock::time_point& wake, Sink& sink);
  // A write the device did not take, when that ends the run: said once.
  bool WriteFailed() {
    if (!c_.write_timeout_ends || !outlet_ || !outlet_->failed()) return false;
    if (!failed_) Error(kWriteFailed);
    failed_ = true;
    return true;
  }

  IPort* port_ = nullptr;
  std::shared_ptr<SerialSink> sink_;
  std::unique_ptr<Outlet> outlet_;  // destroyed before sink_
  Backoff backoff_;
  LineState line_;  // the line as set since it opened
  ModemLines lines_;
  std::vector<unsigned char> buffer_;
  Peer peer_;
  bool away_ = false;    // --reconnect: the device is gone and opened again at retry_at_
  bool said_ = false;    // that it is not there (yet) was said for this outage
  bool failed_ = false;  // a failure was said: the run ends with it
  bool closed_ = false;
  Clock::time_point retry_at_;
};

bool SerialEndpoint::Open() {
  const std::string refusal = ConsoleRefusal(channel_, c_.settings.force);
  if (!refusal.empty()) {
    Error(refusal);
    return false;
  }
  return OpenPort(false) == SerialOpened::kYes;
}

SerialOpened SerialEndpoint::OpenPort(bool again) {
  std::string problem;
  const SerialOpened opened = OpenSerialPort(channel_, again, &port_, &problem);
  if (opened == SerialOpened::kAbsent) {
    if (!said_) Status("open failed: the port does not exist or is in use; waiting for it");
    said_ = true;
    return opened;
  }
  if (opened == SerialOpened::kFailed) {
    Error(problem);
    failed_ = true;
    return opened;
  }
  ResetLine();
  SetLines();
  Status((again ? "open again at " : "open at ") + LineSettings(channel_));
  StartWrites();
  return opened;
}

void SerialEndpoint::SetLines() {
  const Settings& s = c_.settings;
  auto request = [&](const std::string& what, int error) {
    if (error != 0) Status(what + ": not done: " + DescribeError(error));
  };
  if (s.dtr >= 0)
    request(std::string("--dtr ") + (s.dtr ? "on" : "off"), SetSerialDtr(port_, s.dtr));
  if (s.rts >= 0)
    request(std::string("--rts ") + (s.rts ? "on" : "off"), SetSerialRts(port_, s.rts));
  if (s.break_ms > 0)
    request("--break " + std::to_string(s.break_ms), SendSerialBreak(port_, s.break_ms));
}

void SerialEndpoint::ResetLine() {
  line_ = LineState();
  line_.baud = channel_.baud;
  line_.data_bits = channel_.serial.dataBits;
  line_.parity = channel_.serial.parity;
  line_.stop_bits = channel_.serial.stopBits;
  line_.flow = channel_.flow;
  const Settings& s = c_.settings;
  line_.dtr = s.dtr;
  line_.rts = s.rts;
}

void SerialEndpoint::Apply(const char* what, int asked, int& in_force, int result,
                           std::string& refused) {
  if (result == 0 || result == 50) in_force = asked;
  if (result == 0) return;
  refused += std::string(refused.empty() ? "" : "; ") + what + " " + std::to_string(asked) + ": " +
             DescribeError(result);
}

bool SerialEndpoint::Control(const LineControl& change, LineState& state) {
  if (!open()) return false;
  std::string refused;
  if (change.baud > 0)
    Apply("rate", change.baud, line_.baud, SetSerialBaudRate(port_, change.baud), refused);
  if (change.data_bits >= 0 || change.parity >= 0 || change.stop_bits >= 0) {
    LineState asked = line_;
    if (change.data_bits >= 0) asked.data_bits = change.data_bits;
    if (change.parity >= 0) asked.parity = change.parity;
    if (change.stop_bits >= 0) asked.stop_bits = change.stop_bits;
    const int result = SetSerialFraming(port_, asked.data_bits, asked.parity, asked.stop_bits);
    if (result == 0) {
      line_.data_bits = asked.data_bits;
      line_.parity = asked.parity;
      line_.stop_bits = asked.stop_bits;
    } else {
      refused += std::string(refused.empty() ? "" : "; ") + "framing: " + DescribeError(result);
    }
  }
  if (change.flow >= 0)
    Apply("flow", change.flow, line_.flow, SetSerialFlowControl(port_, change.flow), refused);
  if (change.dtr >= 0)
    Apply("dtr", change.dtr, line_.dtr, SetSerialDtr(port_, change.dtr), refused);
  if (change.rts >= 0)
    Apply("rts", change.rts, line_.rts, SetSerialRts(port_, change.rts), refused);
  if (change.brk >= 0)
    Apply("break", change.brk, line_.brk, SetSerialBreak(port_, change.brk), refused);
  if (change.purge != 0) {
    const int result = PurgeSerial(port_, change.purge);
    if (result != 0)
      refused += std::string(refused.empty() ? "" : "; ") + "purge: " + DescribeError(result);
  }
  state = line_;
  state.refused = refused;
  return true;
}

void SerialEndpoint::StartWrites() {
  sink_ = std::make_shared<SerialSink>(port_, channel_);
  std::shared_ptr<SerialSink> shared = sink_;
  // In a bridge a chunk the device does not take within its write timeout is lost and the run
  // goes on; with one channel the run ends.
  const bool ends = c_.write_timeout_ends;
  outlet_.reset(new Outlet(c_.hub, [shared, ends](const unsigned char* data, std::size_t length) {
    const bool ok = shared->writer.Write(shared->port, data, length);
    shared->sent_by = shared->writer.SentBy().time_since_epoch().count();
    return ok || !ends;
  }));
}

void SerialEndpoint::Release(Clock::duration limit) {
  if (outlet_ && !outlet_->Settle(limit)) {
    sink_->owns_port = true;
    if (outlet_->Leave()) {
      // The outlet stays until the process ends, and the port until that write returns.
      outlet_.release();
      port_ = nullptr;
    } else {
      sink_->owns_port = false;
    }
  }
  outlet_.reset();
  sink_.reset();
  ClosePort(&port_);
}

Event SerialEndpoint::Lost(const std::string& why, Sink& sink) {
  if (c_.settings.reconnect <= 0) {
    Error("read failed: " + why);
    failed_ = true;
    return Event::kFailed;
  }
  Status("read failed: " + why + "; the device is gone, waiting for it to come back");
  // What came after its last line end is shown now; the device is a new peer once it is back.
  sink.Left(peer_);
  // Its writes end without a wait: what is still queued is lost with the device, and a write
  // that hangs is let go of once the device is opened again.
  if (outlet_) outlet_->Abandon();
  away_ = true;
  said_ = false;
  backoff_.Reset();
  retry_at_ = Clock::now() + backoff_.Next();
  return Event::kNone;
}

Event SerialEndpoint::Return(Clock::time_point now, Clock::time_point& wake, Sink& sink) {
  if (outlet_ && outlet_->finished()) Release(Clock::duration::zero());
  if (now < retry_at_) {
    wake = std::min(wake, retry_at_);
    return Event::kNone;
  }
  Release(Clock::duration::zero());
  const SerialOpened opened = OpenPort(true);
  if (opened == SerialOpened::kFailed) return Event::kFailed;
  if (opened == SerialOpened::kAbsent) {
    retry_at_ = now + backoff_.Next();
    wake = std::min(wake, retry_at_);
    return Event::kNone;
  }
  away_ = false;
  sink.Joined(peer_);
  return Event::kNone;
}

Event SerialEndpoint::Poll(Clock::time_point& wake, Sink& sink) {
  const Clock::time_point now = Clock::now();
  if (closed_) return Event::kNone;
  if (away_) {
    const Event event = Return(now, wake, sink);
    if (event != Event::kNone || away_) return event;
  }
  if (WriteFailed()) return Event::kFailed;
  wake = std::min(wake, now + kSerialPoll);
  const std::string changed = lines_.Changed(port_);
  if (!changed.empty()) Status(changed);
  try {
    for (int reads = 0; reads < 16 && sink.Wants(); ++reads) {
      const std::uint32_t got =
          port_->ReadData(buffer_.data(), static_cast<std::uint32_t>(buffer_.size()));
      if (got == 0) break;
      if (c_.recorder != nullptr) c_.recorder->Write(buffer_.data(), got);
      const OutputPiece piece{buffer_.data(), got};
      sink.Take(peer_, &piece, 1);
      wake = Clock::now();  // more may have come meanwhile
    }
  } catch (const std::exception& e) {
    return Lost(DescribeSerialException(e), sink);
  }
  // ReadData reads a device that hung up as nothing received; the queue query says so.
  unsigned int queued = 0;
  if (int error = GetSerialQueued(port_, &queued)) return Lost(DescribeError(error), sink);
  return Event::kNone;
}

bool SerialEndpoint::Send(const unsigned char* data, std::size_t length) {
  if (failed_) return false;
  if (WriteFailed()) return false;
  // A device that is gone takes nothing (Ready held the source back, or its data is dropped).
  if (!open() || !outlet_) return true;
  outlet_->Push(std::string(reinterpret_cast<const char*>(data), length));
  return true;
}

bool SerialEndpoint::Flush(std::uint64_t& seen, Clock::time_point) {
  // A serial line carries what it holds at its rate: it is waited for until the run is stopped.
  auto stopped = [this] { return c_.hub.stop; };
  if (open() && outlet_ && outlet_->Drain(c_.hub, stopped, Clock::time_point::max())) {
    // The driver has the bytes; closing the port purges what the line has not carried yet.
    const Clock::time_point drained =
        Clock::time_point(Clock::duration(sink_->sent_by.load())) + std::chrono::milliseconds(100);
    while (Clock::now() < drained && !c_.hub.Locked(stopped)) c_.hub.Wait(seen, drained);
  }
  return !WriteFailed();
}

bool SerialEndpoint::Close(Sink*) {
  if (closed_) return true;
  closed_ = true;
  // A write the device did not take ends the run even when it was stopped meanwhile.
  const bool ok = failed_ || !WriteFailed();
  Release(kSettle);
  return ok;
}

}  // namespace

std::unique_ptr<Endpoint> MakeSerialEndpoint(const Channel& channel,
                                             const EndpointContext& context) {
  return std::unique_ptr<Endpoint>(new SerialEndpoint(channel, context));
}

}  // namespace ovcat
