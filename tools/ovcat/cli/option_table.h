// Which option goes with which mode of a run and which channel kind: one table, read by the
// check of a one-channel run and by the check of a bridge alike. A new channel kind is its bit
// in the kinds of the rows it goes with, named in their texts (a unit test holds each text to
// its row's kinds); a new option that goes with some modes or kinds only is a row.
#pragma once

#include <string>
#include <vector>

#include "channel.h"

namespace ovcat {

struct CommandLine;

// The modes a run can be in; a set of modes is an OR of them.
enum Mode : unsigned {
  kAlone = 1u << 0,     // one channel
  kServe = 1u << 1,     // one channel, --serve FILE
  kTurns = 1u << 2,     // one channel, --serve --conversation FILE --timing T
  kBridge = 1u << 3,    // two channels, bridged
  kBroker = 1u << 4,    // a channel and a broker's topic (mqtt://)
  kTerminal = 1u << 5,  // one channel, as a terminal (--interactive, or a terminal in front)
};
constexpr unsigned kOneChannel = kAlone | kServe | kTurns | kTerminal;
constexpr unsigned kTwoChannels = kBridge | kBroker;
constexpr unsigned kAnyMode = kOneChannel | kTwoChannels;

// A set of channel kinds.
constexpr unsigned KindBit(ChannelKind kind) { return 1u << static_cast<unsigned>(kind); }
constexpr unsigned kAnyKind = ~0u;

// An option goes with these modes, and in them with a channel of these kinds (in a bridge,
// when either side is of one of them); refusal is what is said when it does not. An option with
// several rows goes with the modes of all of them, in each with the kinds of its row. In a
// bridge, an option none of whose rows names a bridge "goes with one channel, not a bridge".
struct OptionRule {
  const char* option;
  unsigned modes;
  unsigned kinds;
  const char* refusal;
};

// The rows, in the order they are checked.
const std::vector<OptionRule>& OptionRules();

// The first option given that does not go with the run's mode and its channels' kinds (an OR
// of KindBit), checked in the order of the rows. Returns what is said about it, or an empty
// string.
std::string CheckOptionRules(const CommandLine& c, Mode mode, unsigned kinds);

}  // namespace ovcat
