#include "telnet.h"

#include <ovcomm/SerialControl.h>

namespace ovcat {
namespace telnet {

void Parser::Data(unsigned char byte, std::vector<Item>& items) {
  if (items.empty() || items.back().kind != Item::kData) items.push_back(Item());
  items.back().bytes.push_back(static_cast<char>(byte));
}

void Parser::Feed(const unsigned char* data, std::size_t length, std::vector<Item>& items) {
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char byte = data[i];
    switch (state_) {
      case State::kData:
        if (byte == kIac)
          state_ = State::kIac;
        else
          Data(byte, items);
        break;
      case State::kIac:
        state_ = State::kData;
        if (byte == kIac) {
          Data(byte, items);
        } else if (byte >= kWill) {
          verb_ = byte;
          state_ = State::kOption;
        } else if (byte == kSb) {
          state_ = State::kSbOption;
        } else if (byte != kSe) {  // a stray end of a subnegotiation is dropped
          Item item;
          item.kind = Item::kCommand;
          item.code = byte;
          items.push_back(item);
        }
        break;
      case State::kOption: {
        Item item;
        item.kind = Item::kOption;
        item.code = verb_;
        item.option = byte;
        items.push_back(item);
        state_ = State::kData;
        break;
      }
      case State::kSbOption:
        sub_ = Item();
        sub_.kind = Item::kSubnegotiation;
        sub_.option = byte;
        state_ = State::kSbData;
        break;
      case State::kSbData:
        if (byte == kIac)
          state_ = State::kSbIac;
        else if (sub_.bytes.size() < kSubnegotiationLimit)
          sub_.bytes.push_back(static_cast<char>(byte));
        break;
      case State::kSbIac:
        if (byte == kIac) {
          if (sub_.bytes.size() < kSubnegotiationLimit)
            sub_.bytes.push_back(static_cast<char>(byte));
          state_ = State::kSbData;
          break;
        }
        // IAC SE ends it; any other command ends it too, and is then read as a command.
        items.push_back(sub_);
        sub_ = Item();
        state_ = State::kData;
        if (byte != kSe) {
          state_ = State::kIac;
          --i;
        }
        break;
    }
  }
}

void EncodeData(const unsigned char* data, std::size_t length, std::string& out) {
  out.reserve(out.size() + length);
  for (std::size_t i = 0; i < length; ++i) {
    out.push_back(static_cast<char>(data[i]));
    if (data[i] == kIac) out.push_back(static_cast<char>(kIac));
  }
}

std::string EncodeOption(unsigned char verb, unsigned char option) {
  return std::string{static_cast<char>(kIac), static_cast<char>(verb), static_cast<char>(option)};
}

std::string EncodeSubnegotiation(unsigned char option, const std::string& payload) {
  std::string out{static_cast<char>(kIac), static_cast<char>(kSb), static_cast<char>(option)};
  EncodeData(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), out);
  out.push_back(static_cast<char>(kIac));
  out.push_back(static_cast<char>(kSe));
  return out;
}

bool Negotiation::Accepted(bool ours, unsigned char option) {
  if (option == kBinary || option == kSga) return true;
  return !ours && option == kComPort;
}

std::string Negotiation::Receive(unsigned char verb, unsigned char option) {
  const bool ours = verb == kDo || verb == kDont;
  const bool enable = verb == kWill || verb == kDo;
  bool& on = ours ? our_[option] : their_[option];
  const unsigned char yes = ours ? kWill : kDo;
  const unsigned char no = ours ? kWont : kDont;
  if (enable == on) return std::string();  // no change: nothing to answer
  if (enable && !Accepted(ours, option)) return EncodeOption(no, option);
  on = enable;
  return EncodeOption(enable ? yes : no, option);
}

namespace {

std::string Byte(int value) { return std::string(1, static_cast<char>(value)); }

// SET-CONTROL's codes.
enum : unsigned char {
  kFlowAsk = 0,
  kFlowNone = 1,
  kFlowXon = 2,
  kFlowHardware = 3,
  kBreakAsk = 4,
  kBreakOn = 5,
  kBreakOff = 6,
  kDtrAsk = 7,
  kDtrOn = 8,
  kDtrOff = 9,
  kRtsAsk = 10,
  kRtsOn = 11,
  kRtsOff = 12,
  kInboundAsk = 13,
  kInboundNone = 14,
  kInboundXon = 15,
  kInboundHardware = 16,
  kDsrFlow = 19,
};

int FlowCode(int flow) {
  return flow == OVCOMM_FLOW_XONXOFF ? 1 : flow == OVCOMM_FLOW_RTSCTS ? 2 : 0;
}

}  // namespace

