// rfc2217-listen: a TCP server whose clients speak Telnet's com-port control: a remote serial
// port. The clients' connections are tcp-listen:'s; what they send is read as Telnet (data, the
// options' negotiation, the com-port requests), and what is sent to them is encoded. A line
// request goes to the mode (Sink::Control), which applies it on the other side and says what is
// in force; that is what the client is answered.
#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "endpoint_kinds.h"
#include "telnet.h"

namespace ovcat {
namespace {

namespace tn = telnet;

// How often the other side's modem lines are read while a client has the com-port option on,
// and how often again when there are none to read.
constexpr Clock::duration kModemPoll = std::chrono::milliseconds(50);
constexpr Clock::duration kModemRetry = std::chrono::seconds(1);

// NOTIFY-LINESTATE's bit for a break the port detected on its receive line. It is the only line
// state this server ever knows: the library reports none of a device's line errors (framing,
// parity, overrun, a received break), and whether a port's transmit registers are empty or data
// is ready is not known past the driver.
constexpr unsigned kLineBreakDetect = 0x10;

// One client: its Telnet state, its masks and what is held while it suspended the flow.
struct Client {
  Peer* peer = nullptr;
  tn::Parser parser;
  tn::Negotiation negotiation;
  unsigned modem_mask = 255;
  unsigned line_mask = 0;
  bool suspended = false;
  std::string held;  // encoded, sent on resume
  std::uint64_t dropped = 0;
};

// The clients' bytes are Telnet: what is recorded is the data they carry, read out of them here,
// not what the TCP server's links receive.
EndpointContext Untaped(const EndpointContext& context) {
  EndpointContext inner = context;
  inner.recorder = nullptr;
  return inner;
}

class Rfc2217ServerEndpoint : public EndpointBase {
 public:
  Rfc2217ServerEndpoint(const Channel& channel, const EndpointContext& context)
      : EndpointBase(channel, context), inner_(MakeTcpServerEndpoint(channel, Untaped(context))) {}
  ~Rfc2217ServerEndpoint() override { Close(nullptr); }

  bool Open() override { return inner_->Open(); }
  Event Poll(Clock::time_point& wake, Sink& sink) override;
  bool Send(const unsigned char* data, std::size_t length) override;
  bool SendTo(Peer& peer, const unsigned char* data, std::size_t length) override;
  bool Ready() override { return inner_->Ready(); }
  bool RoomFor(Peer& peer) override { return inner_->RoomFor(peer); }
  bool Idle() override { return inner_->Idle(); }
  void HangUpWhenSent(Peer& peer) override { inner_->HangUpWhenSent(peer); }
  void Report(Clock::time_point now, Clock::time_point& wake) override {
    inner_->Report(now, wake);
  }
  bool Flush(std::uint64_t& seen, Clock::time_point deadline) override {
    return inner_->Flush(seen, deadline);
  }
  void SayUnsent() override { inner_->SayUnsent(); }
  bool Close(Sink* last) override;
  // A line change from the other side of a bridge (a client of another rfc2217-listen: side):
  // this server has no line to set. A break that starts there is what a port on this side
  // would detect on its receive line, and each client whose line-state mask asks for it is told.
  bool Control(const LineControl& change, LineState& state) override;

  bool can_wait() const override { return inner_->can_wait(); }
  ServeTo serve_to() const override { return inner_->serve_to(); }
  const Peer* oldest() const override { return inner_->oldest(); }

 private:
  // What the server's clients hand in, read as Telnet before it goes on to the mode's sink.
  class Decoder : public Sink {
   public:
    Decoder(Rfc2217ServerEndpoint& e, Sink& sink) : e_(e), sink_(sink) {}
    bool Wants() override { return sink_.Wants(); }
    std::size_t Batch() override { return sink_.Batch(); }
    void Take(Peer& peer, const OutputPiece* pieces, std::size_t count) override;
    void Joined(Peer& peer) override;
    void Left(Peer& peer) override;

   private:
    Rfc2217ServerEndpoint& e_;
    Sink& sink_;
    std::vector<tn::Item> items_;
  };

  Client* Find(const Peer& peer);
  void Record(const unsigned char* data, std::size_t length) {
    if (c_.recorder != nullptr && length > 0) c_.recorder->Write(data, length);
  }
  void Reply(Client& client, const std::string& bytes) {
    if (bytes.empty()) return;  // the sending thread takes no empty write
    inner_->SendTo(*client.peer, reinterpret_cast<const unsigned char*>(bytes.data()),
                   bytes.size());
  }
  void Option(Client& client, Sink& sink, unsigned char verb, unsigned char option);
  void Request(Client& client, Sink& sink, const std::string& payload);
  // Applies change through the mode, or, with no line behind this server, keeps it as asked.
  void Line(Client& client, Sink& sink, const LineControl& change, LineState& state);
  // The other side's modem lines, read now; 0 when it has none to read.
  unsigned Modem(Client& client, Sink& sink);
  void Notify(Client& client, unsigned bits) {
    Reply(client, tn::ComReply(tn::kNotifyModemState,
                               std::string(1, static_cast<char>(bits & client.modem_mask))));
  }
  // The modem lines read again; a change is notified to each client whose mask shows it.
  void WatchModem(Clock::time_point now, Clock::time_point& wake, Sink& sink);
  void Encode(const unsigned char* data, std::size_t length) {
    encoded_.clear();
    tn::EncodeData(data, length, encoded_);
  }
  void Hold(Client& client);

