// The table of which option goes with which mode and channel kind (option_table.h).
#include "option_table.h"

#include "options.h"

namespace ovcat {

namespace {

constexpr unsigned kSerial = KindBit(ChannelKind::kSerial);
constexpr unsigned kTcp = KindBit(ChannelKind::kTcp);
constexpr unsigned kPty = KindBit(ChannelKind::kPty);
constexpr unsigned kRemoteSerial = KindBit(ChannelKind::kRfc2217);
constexpr unsigned kListeners = KindBit(ChannelKind::kTcpListen) |
                                KindBit(ChannelKind::kUdpListen) |
                                KindBit(ChannelKind::kRfc2217Listen);
// What --serve FILE can play into: a live channel.
constexpr unsigned kSends =
    kSerial | kTcp | kListeners | KindBit(ChannelKind::kUdp) | kPty | kRemoteSerial;

// Each row: the option, the modes it goes with, the channel kinds it goes with in them, and what
// is said when it does not.
const std::vector<OptionRule> kRules = {
    {"--qos", kBroker, kAnyKind, "--qos goes with a second channel mqtt://..."},
    {"--frame-gap", kBroker, kAnyKind, "--frame-gap goes with a second channel mqtt://..."},
    {"--spool", kBroker, kAnyKind, "--spool goes with a second channel mqtt://..."},
    {"--cafile", kBroker, kAnyKind, "--cafile goes with a second channel mqtt://..."},
    {"--password-file", kBroker, kAnyKind, "--password-file goes with a second channel mqtt://..."},
    {"--connect-timeout", kBroker, kAnyKind,
     "--connect-timeout goes with a second channel mqtt://..."},
    {"--serve", kTurns, kListeners | kSerial | kPty,
     "--serve --conversation goes with tcp-listen:, udp-listen:, rfc2217-listen:, com: or pty:"},
    {"--match", kTurns, kAnyKind, "--match goes with --serve --conversation"},
    {"--on-mismatch", kTurns, kAnyKind, "--on-mismatch goes with --serve --conversation"},
    {"--rate", kServe | kTurns, kAnyKind, "--rate needs --serve"},
    {"--chunk", kServe | kTurns, kAnyKind, "--chunk needs --serve"},
    {"--loop", kServe | kTurns, kAnyKind, "--loop needs --serve"},
    {"--serve-log", kServe | kTurns, kAnyKind, "--serve-log needs --serve"},
    {"--lines", kOneChannel | kBroker, kAnyKind, "--lines goes with one channel, not a bridge"},
    {"--fault", kServe | kTurns | kTwoChannels, kAnyKind,
     "--fault goes with --serve or a bridge of two channels"},
    {"--reconnect", kAnyMode, kSerial | kTcp | kRemoteSerial,
     "--reconnect goes with com:, tcp: or rfc2217:"},
    {"--dtr", kOneChannel, kSerial | kRemoteSerial, "--dtr goes with com: or rfc2217:"},
    {"--rts", kOneChannel, kSerial | kRemoteSerial, "--rts goes with com: or rfc2217:"},
    {"--break", kOneChannel, kSerial | kRemoteSerial, "--break goes with com: or rfc2217:"},
    {"--force", kOneChannel, kSerial, "--force goes with com:"},
    // A bridge takes --force whatever its sides are; it reaches a com: side when there is one.
    {"--force", kTwoChannels, kAnyKind, "--force goes with com:"},
    {"--bind", kAnyMode, kListeners,
     "--bind goes with tcp-listen:, udp-listen: or rfc2217-listen:"},
    {"--monitor-send", kAlone, kAnyKind, "--monitor-send goes with one channel, without --serve"},
    {"--interactive", kTerminal, kAnyKind, "--interactive goes with one channel, without --serve"},
    {"--escape", kTerminal, kAnyKind, "--escape goes with a terminal (--interactive)"},
    {"--map", kTerminal, kAnyKind, "--map goes with a terminal (--interactive)"},
    {"--local-echo", kTerminal, kAnyKind, "--local-echo goes with a terminal (--interactive)"},
    {"--serve", kServe, kSends,
     "--serve needs a channel that sends: com:, tcp:, tcp-listen:, udp:, udp-listen:, "
     "rfc2217-listen:, rfc2217: or pty:"},
};

// The modes of every row of an option.
unsigned ModesOf(const std::string& option) {
  unsigned modes = 0;
  for (const OptionRule& rule : kRules)
    if (option == rule.option) modes |= rule.modes;
  return modes;
}

}  // namespace

const std::vector<OptionRule>& OptionRules() { return kRules; }

std::string CheckOptionRules(const CommandLine& c, Mode mode, unsigned kinds) {
  for (const OptionRule& rule : kRules) {
    if (!c.Given(rule.option)) continue;
    if ((rule.modes & mode) != 0) {
      if ((rule.kinds & kinds) == 0) return rule.refusal;
      continue;
    }
    const unsigned modes = ModesOf(rule.option);
    if ((modes & mode) != 0) continue;  // another row of the option has this mode
    if ((mode & kTwoChannels) != 0 && (modes & kTwoChannels) == 0)
      return std::string(rule.option) + " goes with one channel, not a bridge";
    return rule.refusal;
  }
  return "";
}

}  // namespace ovcat