ComRequest ReadComRequest(const std::string& payload) {
  ComRequest r;
  if (payload.empty()) return r;
  r.command = static_cast<unsigned char>(payload[0]);
  const bool has_value = payload.size() >= 2;
  r.value = has_value ? static_cast<unsigned char>(payload[1]) : 0;
  const int v = r.value;
  LineControl& c = r.change;
  switch (r.command) {
    case kSignature:
      if (payload.size() == 1) r.kind = ComRequest::kSignature;
      return r;
    case kSetBaudRate:
      if (payload.size() < 5) return r;
      r.kind = ComRequest::kLine;
      {
        std::uint32_t baud = 0;
        for (int i = 1; i <= 4; ++i) baud = baud << 8 | static_cast<unsigned char>(payload[i]);
        if (baud > 0 && baud <= 0x7fffffffu) c.baud = static_cast<int>(baud);
      }
      return r;
    case kSetDataSize:
      if (!has_value) return r;
      r.kind = ComRequest::kLine;
      if (v >= 5 && v <= 8) c.data_bits = v;
      return r;
    case kSetParity:
      if (!has_value) return r;
      r.kind = ComRequest::kLine;
      if (v >= 1 && v <= 5) c.parity = v - 1;
      return r;
    case kSetStopSize:
      if (!has_value) return r;
      r.kind = ComRequest::kLine;
      if (v == 1) c.stop_bits = OVCOMM_STOP_ONE;
      if (v == 2) c.stop_bits = OVCOMM_STOP_TWO;
      if (v == 3) c.stop_bits = OVCOMM_STOP_ONE5;
      return r;
    case kSetControl:
      if (!has_value || v > kDsrFlow) return r;
      r.kind = ComRequest::kLine;
      if (v == kFlowNone || v == kInboundNone) c.flow = OVCOMM_FLOW_NONE;
      if (v == kFlowXon || v == kInboundXon) c.flow = OVCOMM_FLOW_XONXOFF;
      if (v == kFlowHardware || v == kInboundHardware) c.flow = OVCOMM_FLOW_RTSCTS;
      if (v == kBreakOn || v == kBreakOff) c.brk = v == kBreakOn ? 1 : 0;
      if (v == kDtrOn || v == kDtrOff) c.dtr = v == kDtrOn ? 1 : 0;
      if (v == kRtsOn || v == kRtsOff) c.rts = v == kRtsOn ? 1 : 0;
      return r;
    case kNotifyModemState:
      r.kind = ComRequest::kModemPoll;
      return r;
    case kFlowSuspend:
      r.kind = ComRequest::kSuspend;
      return r;
    case kFlowResume:
      r.kind = ComRequest::kResume;
      return r;
    case kSetLineStateMask:
    case kSetModemStateMask:
      if (!has_value) return r;
      r.kind = r.command == kSetLineStateMask ? ComRequest::kLineMask : ComRequest::kModemMask;
      return r;
    case kPurgeData:
      if (v < 1 || v > 3) return r;
      r.kind = ComRequest::kLine;
      c.purge = (v & 1 ? OVCOMM_PURGE_RX : 0) | (v & 2 ? OVCOMM_PURGE_TX : 0);
      return r;
    default:
      return r;
  }
}

std::string ComReply(unsigned char command, const std::string& value) {
  return EncodeSubnegotiation(kComPort,
                              std::string(1, static_cast<char>(command + kServerOffset)) + value);
}

std::string AnswerLine(const ComRequest& request, const LineState& state) {
  std::string value;
  switch (request.command) {
    case kSetBaudRate: {
      const std::uint32_t baud = state.baud > 0 ? static_cast<std::uint32_t>(state.baud) : 0;
      for (int shift = 24; shift >= 0; shift -= 8) value += Byte((baud >> shift) & 0xff);
      break;
    }
    case kSetDataSize:
      value = Byte(state.data_bits);
      break;
    case kSetParity:
      value = Byte(state.parity + 1);
      break;
    case kSetStopSize:
      value = Byte(state.stop_bits == OVCOMM_STOP_TWO    ? 2
                   : state.stop_bits == OVCOMM_STOP_ONE5 ? 3
                                                         : 1);
      break;
    case kSetControl: {
      const int v = request.value;
      if (v <= kFlowHardware || v >= 17)
        value = Byte(kFlowNone + FlowCode(state.flow));
      else if (v <= kBreakOff)
        value = Byte(state.brk == 1 ? kBreakOn : kBreakOff);
      else if (v <= kDtrOff)  // a line never set since the device opened is on, as opening left it
        value = Byte(state.dtr == 0 ? kDtrOff : kDtrOn);
      else if (v <= kRtsOff)
        value = Byte(state.rts == 0 ? kRtsOff : kRtsOn);
      else
        value = Byte(kInboundNone + FlowCode(state.flow));
      break;
    }
    case kPurgeData:
      value = Byte(request.value);
      break;
    default:
      return std::string();
  }
  return ComReply(request.command, value);
}

