// pty:[PATH]: a pseudo-terminal made here for another program to open as a serial port (its
// slave, linked at PATH when given). Its master is read every few milliseconds, as a serial
// device is, and written on a thread of its own. A program that closes the slave ends nothing:
// the pseudo-terminal waits for the next one, as a device does for the programs that use it.
// The settings the program makes on the slave are read back through the master each round and
// handed to the sink as a line change: on Linux its rate, stop bits and flow. Linux keeps a
// pseudo-terminal at 8 data bits without parity whatever the program asks, and a pseudo-
// terminal has no modem lines (TIOCMSET fails) and no break (TCSBRK does nothing): those never
// show.
#include <ovcomm/SerialControl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "constants.h"
#include "endpoint_kinds.h"
#include "pty.h"

namespace ovcat {
namespace {

// How long the end of a run waits for the program to read what was sent to it.
constexpr auto kPtyDeliver = std::chrono::seconds(2);

// What the writes share with their thread.
struct PtyWrites {
  explicit PtyWrites(int m) : master(m) {}
  int master;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::string error;  // under mutex: why a write failed
};

// "19200 8N1, flow none".
std::string Describe(const PtyLine& line) {
  static const char kParities[] = "NOEMS";
  static const char* const kStops[] = {"1", "1.5", "2"};
  static const char* const kFlows[] = {"none", "rtscts", "xonxoff"};
  std::string text =
      line.baud > 0 ? std::to_string(line.baud) : std::string("a rate with no number");
  text += " " + std::to_string(line.data_bits) + kParities[line.parity % 5] +
          kStops[line.stop_bits % 3] + ", flow " + kFlows[line.flow % 3];
  return text;
}

class PtyEndpoint : public EndpointBase {
 public:
  PtyEndpoint(const Channel& channel, const EndpointContext& context)
      : EndpointBase(channel, context), buffer_(kReadChunk) {
    peer_.name = PeerName(0, "");
  }
  ~PtyEndpoint() override { Close(nullptr); }

  bool Open() override;
  Event Poll(Clock::time_point& wake, Sink& sink) override;
  bool Send(const unsigned char* data, std::size_t length) override;
  // While no program holds the slave nothing is taken: a source that can wait waits for the
  // next one, and what one that cannot wait sends is dropped (away).
  bool Ready() override { return open() && outlet_ && outlet_->Room(c_.queue); }
  bool Idle() override {
    return !open() || !outlet_ || outlet_->queued() == 0 || outlet_->failed();
  }
  bool Flush(std::uint64_t& seen, Clock::time_point deadline) override;
  void SayUnsent() override {
    const std::string unsent = open() ? Unsent(outlet_.get(), "the program") : "";
    if (!unsent.empty()) Status("stopped: " + unsent);
  }
  bool Close(Sink* last) override;

  bool open() const override { return master_ >= 0 && held_; }
  bool away() const override { return master_ >= 0 && !held_; }

 private:
  // Whether a program holds the slave open, as the master said last; said when it changes.
  void Held(bool held, Sink& sink);
  // A change the program made to the slave's settings goes to the sink.
  void ForwardLine(Sink& sink);
  bool WriteFailed();
  // Closing the master hangs the slave up, and what its program has not read yet is lost with
  // it: what was sent is given the time to be read first, unless the run was stopped.
  void Deliver();

