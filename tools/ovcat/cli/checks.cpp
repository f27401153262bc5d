// The checks of a command line (checks.h).
#include "checks.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <random>
#include <regex>
#include <string>

#include "channel.h"
#include "faults.h"
#include "keys.h"
#include "mqtt.h"
#include "option_table.h"
#include "platform.h"
#include "recording.h"

namespace ovcat {

namespace {

// The line mode --lines names (none when not given).
LineMode LineModeNamed(const std::string& name) {
  if (name == "crlf") return LineMode::kCrLf;
  if (name == "lf") return LineMode::kLf;
  if (name == "cr") return LineMode::kCr;
  if (name == "nul") return LineMode::kNul;
  return LineMode::kNone;
}

// A broker is the second of two channels, after a device; second is null for one channel.
std::string BrokerPlace(const CommandLine& c, const Channel& first, const Channel* second) {
  const bool first_broker = first.kind == ChannelKind::kMqtt;
  const bool second_broker = second != nullptr && second->kind == ChannelKind::kMqtt;
  if (!first_broker && !second_broker) return "";
  if (!c.mqtt_built_in) return "this ovcat was built without MQTT (mqtt:// and mqtts://)";
  if (!second_broker)
    return first.text + ": a broker goes second, after the device: ovcat DEVICE " + first.text;
  if (first_broker) return "a bridge joins a device to a broker, not two brokers";
  return "";
}

// --record beside --conversation: --timing is the conversation's, and the recording's own
// timing goes to the recording's name with .timing for its extension (dev.rec: dev.timing), as
// the example recordings are named. Returns what is wrong, or an empty string.
std::string RecordTiming(Settings& settings) {
  if (settings.record_path.empty() || settings.conversation_path.empty()) return "";
  const std::string& record = settings.record_path;
  const std::string timing = TimingBeside(record);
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

// What --record, --conversation, --timing and --append ask for: what writes or plays each file.
std::string RecordingUse(Settings& s, Mode mode) {
  const bool timing = !s.timing_path.empty();
  const bool recording = !s.record_path.empty();
  const bool conversing = !s.conversation_path.empty();
  const bool serving = !s.serve_path.empty();
  const bool file = s.channel.kind == ChannelKind::kFile;
  if (conversing && !timing) return "--conversation needs --timing, the conversation's timing file";
  if (conversing && file)
    return "--conversation records a live channel; show a recorded one with --show FILE "
           "--timing T";
  if (conversing && serving)
    return "--serve " + s.serve_path +
           " plays a recording and --conversation records one; to play the conversation in "
           "turns, give --serve no FILE: --serve --conversation FILE --timing T";
  if (s.append && !recording && !conversing) return "--append goes with --record or --conversation";
  // A file: channel (or a bridge's first side) with a --timing plays at its pace.
  if (timing && !recording && !conversing && !serving && !file)
    return (mode & kTwoChannels) != 0
               ? "--timing in a bridge goes with --record, --conversation or a file: first side"
               : "--timing needs --record (to write it), --serve (to play it) or a file: "
                 "channel (to replay it at its recorded pace)";
  if (timing && serving && recording)
    return "--timing goes with either --record or --serve, not both";
  if (recording && s.record_path == s.conversation_path)
    return "--record and --conversation need files of their own";
  return RecordTiming(s);
}

// --speed hurries a timing that plays: a served recording's, or a file: channel's.
std::string SpeedUse(const CommandLine& c, Mode mode) {
  if (!c.Given("--speed")) return "";
  const Settings& s = c.settings;
  const bool timing = !s.timing_path.empty();
  const bool file = s.channel.kind == ChannelKind::kFile;
  if ((mode & kTwoChannels) != 0)
    return file && timing ? "" : "--speed in a bridge goes with a file: side and its --timing";
  if (s.serve_path.empty() && !(file && timing && s.record_path.empty()))
    return "--speed needs --serve";
  return timing ? "" : "--speed needs --timing";
}

// --seed repeats what is random: the faults, or the sizes of --chunk random.
std::string SeedUse(const CommandLine& c, Mode mode) {
  if (!c.Given("--seed") || !c.fault.empty()) return "";
  if ((mode & kTwoChannels) != 0) return "--seed in a bridge goes with --fault";
  if (mode == kAlone || mode == kTerminal)
    return "--seed goes with --fault (with --serve or in a bridge of two channels) or with "
           "--serve --chunk random";
  return c.chunk == "random" ? "" : "--seed needs --chunk random or --fault";
}

// --fault into plan, with its log and its seed (--seed's, or one made up for the run).
std::string TakeFaults(CommandLine& c, FaultPlan& plan) {
  if (c.fault.empty()) return "";
  std::string wrong = ParseFaults(c.fault, plan);
  if (!wrong.empty()) return "--fault: " + wrong;
  if (!c.fault_log.empty()) plan.log = std::make_shared<FaultLog>(c.fault_log);
  if (!c.Given("--seed")) c.settings.play.seed = std::random_device{}();
  plan.seed = c.settings.play.seed;
  return "";
}

// --bind names the address of the channels that listen (of both when both do).
std::string Bind(CommandLine& c, std::initializer_list<Channel*> channels) {
  if (!c.Given("--bind")) return "";
  for (Channel* channel : channels) {
    if (!IsListener(channel->kind)) continue;
    std::string problem = ApplyBind(c.settings.bind_address, *channel);
    if (!problem.empty()) return problem;
  }
  return "";
}

// --serve with no FILE plays --conversation FILE --timing T in turns.
std::string TurnsForm(const CommandLine& c) {
  const Settings& s = c.settings;
  if (!s.serve_path.empty()) return "--serve is given twice";
  if (s.conversation_path.empty() || s.timing_path.empty())
    return "--serve without a recording plays --conversation FILE --timing T";
  return "";
}

// A conversation played in turns records nothing; the settings serve it, matched as --match
// and --on-mismatch say.
std::string TakeTurns(CommandLine& c) {
  Settings& s = c.settings;
  if (!s.record_path.empty())
    return "--serve --conversation records nothing; --record goes without it";
  if (s.append) return "--serve --conversation records nothing; --append goes without it";
  s.turns = true;
  s.serve_path = s.conversation_path;
  s.conversation_path.clear();
  if (c.match == "line") s.turn_options.match = MatchMode::kLine;
  if (c.match == "any") s.turn_options.match = MatchMode::kAny;
  if (c.on_mismatch == "skip") s.turn_options.on_mismatch = MismatchAction::kSkip;
  if (c.on_mismatch == "stop") s.turn_options.on_mismatch = MismatchAction::kStop;
  return "";
}

// --serve-log: the served run's conversation, its timing named after it; neither may be a file
// the run plays or another of its own.
std::string ServeLog(Settings& s) {
  if (s.serve_log_path.empty()) return "";
  const std::string& log = s.serve_log_path;
  const std::string timing = TimingBeside(log);
  for (const std::string* played : {&s.serve_path, &s.timing_path, &s.record_path})
    if (!played->empty() && (*played == log || *played == timing))
      return "--serve-log " + log + ": its files (" + log + ", " + timing +
             ") must not be one the run reads or records";
  if (timing == log)
    return "--serve-log " + log + ": its timing would be the file itself; name it otherwise";
  s.serve_log_timing_path = timing;
  if (!s.output.quiet)
    std::fprintf(stderr, "ovcat: --serve-log %s: its timing goes to %s\n", log.c_str(),
                 timing.c_str());
  return "";
}

// How a recording is served: --chunk and --rate re-split it unless its --timing keeps its own.
std::string ServeUse(CommandLine& c) {
  Settings& s = c.settings;
  if (!s.timing_path.empty() && !s.serve_path.empty() && (c.Given("--chunk") || c.Given("--rate")))
    return "--chunk and --rate re-split a recording; --timing keeps its own chunks";
  if (c.chunk == "random") {
    s.play.random_chunks = true;
    if (!c.Given("--seed") && c.fault.empty()) s.play.seed = std::random_device{}();
  } else if (!c.chunk.empty()) {
    char* end = nullptr;
    unsigned long size = std::strtoul(c.chunk.c_str(), &end, 10);
    if (*end != '\0' || size < 1 || size > 65507)
      return "--chunk takes a size from 1 to 65507 or 'random'";
    s.play.chunk = size;
  }
  return "";
}

// The rules of the files and the play, in one channel and a bridge alike.
std::string CheckRest(CommandLine& c, Mode mode, FaultPlan& faults) {
  std::string problem = RecordingUse(c.settings, mode);
  if (problem.empty()) problem = SpeedUse(c, mode);
  if (problem.empty()) problem = SeedUse(c, mode);
  if (problem.empty()) problem = TakeFaults(c, faults);
  return problem;
}

// A bridge's sides: live channels, or a recording played into one from the first side (at its
// pace with --timing, or as fast as a broker takes it).
std::string BridgeSides(const Settings& s, const Channel& b) {
  const bool file = s.channel.kind == ChannelKind::kFile;
  const bool paced = file && !s.timing_path.empty();
  if (b.kind == ChannelKind::kFile)
    return b.text + ": a bridge joins live channels; a recording goes first: ovcat --timing T " +
           b.text + " " + s.channel.text;
  if (file && !paced && b.kind != ChannelKind::kMqtt)
    return s.channel.text +
           ": a bridge joins live channels; with --timing T a file: plays into one at its "
           "recorded pace";
  if (paced && (!s.record_path.empty() || !s.conversation_path.empty()))
    return "--timing with a file: side is its pace; --record and --conversation keep live "
           "channels";
  return "";
}

// The password of a broker's user, from --password-file or the environment.
std::string BrokerPassword(const CommandLine& c, MqttOptions& o) {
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
  return "";
}

// A broker as the bridge's second side: its options.
std::string BrokerSettings(const CommandLine& c, const Channel& broker, MqttOptions& o) {
  o.broker = broker;
  o.lines = LineModeNamed(c.lines);
  if (c.Given("--frame-gap") && o.lines != LineMode::kNone)
    return "--frame-gap and --lines both say where a message ends: give one";
  o.frame_gap = c.frame_gap_ms / 1000.0;
  o.qos = c.qos;
  o.spool = static_cast<std::size_t>(std::max(1.0, c.spool_mib * 1048576.0));
  o.hold_source = c.settings.channel.kind == ChannelKind::kFile;
  if (c.Given("--cafile") && !o.broker.tls) return "--cafile goes with mqtts:// (TLS)";
  o.cafile = c.cafile;
  for (const auto& named : {std::make_pair("--cafile", &c.cafile),
                            std::make_pair("--password-file", &c.password_file)}) {
    std::string refusal = DirectoryRefusal(named.first, *named.second);
    if (!refusal.empty()) return refusal;
  }
  o.connect_timeout = c.connect_timeout;
  return BrokerPassword(c, o);
}

// Whether a list of field numbers (from 1) or names is given: "3", "2,4", "a.b,c".
bool FieldList(const std::string& text, bool numbers) {
  if (text.empty() || text.front() == ',' || text.back() == ',' ||
      text.find(",,") != std::string::npos)
    return false;
  return !numbers || text.find_first_not_of("0123456789,") == std::string::npos;
}

// What is wrong with a --plot rule; empty when nothing is.
std::string PlotRuleProblem(const std::string& rule) {
  const std::size_t colon = rule.find(':');
  const std::string kind = rule.substr(0, colon);
  const std::string rest = colon == std::string::npos ? "" : rule.substr(colon + 1);
  if (kind == "pairs") return colon == std::string::npos ? "" : "pairs takes nothing after it";
  if (kind == "csv")
    return FieldList(rest, true) && rest.find_first_not_of("0,") != std::string::npos
               ? ""
               : "expected csv:N[,N...], columns from 1";
  if (kind == "json") return FieldList(rest, false) ? "" : "expected json:FIELD[,FIELD...]";
  if (kind == "nmea") {
    const std::size_t second = rest.find(':');
    const bool ok =
        second != std::string::npos && second > 0 && FieldList(rest.substr(second + 1), true);
    return ok ? "" : "expected nmea:SENTENCE:N[,N...], as nmea:GGA:9";
  }
  if (kind == "regex") {
    if (rest.empty()) return "expected regex:PATTERN with a group for each number";
    try {
      std::regex pattern(rest, std::regex::ECMAScript);
      if (pattern.mark_count() == 0) return "the pattern needs a group (...) for each number";
    } catch (const std::regex_error&) {
      return "not a regular expression";
    }
    return "";
  }
  return "expected regex:, csv:, pairs, json: or nmea:";
}

// --monitor [ADDR:]PORT and the options that go with it.
std::string MonitorUse(CommandLine& c) {
  MonitorOptions& m = c.settings.monitor;
  for (const char* option : {"--monitor-token", "--monitor-send", "--plot"})
    if (c.Given(option) && c.monitor.empty()) return std::string(option) + " goes with --monitor";
  if (c.monitor.empty()) return "";
  if (!c.monitor_built_in) return "this ovcat was built without the monitor (--monitor)";
  const std::size_t colon = c.monitor.rfind(':');
  m.address = colon == std::string::npos ? "127.0.0.1" : c.monitor.substr(0, colon);
  const std::string port = colon == std::string::npos ? c.monitor : c.monitor.substr(colon + 1);
  char* end = nullptr;
  const unsigned long number = std::strtoul(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || number > 65535 ||
      port.find_first_not_of("0123456789") != std::string::npos)
    return "--monitor " + c.monitor + ": expected [ADDR:]PORT, PORT from 0 to 65535";
  m.port = static_cast<int>(number);
  unsigned a = 0, b = 0, d = 0, e = 0;
  char extra = 0;
  if (std::sscanf(m.address.c_str(), "%u.%u.%u.%u%c", &a, &b, &d, &e, &extra) != 4 || a > 255 ||
      b > 255 || d > 255 || e > 255)
    return "--monitor " + c.monitor + ": ADDR is a local IPv4 address, as 127.0.0.1";
  for (const std::string& rule : m.plots) {
    const std::string problem = PlotRuleProblem(rule);
    if (!problem.empty()) return "--plot " + rule + ": " + problem;
  }
  return DirectoryRefusal("--monitor-token", m.token_path);
}

// Whether one channel is a terminal's: asked for, or both standard streams a terminal with ovcat
// in front, nothing served and input read.
bool TerminalWanted(const CommandLine& c) {
  if (c.no_interactive || c.serve_turns || !c.settings.serve_path.empty()) return false;
  if (c.interactive) return true;
  return !c.settings.no_input && IsForegroundTerminal(0) && IsTerminal(1);
}

// --escape and --map into the terminal's settings.
std::string TakeTerminal(const CommandLine& c, TerminalOptions& t) {
  if (!IsTerminal(0)) return "--interactive needs a terminal on standard input";
  t.active = true;
  if (!c.escape.empty() && !EscapeKeyNamed(c.escape, t.escape))
    return "--escape " + c.escape + ": expected ctrl-A to ctrl-Z, ^A or one character";
  std::string rest = c.map;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string item = rest.substr(0, comma);
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    if (item == "send:cr-to-lf")
      t.send = SendMap::kCrToLf;
    else if (item == "send:cr-to-crlf")
      t.send = SendMap::kCrToCrLf;
    else if (item == "send:lf-to-crlf")
      t.send = SendMap::kLfToCrLf;
    else if (item == "send:crlf-to-lf")
      t.send = SendMap::kCrLfToLf;
    else if (item == "show:lf-to-crlf")
      t.show = ShowMap::kLfToCrLf;
    else if (item == "show:cr-to-crlf")
      t.show = ShowMap::kCrToCrLf;
    else if (item == "show:crlf-to-lf")
      t.show = ShowMap::kCrLfToLf;
    else if (item == "show:none")
      t.show = ShowMap::kNone;
    else
      return "--map " + item + ": expected send:cr-to-lf, send:cr-to-crlf, send:lf-to-crlf, " +
             "send:crlf-to-lf, show:lf-to-crlf, show:cr-to-crlf, show:crlf-to-lf or show:none";
  }
  return "";
}

}  // namespace

std::string CheckAnyMode(const CommandLine& c) {
  if (!c.fault_log.empty() && c.fault.empty()) return "--fault-log goes with --fault";
  return "";
}

std::string CheckOneChannel(CommandLine& c) {
  Settings& s = c.settings;
  if (c.channel_text.empty()) return "no channel given";
  std::string problem = ParseChannel(c.channel_text, s.channel);
  if (!problem.empty()) return s.channel.text + ": " + problem;
  problem = BrokerPlace(c, s.channel, nullptr);
  if (problem.empty() && c.serve_turns) problem = TurnsForm(c);
  if (!problem.empty()) return problem;
  const Mode mode = c.serve_turns           ? kTurns
                    : !s.serve_path.empty() ? kServe
                    : TerminalWanted(c)     ? kTerminal
                                            : kAlone;
  problem = CheckOptionRules(c, mode, KindBit(s.channel.kind));
  if (problem.empty() && mode == kTerminal) problem = TakeTerminal(c, s.terminal);
  if (problem.empty() && c.serve_turns) problem = TakeTurns(c);
  if (problem.empty()) problem = CheckRest(c, mode, s.faults);
  if (problem.empty()) problem = ServeUse(c);
  if (problem.empty()) problem = ServeLog(s);
  if (problem.empty()) problem = Bind(c, {&s.channel});
  if (problem.empty()) problem = MonitorUse(c);
  if (!problem.empty()) return problem;
  s.command = c.command;
  s.output.lines = LineModeNamed(c.lines);
  if (!c.dtr.empty()) s.dtr = c.dtr == "on" ? 1 : 0;
  if (!c.rts.empty()) s.rts = c.rts == "on" ? 1 : 0;
  return "";
}

std::string CheckBridge(CommandLine& c, BridgeSettings& bridge) {
  Settings& s = c.settings;
  for (const std::string* text : {&c.channel_text, &c.second_text}) {
    Channel& channel = text == &c.channel_text ? s.channel : bridge.b;
    std::string problem = ParseChannel(*text, channel);
    if (!problem.empty()) return channel.text + ": " + problem;
  }
  std::string problem = BrokerPlace(c, s.channel, &bridge.b);
  if (problem.empty()) problem = BridgeSides(s, bridge.b);
  if (!problem.empty()) return problem;
  const Mode mode = bridge.b.kind == ChannelKind::kMqtt ? kBroker : kBridge;
  problem = CheckOptionRules(c, mode, KindBit(s.channel.kind) | KindBit(bridge.b.kind));
  if (problem.empty()) problem = CheckRest(c, mode, s.faults);
  if (problem.empty()) problem = Bind(c, {&s.channel, &bridge.b});
  if (problem.empty() && mode == kBroker) problem = BrokerSettings(c, bridge.b, bridge.mqtt);
  if (problem.empty()) problem = MonitorUse(c);
  if (!problem.empty()) return problem;
  if (c.writers == "first") bridge.writers = Writers::kFirst;
  if (c.writers == "none") bridge.writers = Writers::kNone;
  if (c.slow_client == "drop-client") bridge.slow_client = SlowClient::kDrop;
  bridge.queue = c.queue;
  s.command = c.command;
  bridge.base = s;
  return "";
}

}  // namespace ovcat