std::string ClientNegotiation::Start() {
  static const unsigned char kAsks[][2] = {
      {kWill, kComPort}, {kWill, kBinary}, {kDo, kBinary}, {kWill, kSga}, {kDo, kSga}};
  std::string out;
  for (const auto& ask : kAsks) {
    State& s = ask[0] == kWill ? our_[ask[1]] : their_[ask[1]];
    if (s != kOff) continue;
    s = kAsked;
    out += EncodeOption(ask[0], ask[1]);
  }
  return out;
}

std::string ClientNegotiation::Receive(unsigned char verb, unsigned char option) {
  const bool ours = verb == kDo || verb == kDont;
  const bool enable = verb == kWill || verb == kDo;
  State& s = ours ? our_[option] : their_[option];
  const unsigned char yes = ours ? kWill : kDo;
  const unsigned char no = ours ? kWont : kDont;
  if (enable) {
    if (s == kOn) return std::string();
    if (s == kAsked) {  // the answer to the client's own request
      s = kOn;
      return std::string();
    }
    const bool accepted = option == kBinary || option == kSga || (ours && option == kComPort);
    if (!accepted) return EncodeOption(no, option);
    s = kOn;
    return EncodeOption(yes, option);
  }
  if (s == kOff) return std::string();
  const bool was_on = s == kOn;
  if (!was_on && ours) refused_[option] = true;
  s = kOff;
  // A refusal of the client's request is the answer to it; an option that was on and is turned
  // off is agreed to.
  return was_on ? EncodeOption(no, option) : std::string();
}

namespace {

const char* const kControlNames[] = {"FLOW ASK",
                                     "FLOW NONE",
                                     "FLOW XONXOFF",
                                     "FLOW HARDWARE",
                                     "BREAK ASK",
                                     "BREAK ON",
                                     "BREAK OFF",
                                     "DTR ASK",
                                     "DTR ON",
                                     "DTR OFF",
                                     "RTS ASK",
                                     "RTS ON",
                                     "RTS OFF",
                                     "INBOUND FLOW ASK",
                                     "INBOUND FLOW NONE",
                                     "INBOUND FLOW XONXOFF",
                                     "INBOUND FLOW HARDWARE",
                                     "FLOW DCD",
                                     "INBOUND FLOW DTR",
                                     "FLOW DSR"};

// Which setting a SET-CONTROL value is about: the outbound flow, the break, DTR, RTS, the
// inbound flow.
int ControlGroup(unsigned char value) {
  if (value <= kFlowHardware || value == 17 || value == kDsrFlow) return 0;
  if (value <= kBreakOff) return 1;
  if (value <= kDtrOff) return 2;
  if (value <= kRtsOff) return 3;
  return 4;
}

const char* CommandName(unsigned char command) {
  switch (command) {
    case kSetBaudRate:
      return "SET-BAUDRATE";
    case kSetDataSize:
      return "SET-DATASIZE";
    case kSetParity:
      return "SET-PARITY";
    case kSetStopSize:
      return "SET-STOPSIZE";
    case kSetControl:
      return "SET-CONTROL";
    case kPurgeData:
      return "PURGE-DATA";
    default:
      return "COM-PORT";
  }
}

ComAsk Ask(unsigned char command, const std::string& value, const std::string& setting) {
  ComAsk ask;
  ask.payload = std::string(1, static_cast<char>(command)) + value;
  ask.setting = setting;
  ask.name = std::string(CommandName(command)) + " " + ComValueName(ask.payload);
  return ask;
}

std::string OnOff(int on) { return on ? "on" : "off"; }

}  // namespace

