// ovcat: standard input to a device channel and the channel to standard output, with
// recording, replay and a device simulator.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bridge.h"
#include "channel.h"
#include "checks.h"
#include "faults.h"
#include "list_mode.h"
#include "mqtt.h"
#include "options.h"
#include "platform.h"
#include "session.h"
#include "show_mode.h"

namespace {

using namespace ovcat;

// Two channels: bridged both ways.
int Bridge(const CLI::App& app, CommandLine& c, int argc, char** argv) {
  BridgeSettings bridge;
  Settings& settings = c.settings;
  std::string problem;
  for (const std::string* text : {&c.channel_text, &c.second_text}) {
    Channel& channel = text == &c.channel_text ? settings.channel : bridge.b;
    problem = ParseChannel(*text, channel);
    if (!problem.empty()) return Usage(channel.text + ": " + problem);
  }
  const bool mqtt = bridge.b.kind == ChannelKind::kMqtt;
  if (mqtt || settings.channel.kind == ChannelKind::kMqtt) {
    if (!MqttBuiltIn()) return Usage("this ovcat was built without MQTT (mqtt:// and mqtts://)");
    if (!mqtt)
      return Usage(settings.channel.text + ": the broker goes second: ovcat DEVICE " +
                   settings.channel.text);
    if (settings.channel.kind == ChannelKind::kMqtt)
      return Usage("a bridge joins a device to a broker, not two brokers");
  }
  // A recording plays into a bridge from its first side: at its pace with --timing, or as
  // fast as a broker takes it.
  const bool file = settings.channel.kind == ChannelKind::kFile;
  const bool paced = file && !settings.timing_path.empty();
  if (bridge.b.kind == ChannelKind::kFile)
    return Usage(bridge.b.text + ": a bridge joins live channels; a recording goes first: " +
                 "ovcat --timing T " + bridge.b.text + " " + settings.channel.text);
  if (file && !paced && !mqtt)
    return Usage(settings.channel.text +
                 ": a bridge joins live channels; with --timing T a file: plays into one "
                 "at its recorded pace");
  if (paced && (!settings.record_path.empty() || !settings.conversation_path.empty()))
    return Usage(
        "--timing with a file: side is its pace; --record and --conversation keep "
        "live channels");
  if (app.count("--speed") > 0 && !paced)
    return Usage("--speed in a bridge goes with a file: side and its --timing");
  if (app.count("--bind") > 0) {
    // The address of the side that listens; of both when both do.
    bool listens = false;
    for (Channel* channel : {&settings.channel, &bridge.b}) {
      if (!IsListener(channel->kind)) continue;
      listens = true;
      std::string problem = ApplyBind(settings.bind_address, *channel);
      if (!problem.empty()) return Usage(problem);
    }
    if (!listens) return Usage("--bind goes with tcp-listen: or udp-listen:");
  }
  for (const char* option : {"--serve", "--lines", "--rate", "--chunk", "--loop", "--dtr", "--rts",
                             "--break", "--match", "--on-mismatch"})
    if ((app.count(option) > 0 && !(mqtt && std::string(option) == "--lines")) ||
        (c.serve_turns && std::string(option) == "--serve"))
      return Usage(std::string(option) + " goes with one channel, not a bridge");
  if (mqtt) {
    problem = MqttSettings(app, c, bridge);
    if (!problem.empty()) return Usage(problem);
  } else {
    if (const char* option = MqttOptionGiven(app))
      return Usage(std::string(option) + " goes with a second channel mqtt://...");
  }
  if (!settings.conversation_path.empty() && settings.timing_path.empty())
    return Usage("--conversation needs --timing, the conversation's timing file");
  if (!settings.timing_path.empty() && settings.record_path.empty() &&
      settings.conversation_path.empty() && !paced)
    return Usage("--timing in a bridge goes with --record, --conversation or a file: first side");
  if (settings.append && settings.record_path.empty() && settings.conversation_path.empty())
    return Usage("--append goes with --record or --conversation");
  if (!settings.conversation_path.empty() && !settings.record_path.empty() &&
      settings.record_path == settings.conversation_path)
    return Usage("--record and --conversation need files of their own");
  problem = RecordTiming(settings);
  if (!problem.empty()) return Usage(problem);
  if (c.reconnect) {
    auto reconnects = [](ChannelKind kind) {
      return kind == ChannelKind::kSerial || kind == ChannelKind::kTcp;
    };
    if (!reconnects(settings.channel.kind) && !reconnects(bridge.b.kind))
      return Usage("--reconnect goes with com: or tcp:");
  }
  if (!c.fault.empty()) {
    problem = ParseFaults(c.fault, bridge.faults);
    if (!problem.empty()) return Usage("--fault: " + problem);
    if (!c.fault_log.empty()) bridge.faults.log = std::make_shared<FaultLog>(c.fault_log);
    bridge.faults.seed = app.count("--seed") > 0
                             ? settings.play.seed
                             : static_cast<std::uint32_t>(std::random_device{}());
  } else if (app.count("--seed") > 0) {
    return Usage("--seed in a bridge goes with --fault");
  }
  if (c.writers == "first") bridge.writers = Writers::kFirst;
  if (c.writers == "none") bridge.writers = Writers::kNone;
  if (c.slow_client == "drop-client") bridge.slow_client = SlowClient::kDrop;
  bridge.queue = c.queue;
  settings.command = "ovcat";
  for (int i = 1; i < argc; ++i) settings.command += std::string(" ") + argv[i];
  bridge.base = settings;
  return RunBridge(bridge);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ovcat;
  CommandLine c;
  CLI::App app{
      "ovcat: monitor, record, replay and simulate a device over a serial port, TCP, "
      "UDP or a recording.",
      "ovcat"};
  SetUpOptions(app, c);

  std::vector<std::string> args(argv + 1, argv + argc);
  std::string problem = TakeOptionalValues(args, c);
  if (!problem.empty()) return Usage(problem);
  std::reverse(args.begin(), args.end());  // CLI11 takes the arguments last first

  try {
    app.parse(args);
  } catch (const CLI::Success& e) {  // --help, --version
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return Usage(e.what());
  }
  if (!c.fault_log.empty() && c.fault.empty()) return Usage("--fault-log goes with --fault");

  if (c.list) return c.channel_text.empty() ? ListPorts() : Usage("--list takes no channel");
  if (!c.show_path.empty()) return Show(c);
  if (!c.second_text.empty()) return Bridge(app, c, argc, argv);
  std::string command = "ovcat";
  for (int i = 1; i < argc; ++i) command += std::string(" ") + argv[i];
  problem = Validate(app, c, command);
  if (!problem.empty()) return Usage(problem);
  if (StandardInputAbsent()) c.settings.no_input = true;
  return RunSession(c.settings);
}
