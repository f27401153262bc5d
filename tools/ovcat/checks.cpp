// The checks of a command line (checks.h).
#include "checks.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "errors.h"
#include "faults.h"
#include "mqtt.h"
#include "platform.h"
#include "recording.h"

namespace ovcat {

// The line mode --lines names (none when not given).
LineMode LineModeNamed(const std::string& name) {
  if (name == "crlf") return LineMode::kCrLf;
  if (name == "lf") return LineMode::kLf;
  if (name == "cr") return LineMode::kCr;
  if (name == "nul") return LineMode::kNul;
  return LineMode::kNone;
}

// The first option of a broker's that was given, or null.
const char* MqttOptionGiven(const CLI::App& app) {
  for (const char* option :
       {"--qos", "--frame-gap", "--spool", "--cafile", "--password-file", "--connect-timeout"})
    if (app.count(option) > 0) return option;
  return nullptr;
}

std::string RecordTiming(Settings& settings) {
  if (settings.record_path.empty() || settings.conversation_path.empty()) return "";
  const std::string& record = settings.record_path;
  const std::size_t cut = record.find_last_of("./\\");
  const bool extension = cut != std::string::npos && record[cut] == '.' && cut > 0 &&
                         record[cut - 1] != '/' && record[cut - 1] != '\\';
  std::string timing = (extension ? record.substr(0, cut) : record) + ".timing";
  if (timing == settings.timing_path || timing == settings.conversation_path || timing == record)
    return "--record " + record + ": its timing would go to " + timing +
           ", a file of the conversation's; name the recording otherwise";
  settings.record_timing_path = timing;
  if (!settings.output.quiet)
    std::fprintf(stderr,
                 "ovcat: --record %s: its timing goes to %s (--timing %s is the "
                 "conversation's)\n",
                 record.c_str(), timing.c_str(), settings.timing_path.c_str());
  return "";
}

std::string Validate(const CLI::App& app, CommandLine& c, const std::string& command) {
  Settings& settings = c.settings;
  std::string& channel_text = c.channel_text;
  std::string& lines = c.lines;
  std::string& chunk = c.chunk;
  std::string& match = c.match;
  std::string& on_mismatch = c.on_mismatch;
  std::string& dtr = c.dtr;
  std::string& rts = c.rts;
  bool& reconnect = c.reconnect;
  bool& serve_turns = c.serve_turns;
  if (channel_text.empty()) return "no channel given";
  std::string problem = ParseChannel(channel_text, settings.channel);
  if (!problem.empty()) return std::string(settings.channel.text + ": " + problem);
  if (settings.channel.kind == ChannelKind::kMqtt)
    return MqttBuiltIn() ? settings.channel.text +
                               ": a broker goes second, after the device: ovcat DEVICE "
                               "mqtt://HOST/TOPIC"
                         : "this ovcat was built without MQTT (mqtt:// and mqtts://)";
  if (const char* option = MqttOptionGiven(app))
    return std::string(option) + " goes with a second channel mqtt://...";

  if (serve_turns) {
    if (!settings.serve_path.empty()) return "--serve is given twice";
    if (settings.conversation_path.empty() || settings.timing_path.empty())
      return "--serve without a recording plays --conversation FILE --timing T";
    const ChannelKind kind = settings.channel.kind;
    if (kind != ChannelKind::kTcpListen && kind != ChannelKind::kUdpListen &&
        kind != ChannelKind::kSerial)
      return "--serve --conversation goes with tcp-listen:, udp-listen: or com:";
    if (!settings.record_path.empty())
      return "--serve --conversation records nothing; --record goes without it";
    if (settings.append) return "--serve --conversation records nothing; --append goes without it";
    settings.turns = true;
    settings.serve_path = settings.conversation_path;
    settings.conversation_path.clear();
  }
  for (const char* option : {"--match", "--on-mismatch"})
    if (app.count(option) > 0 && !serve_turns)
      return std::string(std::string(option) + " goes with --serve --conversation");
  if (match == "line") settings.turn_options.match = MatchMode::kLine;
  if (match == "any") settings.turn_options.match = MatchMode::kAny;
  if (on_mismatch == "skip") settings.turn_options.on_mismatch = MismatchAction::kSkip;
  if (on_mismatch == "stop") settings.turn_options.on_mismatch = MismatchAction::kStop;
  settings.output.lines = LineModeNamed(lines);

  const bool serve = !settings.serve_path.empty();
  const bool timing = !settings.timing_path.empty();
  const bool file = settings.channel.kind == ChannelKind::kFile;
  // file: with --timing and no --record replays at the recorded pace.
  const bool paced_file = file && timing && settings.record_path.empty();
  const bool conversing = !settings.conversation_path.empty();
  if (conversing) {
    if (!timing) return "--conversation needs --timing, the conversation's timing file";
    if (file)
      return std::string(
          "--conversation records a live channel; show a recorded one with --show FILE "
          "--timing T");
    if (serve)
      return "--serve " + settings.serve_path +
             " plays a recording and --conversation records one; to play the conversation "
             "in turns, give --serve no FILE: --serve --conversation FILE --timing T";
    settings.command = command;
    std::string wrong = RecordTiming(settings);
    if (!wrong.empty()) return wrong;
  }
  if (settings.append && settings.record_path.empty() && !conversing)
    return "--append goes with --record or --conversation";
  if (timing && !serve && settings.record_path.empty() && !file && !conversing)
    return std::string(
        "--timing needs --record (to write it), --serve (to play it) or a file: channel (to "
        "replay it at its recorded pace)");
  if (timing && serve && !settings.record_path.empty())
    return "--timing goes with either --record or --serve, not both";
  if (!serve) {
    for (const char* option : {"--rate", "--chunk", "--speed", "--loop"})
      if (app.count(option) > 0 && !(paced_file && std::string(option) == "--speed"))
        return std::string(std::string(option) + " needs --serve");
    if (app.count("--seed") > 0 && c.fault.empty())
      return "--seed goes with --fault (with --serve or in a bridge of two channels) or with "
             "--serve --chunk random";
  }
  if (app.count("--speed") > 0 && !timing) return "--speed needs --timing";
  if (timing && serve && (app.count("--chunk") > 0 || app.count("--rate") > 0))
    return "--chunk and --rate re-split a recording; --timing keeps its own chunks";
  if (!c.fault.empty()) {
    if (!serve) return "--fault goes with --serve or a bridge of two channels";
    std::string wrong = ParseFaults(c.fault, settings.faults);
    if (!wrong.empty()) return "--fault: " + wrong;
    if (!c.fault_log.empty()) settings.faults.log = std::make_shared<FaultLog>(c.fault_log);
    if (app.count("--seed") == 0) settings.play.seed = std::random_device{}();
    settings.faults.seed = settings.play.seed;
  } else if (app.count("--seed") > 0 && chunk != "random") {
    return "--seed needs --chunk random or --fault";
  }
  if (!chunk.empty()) {
    if (chunk == "random") {
      settings.play.random_chunks = true;
      if (app.count("--seed") == 0 && c.fault.empty()) settings.play.seed = std::random_device{}();
    } else {
      char* end = nullptr;
      unsigned long size = std::strtoul(chunk.c_str(), &end, 10);
      if (chunk.empty() || *end != '\0' || size < 1 || size > 65507)
        return "--chunk takes a size from 1 to 65507 or 'random'";
      settings.play.chunk = size;
    }
  }
  if (reconnect && settings.channel.kind != ChannelKind::kSerial &&
      settings.channel.kind != ChannelKind::kTcp)
    return "--reconnect goes with com: or tcp:";
  for (const char* option : {"--dtr", "--rts", "--break", "--force"})
    if (app.count(option) > 0 && settings.channel.kind != ChannelKind::kSerial)
      return std::string(std::string(option) + " goes with com:");
  if (!dtr.empty()) settings.dtr = dtr == "on" ? 1 : 0;
  if (!rts.empty()) settings.rts = rts == "on" ? 1 : 0;
  if (app.count("--bind") > 0) {
    std::string problem = ApplyBind(settings.bind_address, settings.channel);
    if (!problem.empty()) return problem;
  }
  if (serve && settings.channel.kind == ChannelKind::kFile)
    return std::string(
        "--serve needs a channel that sends: com:, tcp:, tcp-listen:, udp: or "
        "udp-listen:");
  return "";
}

std::string MqttSettings(const CLI::App& app, CommandLine& c, BridgeSettings& bridge) {
  MqttOptions o;
  o.broker = bridge.b;
  o.lines = LineModeNamed(c.lines);
  if (app.count("--frame-gap") > 0 && o.lines != LineMode::kNone)
    return "--frame-gap and --lines both say where a message ends: give one";
  o.frame_gap = c.frame_gap_ms / 1000.0;
  o.qos = c.qos;
  o.spool = static_cast<std::size_t>(std::max(1.0, c.spool_mib * 1048576.0));
  o.hold_source = c.settings.channel.kind == ChannelKind::kFile;
  if (app.count("--cafile") > 0 && !o.broker.tls) return "--cafile goes with mqtts:// (TLS)";
  o.cafile = c.cafile;
  for (const auto& named : {std::make_pair("--cafile", &c.cafile),
                            std::make_pair("--password-file", &c.password_file)}) {
    std::string refusal = DirectoryRefusal(named.first, *named.second);
    if (!refusal.empty()) return refusal;
  }
  o.connect_timeout = c.connect_timeout;
  if (!c.password_file.empty()) {
    std::FILE* f = std::fopen(c.password_file.c_str(), "rb");
    if (f == nullptr)
      return "--password-file " + c.password_file + ": cannot be read: " + ErrnoText(errno);
    char buffer[1024];
    std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
    const int error = errno;
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed)
      return "--password-file " + c.password_file + ": cannot be read: " + ErrnoText(error);
    o.password.assign(buffer, n);
    o.password = o.password.substr(0, o.password.find_first_of("\r\n"));
    if (o.password.empty())
      return "--password-file " + c.password_file + ": the first line is empty";
  } else if (const char* env = std::getenv("OVCAT_MQTT_PASSWORD")) {
    if (!o.broker.user.empty()) o.password = env;  // only for a user named in the channel
  }
  if (!o.password.empty() && o.broker.user.empty())
    return o.broker.text + ": a password needs a user: mqtt://USER@HOST/TOPIC";
  bridge.gateway = MqttGateway(o);
  return "";
}

}  // namespace ovcat