std::vector<ComAsk> LineRequests(const LineControl& c) {
  std::vector<ComAsk> asks;
  if (c.baud > 0) {
    const std::uint32_t baud = static_cast<std::uint32_t>(c.baud);
    std::string value;
    for (int shift = 24; shift >= 0; shift -= 8) value += Byte((baud >> shift) & 0xff);
    asks.push_back(Ask(kSetBaudRate, value, "rate " + std::to_string(c.baud)));
  }
  if (c.data_bits >= 5 && c.data_bits <= 8)
    asks.push_back(
        Ask(kSetDataSize, Byte(c.data_bits), "data bits " + std::to_string(c.data_bits)));
  if (c.parity >= 0 && c.parity <= OVCOMM_PARITY_SPACE)
    asks.push_back(Ask(kSetParity, Byte(c.parity + 1), std::string("parity ") + "NOEMS"[c.parity]));
  if (c.stop_bits >= 0 && c.stop_bits <= OVCOMM_STOP_TWO) {
    static const char* const kStops[] = {"1", "1.5", "2"};
    const int code = c.stop_bits == OVCOMM_STOP_TWO ? 2 : c.stop_bits == OVCOMM_STOP_ONE5 ? 3 : 1;
    asks.push_back(Ask(kSetStopSize, Byte(code), std::string("stop bits ") + kStops[c.stop_bits]));
  }
  if (c.flow >= 0 && c.flow <= OVCOMM_FLOW_XONXOFF) {
    static const char* const kFlows[] = {"none", "rtscts", "xonxoff"};
    asks.push_back(Ask(kSetControl, Byte(kFlowNone + FlowCode(c.flow)),
                       std::string("flow ") + kFlows[c.flow]));
  }
  if (c.dtr >= 0)
    asks.push_back(Ask(kSetControl, Byte(c.dtr ? kDtrOn : kDtrOff), "dtr " + OnOff(c.dtr)));
  if (c.rts >= 0)
    asks.push_back(Ask(kSetControl, Byte(c.rts ? kRtsOn : kRtsOff), "rts " + OnOff(c.rts)));
  if (c.brk >= 0)
    asks.push_back(Ask(kSetControl, Byte(c.brk ? kBreakOn : kBreakOff), "break " + OnOff(c.brk)));
  const bool rx = (c.purge & OVCOMM_PURGE_RX) != 0, tx = (c.purge & OVCOMM_PURGE_TX) != 0;
  if (rx || tx)
    asks.push_back(Ask(kPurgeData, Byte((rx ? 1 : 0) | (tx ? 2 : 0)),
                       std::string("purge ") + (rx && tx ? "both"
                                                : rx     ? "received"
                                                         : "unsent")));
  return asks;
}

std::string ComValueName(const std::string& payload) {
  if (payload.empty()) return "?";
  const unsigned char command = static_cast<unsigned char>(payload[0]);
  if (command == kSetBaudRate) {
    if (payload.size() < 5) return "?";
    std::uint32_t baud = 0;
    for (int i = 1; i <= 4; ++i) baud = baud << 8 | static_cast<unsigned char>(payload[i]);
    return std::to_string(baud);
  }
  if (payload.size() < 2) return "?";
  const unsigned char v = static_cast<unsigned char>(payload[1]);
  static const char* const kParities[] = {"ASK", "NONE", "ODD", "EVEN", "MARK", "SPACE"};
  static const char* const kStops[] = {"ASK", "1", "2", "1.5"};
  static const char* const kPurges[] = {"?", "RECEIVE", "TRANSMIT", "BOTH"};
  switch (command) {
    case kSetParity:
      if (v <= 5) return kParities[v];
      break;
    case kSetStopSize:
      if (v <= 3) return kStops[v];
      break;
    case kSetControl:
      if (v <= kDsrFlow) return kControlNames[v];
      break;
    case kPurgeData:
      if (v <= 3) return kPurges[v];
      break;
    default:
      break;
  }
  return std::to_string(v);
}

bool ReadComAnswer(const std::string& payload, ComRequest& answer) {
  if (payload.empty() || static_cast<unsigned char>(payload[0]) < kServerOffset) return false;
  std::string request = payload;
  request[0] = static_cast<char>(static_cast<unsigned char>(payload[0]) - kServerOffset);
  answer = ReadComRequest(request);
  return true;
}

bool Answers(const ComRequest& answer, const std::string& payload) {
  if (answer.kind != ComRequest::kLine || payload.empty()) return false;
  const unsigned char command = static_cast<unsigned char>(payload[0]);
  if (answer.command != command) return false;
  if (command != kSetControl) return true;
  return payload.size() >= 2 &&
         ControlGroup(answer.value) == ControlGroup(static_cast<unsigned char>(payload[1]));
}

}  // namespace telnet
}  // namespace ovcat