  std::unique_ptr<Endpoint> inner_;
  std::vector<std::unique_ptr<Client>> clients_;
  LineState unapplied_;  // the line as asked, when no line is behind this server
  bool unapplied_said_ = false;
  std::set<std::string> refused_said_;  // what the other side did not do, said once each
  unsigned modem_ = 0;
  bool modem_known_ = false;
  Clock::time_point modem_due_{};
  std::string encoded_;
  bool closed_ = false;
};

Client* Rfc2217ServerEndpoint::Find(const Peer& peer) {
  for (std::unique_ptr<Client>& c : clients_)
    if (c->peer == &peer) return c.get();
  return nullptr;
}

void Rfc2217ServerEndpoint::Decoder::Joined(Peer& peer) {
  std::unique_ptr<Client> client(new Client);
  client->peer = &peer;
  e_.clients_.push_back(std::move(client));
  sink_.Joined(peer);
}

void Rfc2217ServerEndpoint::Decoder::Left(Peer& peer) {
  sink_.Left(peer);
  e_.clients_.erase(
      std::remove_if(e_.clients_.begin(), e_.clients_.end(),
                     [&](const std::unique_ptr<Client>& c) { return c->peer == &peer; }),
      e_.clients_.end());
}

void Rfc2217ServerEndpoint::Decoder::Take(Peer& peer, const OutputPiece* pieces,
                                          std::size_t count) {
  Client* client = e_.Find(peer);
  if (client == nullptr) {  // never announced: its data as it came
    for (std::size_t i = 0; i < count; ++i) e_.Record(pieces[i].data, pieces[i].length);
    sink_.Take(peer, pieces, count);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    items_.clear();
    client->parser.Feed(pieces[i].data, pieces[i].length, items_);
    for (const tn::Item& item : items_) {
      switch (item.kind) {
        case tn::Item::kData: {
          const OutputPiece piece{reinterpret_cast<const unsigned char*>(item.bytes.data()),
                                  item.bytes.size()};
          e_.Record(piece.data, piece.length);
          sink_.Take(peer, &piece, 1);
          break;
        }
        case tn::Item::kOption:
          e_.Option(*client, sink_, item.code, item.option);
          break;
        case tn::Item::kSubnegotiation:
          if (item.option == tn::kComPort && client->negotiation.Theirs(tn::kComPort))
            e_.Request(*client, sink_, item.bytes);
          break;
        case tn::Item::kCommand:  // NOP, AYT, BRK...: nothing to do
          break;
      }
    }
  }
}

void Rfc2217ServerEndpoint::Option(Client& client, Sink& sink, unsigned char verb,
                                   unsigned char option) {
  const bool had = client.negotiation.Theirs(tn::kComPort);
  Reply(client, client.negotiation.Receive(verb, option));
  // The modem lines are said as soon as the client may hear them.
  if (!had && client.negotiation.Theirs(tn::kComPort)) Notify(client, Modem(client, sink));
}

void Rfc2217ServerEndpoint::Request(Client& client, Sink& sink, const std::string& payload) {
  const tn::ComRequest r = tn::ReadComRequest(payload);
  switch (r.kind) {
    case tn::ComRequest::kIgnore:
      return;
    case tn::ComRequest::kLine: {
      LineState state;
      Line(client, sink, r.change, state);
      Reply(client, tn::AnswerLine(r, state));
      return;
    }
    case tn::ComRequest::kSignature:
      Reply(client, tn::ComReply(tn::kSignature, "ovcat"));
      return;
    case tn::ComRequest::kModemPoll:
      Reply(client, tn::ComReply(tn::kNotifyModemState,
                                 std::string(1, static_cast<char>(Modem(client, sink)))));
      return;
    case tn::ComRequest::kSuspend:
      client.suspended = true;
      return;
    case tn::ComRequest::kResume:
      client.suspended = false;
      if (!client.held.empty()) Reply(client, client.held);
      client.held.clear();
      return;
    case tn::ComRequest::kLineMask:
      client.line_mask = r.value;
      Reply(client,
            tn::ComReply(tn::kSetLineStateMask, std::string(1, static_cast<char>(r.value))));
      return;
    case tn::ComRequest::kModemMask:
      client.modem_mask = r.value;
      Reply(client,
            tn::ComReply(tn::kSetModemStateMask, std::string(1, static_cast<char>(r.value))));
      return;
  }
}

void Rfc2217ServerEndpoint::Line(Client& client, Sink& sink, const LineControl& change,
                                 LineState& state) {
  if (sink.Control(*client.peer, change, state)) {
    // What the other side did not do is said once for each setting; the client is answered
    // with what is in force (for a line the device lacks, the value asked).
    std::string::size_type from = 0;
    while (from < state.refused.size()) {
      std::string::size_type end = state.refused.find("; ", from);
      if (end == std::string::npos) end = state.refused.size();
      const std::string part = state.refused.substr(from, end - from);
      const std::string what = part.substr(0, part.find_first_of(" :"));
      // 50: the device has no such line; the client is answered with the value it asked.
      const bool lacking = part.find(": 50 ") != std::string::npos;
      if (refused_said_.insert(what).second)
        Status("a client's request not done on the device: " + part + "; it is answered with " +
               (lacking ? "the value asked" : "what is in force"));
      from = end + 2;
    }
    return;
  }
  if (!unapplied_said_) {
    unapplied_said_ = true;
    Status("no serial line behind this server: line requests are answered as asked, not applied");
  }
  if (unapplied_.baud == 0) unapplied_.baud = channel_.baud;
  Apply(change, unapplied_);
  state = unapplied_;
}

unsigned Rfc2217ServerEndpoint::Modem(Client& client, Sink& sink) {
  unsigned bits = 0;
  modem_known_ = sink.ModemStatus(*client.peer, bits);
  modem_ = modem_known_ ? bits & 0xf0u : 0;
  modem_due_ = Clock::now() + (modem_known_ ? kModemPoll : kModemRetry);
  return modem_;
}

void Rfc2217ServerEndpoint::WatchModem(Clock::time_point now, Clock::time_point& wake, Sink& sink) {
  Client* first = nullptr;
  for (std::unique_ptr<Client>& c : clients_)
    if (c->negotiation.Theirs(tn::kComPort)) {
      first = c.get();
      break;
    }
  if (first == nullptr) return;
  if (now >= modem_due_) {
    const unsigned before = modem_;
    const unsigned after = Modem(*first, sink);
    const unsigned changed = (before ^ after) & 0xf0u;
    if (changed != 0) {
      // The lines with the deltas (the low four bits) of those that changed.
      const unsigned bits = after | changed >> 4;
      for (std::unique_ptr<Client>& c : clients_)
        if (c->negotiation.Theirs(tn::kComPort) && ((changed | changed >> 4) & c->modem_mask) != 0)
          Notify(*c, bits);
    }
  }
  wake = std::min(wake, modem_due_);
}

Event Rfc2217ServerEndpoint::Poll(Clock::time_point& wake, Sink& sink) {
  Decoder decoder(*this, sink);
  const Event event = inner_->Poll(wake, decoder);
  WatchModem(Clock::now(), wake, sink);
  return event;
}

void Rfc2217ServerEndpoint::Hold(Client& client) {
  // Held no longer than a client's queue would hold: the oldest goes first.
  client.held += encoded_;
  if (client.held.size() > c_.queue) {
    const std::size_t drop = client.held.size() - c_.queue;
    if (client.dropped == 0)
      Status(client.peer->name + " suspended the flow: what it does not take is dropped");
    client.dropped += drop;
    client.held.erase(0, drop);
  }
}

bool Rfc2217ServerEndpoint::Send(const unsigned char* data, std::size_t length) {
  if (length == 0) return true;
  Encode(data, length);
  bool any_suspended = false;
  for (std::unique_ptr<Client>& c : clients_) any_suspended = any_suspended || c->suspended;
  if (!any_suspended)
    return inner_->Send(reinterpret_cast<const unsigned char*>(encoded_.data()), encoded_.size());
  for (std::unique_ptr<Client>& c : clients_) {
    if (c->suspended)
      Hold(*c);
    else
      inner_->SendTo(*c->peer, reinterpret_cast<const unsigned char*>(encoded_.data()),
                     encoded_.size());
  }
  return true;
}

bool Rfc2217ServerEndpoint::SendTo(Peer& peer, const unsigned char* data, std::size_t length) {
  if (length == 0) return true;
  Encode(data, length);
  Client* client = Find(peer);
  if (client != nullptr && client->suspended) {
    Hold(*client);
    return true;
  }
  return inner_->SendTo(peer, reinterpret_cast<const unsigned char*>(encoded_.data()),
                        encoded_.size());
}

bool Rfc2217ServerEndpoint::Control(const LineControl& change, LineState& state) {
  (void)state;
  if (change.brk != 1) return false;
  for (std::unique_ptr<Client>& c : clients_)
    if (c->negotiation.Theirs(tn::kComPort) && (c->line_mask & kLineBreakDetect) != 0)
      Reply(*c, tn::ComReply(tn::kNotifyLineState,
                             std::string(1, static_cast<char>(kLineBreakDetect))));
  return false;
}

bool Rfc2217ServerEndpoint::Close(Sink* last) {
  if (closed_) return true;
  closed_ = true;
  bool ok = true;
  if (last != nullptr) {
    Decoder decoder(*this, *last);
    ok = inner_->Close(&decoder);
  } else {
    ok = inner_->Close(nullptr);
  }
  clients_.clear();
  return ok;
}

}  // namespace

std::unique_ptr<Endpoint> MakeRfc2217ServerEndpoint(const Channel& channel,
                                                    const EndpointContext& context) {
  return std::unique_ptr<Endpoint>(new Rfc2217ServerEndpoint(channel, context));
}

}  // namespace ovcat
