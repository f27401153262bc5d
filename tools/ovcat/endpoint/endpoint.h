// An open channel of any kind, as every mode of ovcat uses it: a replayed file, a serial
// device, a TCP or UDP client, a TCP or UDP server, a broker's topic. A mode (one channel, a
// served recording, a bridge) never asks which kind it has: it polls, sends, asks for room,
// flushes and closes.
//
// Threads: every call here comes from the main thread. An endpoint's own threads (the library's
// workers, a sending thread per peer, the broker's thread) only record what happened under the
// hub's lock and wake the main thread through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "channel.h"
#include "clock.h"
#include "hub.h"
#include "outlet.h"
#include "output.h"
#include "platform.h"

namespace ovcat {

struct Settings;
struct MqttOptions;

// One peer of an endpoint: a TCP or UDP client's device or server, a serial device, a file, the
// senders of a UDP server, one accepted client of a TCP server, a broker. The endpoint owns it;
// it stays where it is from Joined to Left.
struct Peer {
  int id = 0;  // a TCP server's connection number, from 1; 0 for an endpoint's only peer
  // A server's client as "a.b.c.d:port" (a UDP server: the sender of the datagrams handed in this
  // Take), or "an unknown peer"; empty for a client's device, a serial device, a file, a broker,
  // whose data is never labelled with it.
  std::string address;
  std::string name;          // for messages: "connection 3 (a.b.c.d:port)", with a bridge's side
                             // letter before it ("B connection 3 (...)", "A"); empty for the only
                             // peer of a run with one channel
  std::uint64_t offset = 0;  // the mode's: bytes shown from this peer, for the hex dump
};

// A change to a serial line, as a line-control request names it (a remote client's, a terminal
// command's, a pseudo-terminal's settings): each field at -1 leaves that setting as it is.
struct LineControl {
  int baud = -1;
  int data_bits = -1;  // 5 to 8
  int parity = -1;     // OVCOMM_PARITY_*
  int stop_bits = -1;  // OVCOMM_STOP_*
  int flow = -1;       // OVCOMM_FLOW_*
  int dtr = -1;        // 1 on, 0 off
  int rts = -1;
  int brk = -1;   // a break: 1 starts it, 0 ends it
  int purge = 0;  // OVCOMM_PURGE_* bits: what the driver holds, discarded
};

// A serial line as it is after a change: the values in force (read back where the device says),
// or, for a line the device does not have (error 50 on a pseudo-terminal), the value asked for,
// with refused saying so.
struct LineState {
  int baud = 0;
  int data_bits = 8;
  int parity = 0;
  int stop_bits = 0;
  int flow = 0;
  int dtr = -1;  // -1: not known (never set since the device opened)
  int rts = -1;
  int brk = 0;
  // What was not done, one "what: N words" each, "; " between them; empty when all was.
  std::string refused;
};

// The values a change sets, laid over a line's state; what it leaves alone stays. A purge leaves
// nothing in the state.
inline void Apply(const LineControl& change, LineState& state) {
  if (change.baud > 0) state.baud = change.baud;
  if (change.data_bits >= 0) state.data_bits = change.data_bits;
  if (change.parity >= 0) state.parity = change.parity;
  if (change.stop_bits >= 0) state.stop_bits = change.stop_bits;
  if (change.flow >= 0) state.flow = change.flow;
  if (change.dtr >= 0) state.dtr = change.dtr;
  if (change.rts >= 0) state.rts = change.rts;
  if (change.brk >= 0) state.brk = change.brk;
}

// Where an endpoint hands what it received. All of it is called from the endpoint's Poll (and
// Close), on the main thread.
class Sink {
 public:
  virtual ~Sink() = default;
  // Whether another batch may be taken now. What is not taken waits where the channel keeps it
  // (the library's bounded queue, the file, the device's driver), which holds the sender back.
  // A broker cannot be held back: it hands every message on.
  virtual bool Wants() { return true; }
  // The most chunks one Take hands over; 1 lets Wants look after every chunk.
  virtual std::size_t Batch() { return 64; }
  // Chunks that came from peer, in the order they came; valid until Take returns.
  virtual void Take(Peer& peer, const OutputPiece* pieces, std::size_t count) = 0;
  // A TCP server's new client (the endpoint said so), before any of its data; and a client that
  // is gone (said too), after all of its data. The only peer of a device or a connection that
  // goes away under --reconnect leaves too, and joins again when it is back: what it sent last
  // ends with it.
  virtual void Joined(Peer&) {}
  virtual void Left(Peer&) {}
  // peer asks to change the serial line on the other side (a remote client's request, a
  // pseudo-terminal's settings): the mode applies it there (Endpoint::Control), or answers
  // without applying it (a served recording); state is what is in force after. False when no
  // line can be changed from here.
  virtual bool Control(Peer& peer, const LineControl& change, LineState& state) {
    (void)peer;
    (void)change;
    (void)state;
    return false;
  }
  // The serial line's modem status (OVCOMM_MS_* bits) on the other side, as peer (a remote
  // client) asks for it: false when there is none to read.
  virtual bool ModemStatus(Peer& peer, unsigned& bits) {
    (void)peer;
    (void)bits;
    return false;
  }
};

// What a Poll says of the channel. kEnded and kFailed are said once, after the endpoint said why
// (a failure as an error); the run then ends, with exit code 0 or 1.
enum class Event {
  kNone,
  kEnded,   // the channel ended by itself: a replay's end, a TCP device that hung up
  kFailed,  // the channel failed for good
};

// To whom a served recording (or conversation) is played.
enum class ServeTo {
  kOnce,         // the one peer, once: the run ends with the recording
  kEachPeer,     // each client on its own, from its connection on; it is hung up at the end
  kEachRequest,  // the latest sender, a play per request (a datagram) once the last one ended
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;

