// Telnet as a remote serial port's server speaks it (Telnet Com Port Control): the byte stream
// parsed into data, commands, option requests and subnegotiations, wherever the TCP segments
// split them; what is sent encoded (0xFF doubled in data and in subnegotiations); the options'
// negotiation; and the com-port requests read as line changes and answered with the line in
// force. Nothing here touches a socket or a clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "endpoint.h"

namespace ovcat {
namespace telnet {

enum : unsigned char {
  kSe = 240,
  kNop = 241,
  kSb = 250,
  kWill = 251,
  kWont = 252,
  kDo = 253,
  kDont = 254,
  kIac = 255,
};

enum : unsigned char {
  kBinary = 0,
  kEcho = 1,
  kSga = 3,
  kComPort = 44,
};

// The com-port commands a client sends; the server answers with the same plus 100.
enum : unsigned char {
  kSignature = 0,
  kSetBaudRate = 1,
  kSetDataSize = 2,
  kSetParity = 3,
  kSetStopSize = 4,
  kSetControl = 5,
  kNotifyLineState = 6,
  kNotifyModemState = 7,
  kFlowSuspend = 8,
  kFlowResume = 9,
  kSetLineStateMask = 10,
  kSetModemStateMask = 11,
  kPurgeData = 12,
  kServerOffset = 100,
};

// What the parser found, in the order it came.
struct Item {
  enum Kind {
    kData,            // bytes, 0xFF undoubled
    kCommand,         // IAC and one byte (NOP, BRK, AYT, ...): code
    kOption,          // IAC WILL/WONT/DO/DONT option: code is the verb
    kSubnegotiation,  // IAC SB option payload IAC SE: payload undoubled
  };
  Kind kind = kData;
  unsigned char code = 0;
  unsigned char option = 0;
  std::string bytes;  // data, or a subnegotiation's payload
};

// Longest subnegotiation payload kept; the rest of a longer one is dropped.
constexpr std::size_t kSubnegotiationLimit = 1024;

// Reads a Telnet byte stream fed in pieces of any size.
class Parser {
 public:
  // Appends what data completes to items; a command split across pieces waits for its end.
  void Feed(const unsigned char* data, std::size_t length, std::vector<Item>& items);

 private:
  enum class State { kData, kIac, kOption, kSbOption, kSbData, kSbIac };
  void Data(unsigned char byte, std::vector<Item>& items);
  State state_ = State::kData;
  unsigned char verb_ = 0;
  Item sub_;
};

// 0xFF doubled, appended to out.
void EncodeData(const unsigned char* data, std::size_t length, std::string& out);
// IAC verb option.
std::string EncodeOption(unsigned char verb, unsigned char option);
// IAC SB option payload IAC SE, 0xFF in payload doubled.
std::string EncodeSubnegotiation(unsigned char option, const std::string& payload);

// The options' state on one connection. BINARY (both ways), SGA (both ways) and, from the
// client, COM-PORT are agreed to; every other option is refused. Only a request that changes an
// option's state is answered, so that two sides never answer each other's answers. The server
// asks for nothing: a client that asks first takes an offer that crosses its own request as the
// answer to it, and would never make the request the server waits for.
class Negotiation {
 public:
  // One IAC WILL/WONT/DO/DONT from the peer: what to answer (maybe nothing).
  std::string Receive(unsigned char verb, unsigned char option);
  // Whether the peer does option (it said WILL, we DO) / we do it (it said DO, we WILL).
  bool Theirs(unsigned char option) const { return Get(their_, option); }
  bool Ours(unsigned char option) const { return Get(our_, option); }

 private:
  static bool Accepted(bool ours, unsigned char option);
  static bool Get(const bool (&sides)[256], unsigned char option) { return sides[option]; }
  bool our_[256] = {};
  bool their_[256] = {};
};

// A com-port request read from a subnegotiation's payload.
struct ComRequest {
  enum Kind {
    kIgnore,  // nothing to do or answer (a client's own signature, a malformed request)
    kLine,    // change (maybe nothing: a "request current value" form), then answer
    kSignature,
    kModemPoll,
    kSuspend,
    kResume,
    kLineMask,
    kModemMask,
  };
  Kind kind = kIgnore;
  unsigned char command = 0;
  unsigned char value = 0;  // SET-CONTROL's, SET-*-MASK's, PURGE-DATA's byte
  LineControl change;
};

// Reads the payload of a COM-PORT subnegotiation from the client.
ComRequest ReadComRequest(const std::string& payload);
// The answer to a kLine request: the value in force, as the command names it.
std::string AnswerLine(const ComRequest& request, const LineState& state);
// A server's com-port subnegotiation: command plus 100, value.
std::string ComReply(unsigned char command, const std::string& value);

// The options' state on a client's connection to a remote serial port: the client asks for
// COM-PORT (it does it), BINARY and SGA both ways, and agrees to the same when the server asks
// first; every other option is refused. As on the server's side, only a request that changes
// an option's state is answered, and a request that crosses the client's own is taken as the
// answer to it.
class ClientNegotiation {
 public:
  // The client's requests, sent once it is connected: IAC WILL COM-PORT, IAC WILL/DO BINARY,
  // IAC WILL/DO SGA.
  std::string Start();
  // One IAC WILL/WONT/DO/DONT from the server: what to answer (maybe nothing).
  std::string Receive(unsigned char verb, unsigned char option);
  bool Theirs(unsigned char option) const { return their_[option] == kOn; }
  bool Ours(unsigned char option) const { return our_[option] == kOn; }
  // Whether the server refused an option the client asked to do (DONT after its WILL).
  bool Refused(unsigned char option) const { return refused_[option]; }

 private:
  enum State : unsigned char { kOff, kOn, kAsked };
  State our_[256] = {};
  State their_[256] = {};
  bool refused_[256] = {};
};

// A com-port request a client sends: the payload of its subnegotiation (the command, then its
// value) and what it is about in messages.
struct ComAsk {
  std::string payload;
  std::string setting;  // "rate 57600", "dtr 1": the setting and the value asked
  std::string name;     // "SET-BAUDRATE 57600", "SET-CONTROL DTR ON": the request
};

// The requests that make change, in the order they are sent: rate, data size, parity, stop
// size, flow, DTR, RTS, break, purge (one for both directions when both are asked).
std::vector<ComAsk> LineRequests(const LineControl& change);
// The value of a client's request (or, read as one, of a server's answer) as a message says it:
// "57600", "EVEN", "1.5", "DTR ON", "BOTH".
std::string ComValueName(const std::string& payload);
// Reads a server's com-port subnegotiation (command plus 100, value) as the request of the
// same command and value: a setting's answer is then a kLine request whose change is the value
// in force, NOTIFY-MODEMSTATE a kModemPoll whose value is the lines, FLOWCONTROL-SUSPEND and
// -RESUME kSuspend and kResume. False for a payload that is no server's.
bool ReadComAnswer(const std::string& payload, ComRequest& answer);
// Whether a server's answer (as ReadComAnswer read it) answers the request with payload: the
// same command and, for SET-CONTROL, the same setting (flow, break, DTR, RTS, inbound flow).
bool Answers(const ComRequest& answer, const std::string& payload);

}  // namespace telnet
}  // namespace ovcat