  int master_ = -1;
  std::string slave_;
  bool linked_ = false;
  bool held_ = false;
  bool failed_ = false;
  bool closed_ = false;
  PtyLine line_;
  std::shared_ptr<PtyWrites> writes_;
  std::unique_ptr<Outlet> outlet_;
  std::vector<unsigned char> buffer_;
  Peer peer_;
};

bool PtyEndpoint::Open() {
  std::string error;
  master_ = OpenPty(slave_, error);
  if (master_ < 0) {
    Error(error);
    return false;
  }
  if (!channel_.path.empty()) {
    if (!LinkPty(channel_.path, slave_, error)) {
      Error(error);
      ClosePty(master_);
      master_ = -1;
      return false;
    }
    linked_ = true;
  }
  ReadPtyLine(master_, line_);
  writes_ = std::make_shared<PtyWrites>(master_);
  std::shared_ptr<PtyWrites> shared = writes_;
  outlet_.reset(new Outlet(c_.hub, [shared](const unsigned char* data, std::size_t length) {
    std::string error;
    if (WritePty(shared->master, data, length, shared->stop, error)) return true;
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->error = error;
    return false;
  }));
  // Without a link the slave's own name is what the program is given, so it is said even with
  // --quiet.
  if (linked_)
    Status(channel_.path + " is " + slave_ + "; waiting for a program to open it");
  else
    c_.out.Error(channel_.text + ": the pseudo-terminal is " + slave_);
  return true;
}

void PtyEndpoint::Held(bool held, Sink& sink) {
  if (held == held_) return;
  held_ = held;
  if (held) {
    Status("a program opened it");
    sink.Joined(peer_);
  } else {
    Status("the program closed it; waiting for the next one");
    sink.Left(peer_);
  }
}

void PtyEndpoint::ForwardLine(Sink& sink) {
  PtyLine now;
  if (!ReadPtyLine(master_, now) || now == line_) return;
  LineControl change;
  if (now.baud != line_.baud && now.baud > 0) change.baud = now.baud;
  if (now.data_bits != line_.data_bits) change.data_bits = now.data_bits;
  if (now.parity != line_.parity) change.parity = now.parity;
  if (now.stop_bits != line_.stop_bits) change.stop_bits = now.stop_bits;
  if (now.flow != line_.flow) change.flow = now.flow;
  line_ = now;
  Status("the program set " + Describe(now));
  LineState state;
  if (!sink.Control(peer_, change, state)) return;
  if (!state.refused.empty()) Status("not done on the other side: " + state.refused);
}

bool PtyEndpoint::WriteFailed() {
  if (!outlet_ || !outlet_->failed()) return false;
  if (!failed_) {
    std::lock_guard<std::mutex> lock(writes_->mutex);
    Error(writes_->error);
  }
  failed_ = true;
  return true;
}

Event PtyEndpoint::Poll(Clock::time_point& wake, Sink& sink) {
  if (closed_ || master_ < 0) return Event::kNone;
  if (WriteFailed()) return Event::kFailed;
  // The master says nothing when a program comes or goes: it is looked at every few ms.
  wake = std::min(wake, Clock::now() + kSerialPoll);
  // Settings outlive the program that made them (stty opens, sets and closes at once).
  ForwardLine(sink);
  // A program that opened it joins before anything it sends is read: the mode starts what it
  // serves it first.
  if (!held_ && PtyHeld(master_)) {
    Held(true, sink);
    wake = Clock::now();
    return Event::kNone;
  }
  // What the program sent waits in the pseudo-terminal while the sink takes nothing. It leaves
  // after all of it was read: the master reads EIO only then. One that came and went between
  // two looks (echo > PATH) left what it wrote, and joins and leaves around it.
  for (int reads = 0; reads < 16 && sink.Wants(); ++reads) {
    std::size_t got = 0;
    std::string error;
    const PtyRead read = ReadPty(master_, buffer_.data(), buffer_.size(), got, error);
    if (read == PtyRead::kFailed) {
      Error(error);
      failed_ = true;
      return Event::kFailed;
    }
    if (read == PtyRead::kNoSlave) Held(false, sink);
    if (read != PtyRead::kData) break;
    Held(true, sink);
    if (c_.recorder != nullptr) c_.recorder->Write(buffer_.data(), got);
    const OutputPiece piece{buffer_.data(), got};
    sink.Take(peer_, &piece, 1);
    wake = Clock::now();  // more may have come meanwhile
  }
  return Event::kNone;
}

bool PtyEndpoint::Send(const unsigned char* data, std::size_t length) {
  if (failed_ || WriteFailed()) return false;
  // While no program holds the slave, what comes is lost, as it is on a port nobody opened.
  if (!open() || !outlet_) return true;
  outlet_->Push(std::string(reinterpret_cast<const char*>(data), length));
  return true;
}

bool PtyEndpoint::Flush(std::uint64_t& seen, Clock::time_point deadline) {
  // A program that does not read holds its writes back: the deadline bounds the wait.
  for (;;) {
    if (Idle() || Clock::now() >= deadline || Stopped()) return !WriteFailed();
    c_.hub.Wait(seen, std::min(deadline, Clock::now() + std::chrono::seconds(1)));
  }
}

void PtyEndpoint::Deliver() {
  if (master_ < 0 || !outlet_) return;
  const Clock::time_point deadline = Clock::now() + kPtyDeliver;
  std::uint64_t seen = 0;
  // Bytes written to the master reach the slave's input a moment later (the kernel hands them
  // on from a work queue): its input counts as read only once it has stayed empty a while.
  constexpr auto kSettled = std::chrono::milliseconds(50);
  Clock::time_point empty_since = Clock::time_point::max();
  while (!Stopped() && Clock::now() < deadline && PtyHeld(master_)) {
    const Clock::time_point now = Clock::now();
    if ((outlet_->queued() > 0 && !outlet_->failed()) || PtyUnread(slave_) > 0)
      empty_since = Clock::time_point::max();
    else if (empty_since == Clock::time_point::max())
      empty_since = now;
    else if (now - empty_since >= kSettled)
      break;
    c_.hub.Wait(seen, std::min(deadline, now + std::chrono::milliseconds(10)));
  }
}

bool PtyEndpoint::Close(Sink*) {
  if (closed_) return true;
  closed_ = true;
  const bool ok = failed_ || !WriteFailed();
  Deliver();
  if (writes_) writes_->stop = true;
  // A write waits for room in steps of 100 ms and looks at stop between them.
  outlet_.reset();
  writes_.reset();
  if (linked_) UnlinkPty(channel_.path, slave_);
  linked_ = false;
  ClosePty(master_);
  master_ = -1;
  return ok;
}

}  // namespace

std::unique_ptr<Endpoint> MakePtyEndpoint(const Channel& channel, const EndpointContext& context) {
  return std::unique_ptr<Endpoint>(new PtyEndpoint(channel, context));
}

}  // namespace ovcat