  // Opens the channel: opens the device or file, connects (the connection may be made later,
  // in Poll), listens. False once it said why it cannot.
  virtual bool Open() = 0;

  // Hands what arrived to sink (as far as sink.Wants()), looks at connections, clients and
  // retries, and says what changed. wake is brought forward to the endpoint's own deadlines (a
  // serial poll, a retry, a paced chunk, a frame gap).
  virtual Event Poll(Clock::time_point& wake, Sink& sink) = 0;

  // Sends to every peer: a peer with a queue of its own gets it there, and one that cannot keep
  // up loses its oldest data or is dropped (said). False once the channel can send no more; the
  // endpoint said why, once, and the run ends with exit code 1. A server that cannot reach one
  // client says so and goes on (true).
  virtual bool Send(const unsigned char* data, std::size_t length) = 0;
  // Sends to peer alone (a recording served to one client).
  virtual bool SendTo(Peer& peer, const unsigned char* data, std::size_t length) {
    (void)peer;
    return Send(data, length);
  }
  // Whether more may be sent without a loss: false holds the source back. A server with no
  // client is ready (its data goes to nobody).
  virtual bool Ready() = 0;
  // Whether peer's own queue has room.
  virtual bool RoomFor(Peer& peer) {
    (void)peer;
    return Ready();
  }
  // Everything sent has gone out (or can no longer go): the linger time of a client starts.
  virtual bool Idle() { return true; }
  // A TCP server: hangs up on peer once what was sent to it went out.
  virtual void HangUpWhenSent(Peer& peer) { (void)peer; }

  // Says what peers lose because they cannot keep up, at most once a second each.
  virtual void Report(Clock::time_point now, Clock::time_point& wake) {
    (void)now;
    (void)wake;
  }
  // For an observer of the run: the bytes peer (every peer, when null) lost so far because it
  // could not keep up, and the bytes queued for it now; left as they are when none are kept.
  virtual void Backlog(const Peer* peer, std::uint64_t& lost, std::uint64_t& queued) {
    (void)peer;
    (void)lost;
    (void)queued;
  }
  // For an observer of the run: the chunks (datagrams) lost so far of what came in because
  // they came faster than the run took them, and the bytes received that wait to be taken now;
  // left as they are when none are kept.
  virtual void Intake(std::uint64_t& lost, std::uint64_t& held) {
    (void)lost;
    (void)held;
  }
  // Waits until what was sent has gone out (a serial line has had time to carry it, a broker
  // has acknowledged it), the deadline passes or the run is stopped. The deadline bounds the
  // wait for peers that may never read; a serial line, which carries what it holds at its rate,
  // and a broker, whose wait has bounds of its own, are waited for until the run is stopped.
  // False when the channel failed meanwhile or was left with data it never confirmed (it said
  // so).
  virtual bool Flush(std::uint64_t& seen, Clock::time_point deadline) = 0;
  // Says what each peer still had queued: the run was stopped.
  virtual void SayUnsent() {}
  // Closes the channel; what it still held comes to last, when given, and every client that
  // joined leaves it (Left). The only peer of an endpoint stays until the endpoint is destroyed.
  // False when it ended with data it never confirmed (a broker's unacknowledged messages; it
  // said how many).
  virtual bool Close(Sink* last) = 0;

  // A serial line (a device, a remote port): applies change and says in state what is in
  // force after it. False when this channel has no line (a socket, a file, a broker) or is not
  // open; state is then untouched.
  virtual bool Control(const LineControl& change, LineState& state) {
    (void)change;
    (void)state;
    return false;
  }
  // The line's modem status (OVCOMM_MS_* bits) in bits; false when there is none to read.
  virtual bool ModemStatus(unsigned& bits) {
    (void)bits;
    return false;
  }

  // Open, and not waiting for its connection to be made or made again.
  virtual bool open() const { return true; }
  // --reconnect: the device or peer is gone and is waited for.
  virtual bool away() const { return false; }
  // Whether what this endpoint receives can wait when it is not taken (a TCP stream, a file)
  // rather than being lost (a device, datagrams, a broker).
  virtual bool can_wait() const { return false; }
  // A client: the end of standard input ends the run once --linger has passed.
  virtual bool lingers() const { return false; }
  // Whether anything sent here goes anywhere (a replayed file takes nothing).
  virtual bool takes_input() const { return true; }
  virtual ServeTo serve_to() const { return ServeTo::kOnce; }
  // The peer connected longest (--writers first); null for none.
  virtual const Peer* oldest() const { return nullptr; }
};

// What every endpoint is given besides its channel.
struct EndpointContext {
  Hub& hub;
  Output& out;
  const Settings& settings;  // the run's options: --reconnect, --force, --dtr, --timing, ...
  char side = 0;             // 'A' or 'B' in a bridge, for names; 0 in a run with one channel
  // Every byte received goes here, at its arrival where the channel can say when that was.
  Recorder* recorder = nullptr;
  // Whether the data sent here comes from a source that can be held back (Ready then holds it
  // back while no client has room) or one that cannot (a client's queue then drops).
  bool source_waits = true;
  std::size_t queue = kOutletQueue;  // bytes a peer's queue holds before it loses data
  bool drop_slow_peer = false;       // a peer that falls behind is dropped instead
  // com:: a write the device does not take within its write timeout ends the run; in a bridge
  // the chunk is lost and the run goes on.
  bool write_timeout_ends = true;
  const MqttOptions* mqtt = nullptr;  // a broker's topic: its options
};

// The one place that knows every channel kind: makes the endpoint for channel. Null when the
// kind has no endpoint here yet.
std::unique_ptr<Endpoint> OpenEndpoint(const Channel& channel, const EndpointContext& context);

}  // namespace ovcat
