// ovcat's command line checked as main checks it, without a process: which option goes with
// which mode and channel kind (one table, for one channel and a bridge alike), and the rules
// between options.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "checks.h"
#include "option_table.h"
#include "options.h"

namespace {

using namespace ovcat;

// A command line parsed and checked as main does, with or without MQTT built in.
struct Checked {
  CommandLine c;
  BridgeSettings bridge;
  std::string problem;

  explicit Checked(const std::vector<std::string>& args, bool mqtt = true) {
    CLI::App app{"", "ovcat"};
    SetUpOptions(app, c);
    c.mqtt_built_in = mqtt;
    problem = ParseCommandLine(app, args, c);
    if (problem.empty()) problem = CheckAnyMode(c);
    if (!problem.empty()) return;
    problem = c.second_text.empty() ? CheckOneChannel(c) : CheckBridge(c, bridge);
  }
};

struct Case {
  std::vector<std::string> args;
  const char* problem;  // empty: the command line is taken
};

const char kTcp[] = "tcp:127.0.0.1:1";
const char kListen[] = "tcp-listen:1";
const char kBroker[] = "mqtt://127.0.0.1/t";

// The same rule says the same in one channel and in a bridge; what goes with one channel only
// is said so in a bridge, unless the bridge's second side is a broker it goes with.
const Case kCases[] = {
    // The channel kinds of an option.
    {{"--dtr", "on", kTcp}, "--dtr goes with com: or rfc2217:"},
    {{"--dtr", "on", "com:1"}, ""},
    {{"--dtr", "off", "--rts", "on", "--break", "5", "rfc2217:127.0.0.1:1"}, ""},
    {{"--break", "5", "udp:127.0.0.1:1"}, "--break goes with com: or rfc2217:"},
    {{"--force", kListen}, "--force goes with com:"},
    {{"--force", "com:1", kListen}, ""},
    {{"--reconnect", "udp:127.0.0.1:1"}, "--reconnect goes with com:, tcp: or rfc2217:"},
    {{"--reconnect", "udp:127.0.0.1:1", kListen}, "--reconnect goes with com:, tcp: or rfc2217:"},
    {{"--reconnect", "2", "com:1"}, ""},
    {{"--reconnect", "rfc2217:127.0.0.1:1", kListen}, ""},
    {{"--reconnect", kTcp, kListen}, ""},     // one side reconnects
    {{"--reconnect", kListen, "com:1"}, ""},  // the second side does
    {{"--bind", "127.0.0.1", kTcp}, "--bind goes with tcp-listen:, udp-listen: or rfc2217-listen:"},
    {{"--bind", "127.0.0.1", kTcp, "tcp:127.0.0.1:2"},
     "--bind goes with tcp-listen:, udp-listen: or rfc2217-listen:"},
    {{"--bind", "127.0.0.1", "udp-listen:5000"}, ""},
    {{"--bind", "127.0.0.1", kTcp, "tcp-listen:5000"}, ""},
    {{"--bind", "127.0.0.1", kTcp, "tcp-listen:127.0.0.2:5000"},
     "--bind 127.0.0.1 and tcp-listen:127.0.0.2:5000 name two addresses"},
    {{"--serve", "x.rec", "file:x.rec"},
     "--serve needs a channel that sends: com:, tcp:, tcp-listen:, udp:, udp-listen:, "
     "rfc2217-listen:, rfc2217: or pty:"},
    {{"--serve", "--conversation", "c.log", "--timing", "c.t", kTcp},
     "--serve --conversation goes with tcp-listen:, udp-listen:, rfc2217-listen:, com: or pty:"},
    {{"--serve", "--conversation", "c.log", "--timing", "c.t", "udp-listen:1"}, ""},
    // The modes of an option.
    {{"--qos", "0", kTcp}, "--qos goes with a second channel mqtt://..."},
    {{"--qos", "0", kTcp, kListen}, "--qos goes with a second channel mqtt://..."},
    {{"--connect-timeout", "1", kTcp, "udp:127.0.0.1:2"},
     "--connect-timeout goes with a second channel mqtt://..."},
    {{"--qos", "0", kTcp, kBroker}, ""},
    {{"--lines", "crlf", kTcp}, ""},
    {{"--lines", "crlf", kTcp, kListen}, "--lines goes with one channel, not a bridge"},
    {{"--lines", "crlf", kTcp, kBroker}, ""},
    {{"--dtr", "on", "com:1", kListen}, "--dtr goes with one channel, not a bridge"},
    {{"--loop", "file:x.rec"}, "--loop needs --serve"},
    {{"--loop", kTcp, kListen}, "--loop goes with one channel, not a bridge"},
    {{"--loop", "--serve", "x.rec", kListen}, ""},
    {{"--rate", "10", kTcp, kBroker}, "--rate goes with one channel, not a bridge"},
    {{"--match", "line", "--serve", "x.rec", kListen}, "--match goes with --serve --conversation"},
    {{"--match", "any", kTcp, kListen}, "--match goes with one channel, not a bridge"},
    {{"--match", "line", kListen, "--serve", "--conversation", "c.log", "--timing", "c.t"}, ""},
    {{"--serve", "x.rec", kTcp, kListen}, "--serve goes with one channel, not a bridge"},
    {{kTcp, kListen, "--serve"}, "--serve goes with one channel, not a bridge"},
    {{"--fault", "drop=0.5", kTcp}, "--fault goes with --serve or a bridge of two channels"},
    {{"--fault", "drop=0.5", "--serve", "x.rec", kListen}, ""},
    {{"--fault", "drop=0.5", kTcp, kListen}, ""},
    {{"--fault", "drop=0.5", kTcp, kBroker}, ""},
    {{"--fault", "drop=2", kTcp, kListen}, "--fault: 'drop=2': the share is a number from 0 to 1"},
    // The rules between options, in one channel and a bridge.
    {{"--fault-log", "f.log", kTcp}, "--fault-log goes with --fault"},
    {{"--fault-log", "f.log", kTcp, kListen}, "--fault-log goes with --fault"},
    {{"--seed", "3", kTcp},
     "--seed goes with --fault (with --serve or in a bridge of two channels) or with --serve "
     "--chunk random"},
    {{"--seed", "3", "--serve", "x.rec", kListen}, "--seed needs --chunk random or --fault"},
    {{"--seed", "3", "--chunk", "random", "--serve", "x.rec", kListen}, ""},
    {{"--seed", "3", kTcp, kListen}, "--seed in a bridge goes with --fault"},
    {{"--seed", "3", "--fault", "drop=0.5", kTcp, kListen}, ""},
    {{"--timing", "t", kTcp},
     "--timing needs --record (to write it), --serve (to play it) or a file: channel (to replay "
     "it at its recorded pace)"},
    {{"--timing", "t", kTcp, kListen},
     "--timing in a bridge goes with --record, --conversation or a file: first side"},
    {{"--timing", "t", "file:x.rec"}, ""},
    {{"--timing", "t", "file:x.rec", kListen}, ""},
    {{"--timing", "t", "--record", "r.rec", "--serve", "x.rec", kListen},
     "--timing goes with either --record or --serve, not both"},
    {{"--speed", "2", "file:x.rec"}, "--speed needs --serve"},
    {{"--speed", "2", "--serve", "x.rec", kListen}, "--speed needs --timing"},
    {{"--speed", "2", "--timing", "t", "file:x.rec"}, ""},
    {{"--speed", "2", kTcp, kListen},
     "--speed in a bridge goes with a file: side and its --timing"},
    {{"--speed", "2", "--timing", "t", "file:x.rec", kListen}, ""},
    {{"--append", kTcp}, "--append goes with --record or --conversation"},
    {{"--append", kTcp, kListen}, "--append goes with --record or --conversation"},
    {{"--conversation", "c.log", kTcp},
     "--conversation needs --timing, the conversation's timing file"},
    {{"--conversation", "c.log", kTcp, kListen},
     "--conversation needs --timing, the conversation's timing file"},
    {{"--record", "a", "--conversation", "a", "--timing", "t", kTcp, kListen},
     "--record and --conversation need files of their own"},
    // With one channel too: both would write the one file.
    {{"--record", "a", "--conversation", "a", "--timing", "t", kTcp},
     "--record and --conversation need files of their own"},
    {{"--record", "a", "--conversation", "b", "--timing", "t", kTcp}, ""},
    {{"--serve", "--timing", "c.t", kListen},
     "--serve without a recording plays --conversation FILE --timing T"},
    {{"--serve", "--conversation", "c.log", "--timing", "c.t", "--record", "r.rec", kListen},
     "--serve --conversation records nothing; --record goes without it"},
    {{"--serve", "x.rec", "--timing", "t", "--chunk", "5", kListen},
     "--chunk and --rate re-split a recording; --timing keeps its own chunks"},
    {{"--serve", "x.rec", "--chunk", "0", kListen},
     "--chunk takes a size from 1 to 65507 or 'random'"},
    // Brokers, and where the channels go.
    // One text for a broker first, alone or with a device after it.
    {{kBroker},
     "mqtt://127.0.0.1/t: a broker goes second, after the device: ovcat DEVICE mqtt://127.0.0.1/t"},
    {{kBroker, kTcp},
     "mqtt://127.0.0.1/t: a broker goes second, after the device: ovcat DEVICE mqtt://127.0.0.1/t"},
    {{kBroker, "mqtt://127.0.0.1/u"}, "a bridge joins a device to a broker, not two brokers"},
    {{"--cafile", "ca.pem", kTcp, kBroker}, "--cafile goes with mqtts:// (TLS)"},
    {{"--frame-gap", "5", "--lines", "lf", kTcp, kBroker},
     "--frame-gap and --lines both say where a message ends: give one"},
    {{"file:x.rec", kBroker}, ""},
    {{"file:x.rec", kListen},
     "file:x.rec: a bridge joins live channels; with --timing T a file: plays into one at its "
     "recorded pace"},
    {{"--timing", "t", kTcp, "file:x.rec"},
     "file:x.rec: a bridge joins live channels; a recording goes first: ovcat --timing T "
     "file:x.rec tcp:127.0.0.1:1"},
    {{"--timing", "t", "--record", "r.rec", "file:x.rec", kListen},
     "--timing with a file: side is its pace; --record and --conversation keep live channels"},
    {{}, "no channel given"},
};

TEST(OptionChecks, EachCommandLineIsTakenOrRefusedWithItsMessage) {
  for (const Case& test : kCases) {
    std::string line;
    for (const std::string& arg : test.args) line += " " + arg;
    SCOPED_TRACE("ovcat" + line);
    EXPECT_EQ(Checked(test.args).problem, test.problem);
  }
}

TEST(OptionChecks, WithoutMqttEveryBrokerIsSaidToBeMissing) {
  const char kMissing[] = "this ovcat was built without MQTT (mqtt:// and mqtts://)";
  EXPECT_EQ(Checked({kBroker}, false).problem, kMissing);
  EXPECT_EQ(Checked({kTcp, kBroker}, false).problem, kMissing);
  EXPECT_EQ(Checked({kBroker, kTcp}, false).problem, kMissing);
  EXPECT_EQ(Checked({kTcp, kListen}, false).problem, "");
}

// Every row names an option ovcat has, and its refusal names that option first: a row with a
// misspelt option would never refuse anything.
TEST(OptionChecks, EveryRowNamesAnOptionAndSaysItsName) {
  CommandLine c;
  CLI::App app{"", "ovcat"};
  SetUpOptions(app, c);
  for (const OptionRule& rule : OptionRules()) {
    SCOPED_TRACE(rule.option);
    const CLI::Option* option = app.get_option_no_throw(rule.option);
    ASSERT_NE(option, nullptr);
    EXPECT_EQ(std::string(rule.refusal).rfind(std::string(rule.option) + " ", 0), 0u);
    EXPECT_NE(rule.modes, 0u);
    EXPECT_NE(rule.kinds, 0u);
  }
}

// A row's refusal names the channel kinds the row goes with, and no other: a kind added to a
// row must be said in its text too.
TEST(OptionChecks, EveryRowSaysTheKindsItGoesWith) {
  const std::pair<ChannelKind, const char*> kNames[] = {
      {ChannelKind::kFile, "file:"},
      {ChannelKind::kSerial, "com:"},
      {ChannelKind::kTcp, "tcp:"},
      {ChannelKind::kTcpListen, "tcp-listen:"},
      {ChannelKind::kUdp, "udp:"},
      {ChannelKind::kUdpListen, "udp-listen:"},
      {ChannelKind::kMqtt, "mqtt://"},
      {ChannelKind::kPty, "pty:"},
      {ChannelKind::kRfc2217Listen, "rfc2217-listen:"},
      {ChannelKind::kRfc2217, "rfc2217:"},
  };
  for (const OptionRule& rule : OptionRules()) {
    if (rule.kinds == kAnyKind) continue;
    SCOPED_TRACE(rule.refusal);
    for (const auto& kind : kNames) {
      const std::string refusal = std::string(rule.refusal) + " ";
      const bool named = refusal.find(std::string(" ") + kind.second + " ") != std::string::npos ||
                         refusal.find(std::string(" ") + kind.second + ", ") != std::string::npos;
      EXPECT_EQ(named, (rule.kinds & KindBit(kind.first)) != 0) << kind.second;
    }
  }
}

// What a command line that is taken fills in: the side of a bridge that listens gets --bind, a
// broker its line mode, a serial port its lines, a conversation in turns its matching.
TEST(OptionChecks, ATakenCommandLineCompletesItsSettings) {
  Checked bind({"--bind", "127.0.0.2", kTcp, "tcp-listen:5000"});
  ASSERT_EQ(bind.problem, "");
  EXPECT_EQ(bind.bridge.b.host, "127.0.0.2");
  EXPECT_EQ(bind.bridge.base.channel.host, "127.0.0.1");  // the client's device, as it was
  EXPECT_EQ(bind.bridge.base.command, "ovcat --bind 127.0.0.2 tcp:127.0.0.1:1 tcp-listen:5000");

  Checked broker({"--lines", "crlf", "--qos", "2", "file:x.rec", kBroker});
  ASSERT_EQ(broker.problem, "");
  EXPECT_EQ(broker.bridge.mqtt.lines, LineMode::kCrLf);
  EXPECT_EQ(broker.bridge.mqtt.qos, 2);
  EXPECT_TRUE(broker.bridge.mqtt.hold_source);
  EXPECT_EQ(broker.bridge.mqtt.broker.topic, "t");

  Checked serial({"--dtr", "on", "--rts", "off", "--reconnect", "2", "--lines", "lf", "com:1"});
  ASSERT_EQ(serial.problem, "");
  EXPECT_EQ(serial.c.settings.dtr, 1);
  EXPECT_EQ(serial.c.settings.rts, 0);
  EXPECT_EQ(serial.c.settings.reconnect, 2.0);
  EXPECT_EQ(serial.c.settings.output.lines, LineMode::kLf);

  Checked turns({"--serve", "--conversation", "c.log", "--timing", "c.t", "--match", "line",
                 "--on-mismatch", "skip", kListen});
  ASSERT_EQ(turns.problem, "");
  EXPECT_TRUE(turns.c.settings.turns);
  EXPECT_EQ(turns.c.settings.serve_path, "c.log");
  EXPECT_EQ(turns.c.settings.conversation_path, "");
  EXPECT_EQ(turns.c.settings.turn_options.match, MatchMode::kLine);
  EXPECT_EQ(turns.c.settings.turn_options.on_mismatch, MismatchAction::kSkip);

  Checked faults({"--fault", "drop=0.5", "--seed", "7", kTcp, kListen});
  ASSERT_EQ(faults.problem, "");
  EXPECT_EQ(faults.bridge.base.faults.drop, 0.5);
  EXPECT_EQ(faults.bridge.base.faults.seed, 7u);
}

}  // namespace
