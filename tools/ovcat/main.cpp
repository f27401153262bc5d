// ovcat: standard input to a device channel and the channel to standard output, with
// recording, replay and a device simulator.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bridge.h"
#include "channel.h"
#include "conversation.h"
#include "faults.h"
#include "mqtt.h"
#include "platform.h"
#include "ports.h"
#include "session.h"

namespace {

using namespace ovcat;

const char kChannels[] = R"(
Channels (one per run):
  file:PATH             replay a recording byte for byte; ends at the end of the file
                          ovcat --lines crlf file:examples/recordings/gps-receiver.nmea
                        with --timing FILE at the recorded pace (--speed X to hurry it)
  com:N[:BAUD[:FRAME[:FLOW]]]
  com:PATH[:BAUD[:FRAME[:FLOW]]]
                        serial port COMn, or the device at PATH (POSIX); BAUD 9600 and FRAME
                        8N1 unless given; BAUD any rate above 0 the device takes; FRAME is
                        data bits 5-8, parity N/O/E/M/S and stop bits 1, 1.5 or 2, as in 8N1,
                        7E2, 8N1.5; FLOW rtscts, xonxoff or none (unless given, the device's)
                          ovcat --hex com:3:115200:8E1
                          ovcat com:/dev/ttyUSB0:115200:8N1:rtscts
                        COMn is /dev/ttyS<N-1> on Linux unless the environment variable
                        OVCOMM_COMn names another device (any host of the library reads it);
                        com:PATH sets OVCOMM_COM255 for ovcat itself; a PATH is anything
                        that is not a number (com:ttyV0 opens ./ttyV0)
  tcp:HOST:PORT         connect to a TCP device (tcp://HOST:PORT too); ends when the device
                        hangs up
                          ovcat --record scale.rec tcp:192.168.1.60:4001
  tcp-listen:[ADDR:]PORT
                        accept TCP clients, each served on its own connection; on the local
                        address ADDR only when given (as --bind ADDR says it)
                          ovcat --serve scale.rec tcp-listen:4001
                          ovcat com:3 tcp-listen:127.0.0.1:5000
  udp:HOST:PORT         send datagrams to a UDP device; its replies arrive once something
                        was sent
                          echo READ | ovcat --linger 2 udp:192.168.1.70:5000
  udp-listen:[ADDR:]PORT
                        receive datagrams (on ADDR only when given); input and served data
                        go to the latest sender
                          ovcat --timestamps udp-listen:5000

Standard input goes to the channel and the channel's bytes to standard output, unchanged. The
end of input ends a client's run once --linger has passed (use --no-input to keep receiving);
standard input that is closed or the null device (nohup, cron, a service, a script's background
job) is no input, as with --no-input. Listeners and servers run until interrupted (Ctrl-C). A
client channel that ends (end of a replayed file, a TCP device hanging up, a recording served to
the end) exits with 0.

Exit codes: 0 done or interrupted, 1 the channel, a file or the system failed (a broker that
never acknowledged what it was sent too), 2 bad usage.

More examples:
  ovcat --record dev.rec --timing dev.timing tcp:10.0.0.5:4001   record a live device
  ovcat --serve dev.rec --timing dev.timing tcp-listen:4001      replay it to hosts as it came
  ovcat --serve dev.rec --chunk random --rate 960 --loop udp-listen:5000
  ovcat --list

Bridges (two channels): what the first sends goes to every client of the second, and what
the clients send goes to the first. Each client has its own queue (--queue); while no client
has room the first channel waits when it can (tcp:, file:), and a client that falls behind the
others (or behind a device that cannot wait) loses its oldest data, or with --slow-client
drop-client is disconnected; it never holds back the first channel or the other clients.
--timestamps or --hex shows both directions on standard output, naming the side and the
client; --record keeps what the first sent and --conversation both directions (I what went to
the first channel, O what came from it). A recording goes in as the first side, file:PATH
--timing T, at its recorded pace.
  ovcat com:3:115200 tcp-listen:5000            share a serial device with network clients
  ovcat --conversation p.log --timing p.t tcp:10.0.0.5:4001 tcp-listen:4001
                                                a recording TCP proxy
  ovcat --timing p.t file:p.log tcp-listen:4001 the device's side of it to every client

Devices to a broker: mqtt://[USER@]HOST[:PORT]/TOPIC (port 1883) or mqtts://... (TLS, port
8883; the broker's certificate and host name are checked against --cafile, else the system's
authorities) as the second channel. What the first channel says is published on TOPIC/rx (QoS
--qos): a message per line with --lines (the line end left out, blank lines skipped), per
--frame-gap of silence, else per received chunk. Messages on TOPIC/tx are written to the first
channel in order (with the line end under --lines). TOPIC/status holds "online" while ovcat is
connected and "offline" (retained; the broker's last will if ovcat dies). While the broker is
away the messages wait in a spool (--spool) and go out in order once it is back; a replayed
file waits for room, a live device loses the oldest messages, counted on stderr. A file: run
ends once the broker has acknowledged every message. The password comes from --password-file
or the environment variable OVCAT_MQTT_PASSWORD, never from the command line.
  ovcat --lines crlf com:/dev/ttyUSB0:4800 mqtt://10.0.0.2/plant1/gps
  ovcat --lines crlf file:examples/recordings/gps-receiver.nmea mqtt://127.0.0.1/demo/gps
  ovcat --frame-gap 50 --password-file pw tcp:10.0.0.5:4001 mqtts://gw@broker.lan/scale7
)";

// A number from the command line, with a message a user reads next to the option's name
// instead of the range CLI11 would print.
CLI::Validator Number(double low, bool above, const std::string& words) {
  return CLI::Validator(
      [low, above, words](std::string& text) -> std::string {
        char* end = nullptr;
        double value = std::strtod(text.c_str(), &end);
        bool ok = !text.empty() && *end == '\0' && std::isfinite(value) &&
                  (above ? value > low : value >= low);
        return ok ? "" : "expected " + words + ", not '" + text + "'";
      },
      "");
}

CLI::Validator OneOf(std::vector<std::string> choices) {
  return CLI::Validator(
      [choices](std::string& text) -> std::string {
        std::string list;
        for (const std::string& choice : choices) {
          if (choice == text) return "";
          list += (list.empty() ? "" : ", ") + choice;
        }
        return "expected one of " + list + ", not '" + text + "'";
      },
      "");
}

// The command line as CLI11 fills it in, before it is checked and completed into Settings.
struct CommandLine {
  Settings settings;
  std::string channel_text, second_text, writers, slow_client, fault, lines, chunk, show_path,
      match, on_mismatch, dtr, rts;
  bool list = false;
  bool reconnect = false;
  bool serve_turns = false;  // --serve without a recording: play the conversation
  std::size_t queue = 1 << 20;
  int qos = 1;
  double frame_gap_ms = 0, spool_mib = 16, connect_timeout = 0;
  std::string cafile, password_file, fault_log;
};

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

int Usage(const std::string& message) {
  std::fprintf(stderr, "ovcat: %s\nRun 'ovcat --help' for the options and channels.\n",
               message.c_str());
  return ovcat::kExitUsage;
}

// The options, their help and where each one's value goes.
void SetUpOptions(CLI::App& app, CommandLine& c) {
  Settings& settings = c.settings;
  std::string& channel_text = c.channel_text;
  std::string& lines = c.lines;
  std::string& chunk = c.chunk;
  std::string& show_path = c.show_path;
  std::string& match = c.match;
  std::string& on_mismatch = c.on_mismatch;
  std::string& dtr = c.dtr;
  std::string& rts = c.rts;
  bool& list = c.list;
  bool& reconnect = c.reconnect;
  app.footer(kChannels);
  app.get_formatter()->column_width(28);
  app.add_option("channel", channel_text,
                 "file:PATH, com:N|PATH[:BAUD[:FRAME[:FLOW]]], tcp:HOST:PORT, "
                 "tcp-listen:[ADDR:]PORT, udp:HOST:PORT or udp-listen:[ADDR:]PORT");
  app.add_option("second", c.second_text,
                 "a second channel: bridge the two both ways (see Bridges below), or "
                 "mqtt://[USER@]HOST[:PORT]/TOPIC (see Devices to a broker)");
  app.add_option("--writers", c.writers,
                 "bridge: which clients of the second channel may write to the first (all, "
                 "the default; first: the one connected longest; none)")
      ->check(OneOf({"all", "first", "none"}))
      ->type_name("all|first|none");
  app.add_option("--slow-client", c.slow_client,
                 "bridge: a client whose queue is full while another client has room, or "
                 "behind a source that cannot wait (com:, udp:, a broker), loses its oldest "
                 "data (drop-oldest, the default) or is disconnected (drop-client); the loss "
                 "is said on stderr. While no client has room, a tcp: or file: source waits")
      ->check(OneOf({"drop-oldest", "drop-client"}))
      ->type_name("drop-oldest|drop-client");
  app.add_option("--queue", c.queue,
                 "bridge: the bytes queued for one peer at most (default 1048576)")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 30))
      ->type_name("BYTES");
  app.add_option("--fault", c.fault,
                 "bridge and --serve: put faults into what is sent, the same for the same "
                 "--seed: drop=SHARE of chunks, flip=SHARE of bytes, stall=SECONDS@BYTES, "
                 "split=N (pieces of 1 to N bytes), merge=N (N chunks as one), "
                 "disconnect=SECONDSs|BYTES; a comma list")
      ->type_name("LIST");
  app.add_option("--fault-log", c.fault_log,
                 "with --fault: write a line for each fault applied to FILE (the time, the "
                 "client, the fault, its chunk and byte offset), and the totals at the end")
      ->type_name("FILE");
  app.add_option("--qos", c.qos,
                 "mqtt://: the QoS of what is published and subscribed to "
                 "(default 1: at least once)")
      ->check(CLI::Range(0, 2))
      ->type_name("0|1|2");
  app.add_option("--frame-gap", c.frame_gap_ms,
                 "mqtt://, without --lines: a message is what came before this many "
                 "milliseconds of silence (instead of each received chunk)")
      ->check(Number(0, true, "a number of milliseconds above 0"))
      ->type_name("MS");
  app.add_option("--spool", c.spool_mib,
                 "mqtt://: hold at most this many MiB of messages while the broker cannot "
                 "take them (default 16); a fraction is allowed")
      ->check(Number(0, true, "a number of MiB above 0"))
      ->type_name("MIB");
  app.add_option("--connect-timeout", c.connect_timeout,
                 "mqtt://: end the run (exit 1) when the first connection to the broker is not "
                 "made within this many seconds (default: try until it is)")
      ->check(Number(0, true, "a number of seconds above 0"))
      ->type_name("SECONDS");
  app.add_option("--cafile", c.cafile,
                 "mqtts://: the certificate authorities (PEM) that sign the broker's "
                 "certificate")
      ->type_name("FILE");
  app.add_option("--password-file", c.password_file,
                 "mqtt://USER@...: the password, the file's first line (else the environment "
                 "variable OVCAT_MQTT_PASSWORD)")
      ->type_name("FILE");
  app.add_option("-l,--lines", lines,
                 "send standard input line by line with this line end (crlf, lf or nul: "
                 "SendLine; cr: a CR alone) and show whole received lines (ReadString; cr "
                 "splits at CR, for devices that end lines with CR alone)")
      ->check(OneOf({"crlf", "lf", "cr", "nul"}))
      ->type_name("MODE");
  app.add_flag("-x,--hex", settings.output.hex,
               "show received data as a hex and text dump "
               "with offsets");
  app.add_flag("-t,--timestamps", settings.output.timestamps,
               "prefix each received chunk or line with the seconds since start");
  app.add_flag("--label", settings.output.label,
               "tcp-listen:, udp-listen: without --timestamps or --hex: start each line "
               "(--lines) or each sender's run of data on standard output with its sender");
  app.add_option("-r,--record", settings.record_path,
                 "write every received byte to FILE, exactly; play it back with file:FILE")
      ->type_name("FILE");
  app.add_option("--timing", settings.timing_path,
                 "with --record: write when each chunk arrived (seconds since the previous "
                 "chunk and byte count a line, as script -t); with --serve, or with file: "
                 "and no --record (alone or as a bridge's first side): play with that timing "
                 "and those chunks, and a conversation's timing plays what came from the "
                 "device; with --conversation or --show: the conversation's timing file (a "
                 "--record beside --conversation writes its own timing to its name with "
                 ".timing for its extension: dev.rec, dev.timing)")
      ->type_name("FILE");
  app.add_option("--conversation", settings.conversation_path,
                 "with --timing: record both directions into FILE, in the order they "
                 "happened, as script --log-io FILE --log-timing T --logging-format advanced "
                 "does (I what went to the device, O what came from it); scriptreplay "
                 "--log-io FILE --log-timing T --stream out plays the device's side")
      ->type_name("FILE");
  app.add_flag("--append", settings.append,
               "with --record (and its --timing) or --conversation: add to what the files "
               "hold instead of starting them again; the timing goes on matching the bytes");
  app.add_option("--show", show_path,
                 "with --timing: print the conversation in FILE a line per chunk: seconds "
                 "since the start, in (to the device) or out (from it), the byte count and "
                 "the bytes with escapes, or with --hex a dump; no channel")
      ->type_name("FILE");
  app.add_option("-s,--serve", settings.serve_path,
                 "simulate a device: play FILE to each TCP client, to the latest UDP sender, "
                 "to the TCP or UDP server or out of the serial port; what comes back is "
                 "shown. Without FILE and with --conversation FILE --timing T (tcp-listen:, "
                 "udp-listen:, com:): play the device's side in turns, each answer once the "
                 "host sent its request, at the recorded delays; each TCP client from the "
                 "start. FILE is never a channel: --serve before another option or at the "
                 "end has none")
      ->type_name("[FILE]");
  app.add_option("--match", match,
                 "with --serve --conversation: a request must be the recorded bytes (exact, "
                 "the default), the recorded lines whatever ends them (line), or anything "
                 "(any)")
      ->check(OneOf({"exact", "line", "any"}))
      ->type_name("exact|line|any");
  app.add_option("--on-mismatch", on_mismatch,
                 "with --serve --conversation: on a request that does not match, say both on "
                 "standard error and drop it (skip), end that client's conversation (close, "
                 "the default; a TCP client is disconnected) or end the run (stop, exit 1)")
      ->check(OneOf({"skip", "close", "stop"}))
      ->type_name("skip|close|stop");
  app.add_option("--rate", settings.play.rate,
                 "with --serve: send at most this many bytes a "
                 "second")
      ->type_name("BYTES_PER_S")
      ->check(Number(0, true, "a number of bytes a second above 0"));
  app.add_option("--chunk", chunk,
                 "with --serve: send pieces of N bytes, or of random sizes "
                 "from 1 to 64 (default 1024; with --rate a twentieth of it)")
      ->type_name("N|random");
  app.add_option("--seed", settings.play.seed, "with --chunk random: the seed, to repeat a run")
      ->type_name("N")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            bool digits = !text.empty() && text.size() <= 10 &&
                          text.find_first_not_of("0123456789") == std::string::npos;
            if (digits && std::strtoull(text.c_str(), nullptr, 10) <= 4294967295ull) return "";
            return "expected a whole number from 0 to 4294967295, not '" + text + "'";
          },
          ""));
  app.add_option("--speed", settings.play.speed,
                 "with --timing (serving or replaying a file, also into a bridge): play this "
                 "many times faster (0.5 is half speed)")
      ->type_name("X")
      ->check(Number(0, true, "a factor above 0"));
  app.add_flag("--loop", settings.play.loop, "with --serve: start over at the end");
  app.add_flag("-n,--no-input", settings.no_input,
               "do not read standard input; run until the channel ends or Ctrl-C (also "
               "when standard input is closed or /dev/null)");
  app.add_option("--linger", settings.linger,
                 "after the end of input, go on receiving this "
                 "long (default 0.5)")
      ->type_name("SECONDS")
      ->check(Number(0, false, "a number of seconds, 0 or more"));
  app.add_flag("-q,--quiet", settings.output.quiet, "no status messages on standard error");
  app.add_option("--bind", settings.bind_address,
                 "with tcp-listen: or udp-listen:, listen on this local IPv4 address only; "
                 "the same as tcp-listen:ADDR:PORT")
      ->type_name("ADDR");
  app.set_version_flag("--version", "ovcat " OVCAT_VERSION, "show ovcat's version and exit");
  app.add_flag("--list", list,
               "list the serial ports present: the name to give com:, the device, and for "
               "USB devices VID:PID, maker, product, serial number and stable by-id name "
               "(Linux; test setting: OVCAT_SYSFS_ROOT=DIR reads DIR/sys, DIR/dev and "
               "DIR/proc instead)");
  app.add_option("--dtr", dtr, "with com:: raise (on) or drop (off) DTR when the port opens")
      ->check(OneOf({"on", "off"}))
      ->type_name("on|off");
  app.add_option("--rts", rts, "with com:: raise (on) or drop (off) RTS when the port opens")
      ->check(OneOf({"on", "off"}))
      ->type_name("on|off");
  app.add_option("--break", settings.break_ms,
                 "with com:: send a break this many milliseconds long at the start")
      ->check(Number(1, false, "a number of milliseconds, 1 or more"))
      ->type_name("MS");
  // Taken off the command line before CLI11 sees it (its value is optional); here for --help.
  app.add_flag("--reconnect", reconnect,
               "[SECONDS] with com: or tcp:: when the device goes away, say so, try again "
               "(waiting 0.1 s, then twice as long each time, up to SECONDS, default 5) until "
               "it is back, and go on; a recording goes on in the same file");
  app.add_flag("--force", settings.force,
               "open a serial port even when it is the kernel's console");
}

// Whether a word names a channel (file:, com:, tcp:, ..., mqtt://) rather than a file; a file
// whose name starts so is written ./NAME.
bool LooksLikeChannel(const std::string& word) {
  for (const char* kind :
       {"file:", "com:", "tcp:", "tcp-listen:", "udp:", "udp-listen:", "mqtt://", "mqtts://"})
    if (word.compare(0, std::string(kind).size(), kind) == 0) return true;
  return false;
}

// Takes the options whose value is optional off the command line, before CLI11 sees it.
// Returns what is wrong, or an empty string.
std::string TakeOptionalValues(std::vector<std::string>& args, CommandLine& c) {
  Settings& settings = c.settings;
  bool& reconnect = c.reconnect;
  bool& serve_turns = c.serve_turns;
  // --reconnect takes its number only when one follows: a channel after it is not its value.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg != "--reconnect" && arg.compare(0, 12, "--reconnect=") != 0) continue;
    reconnect = true;
    std::string value = arg.size() > 12 ? arg.substr(12) : "";
    std::size_t erase = 1;
    if (arg == "--reconnect" && i + 1 < args.size() && !args[i + 1].empty() &&
        (std::isdigit(static_cast<unsigned char>(args[i + 1][0])) || args[i + 1][0] == '.')) {
      value = args[i + 1];
      erase = 2;
    }
    char* end = nullptr;
    settings.reconnect = value.empty() ? 5.0 : std::strtod(value.c_str(), &end);
    if (!value.empty() && (*end != '\0' || !(settings.reconnect >= 0.1)))
      return "--reconnect: expected a number of seconds, 0.1 or more, not '" + value + "'";
    args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i + erase));
    --i;
  }
  // --serve without a recording after it plays the conversation. A channel after it is never
  // its recording: the two forms are told apart by what follows, and a mix-up is said.
  const bool conversing = std::any_of(args.begin(), args.end(), [](const std::string& arg) {
    return arg == "--conversation" || arg.compare(0, 15, "--conversation=") == 0;
  });
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool serve = args[i] == "--serve" || args[i] == "-s";
    std::string value;
    if (serve && i + 1 < args.size()) value = args[i + 1];
    if (args[i].compare(0, 8, "--serve=") == 0) value = args[i].substr(8);
    if (LooksLikeChannel(value))
      return "--serve " + value + ": --serve FILE takes a recording, and this is a channel" +
             (conversing ? "; to play the conversation in turns, give --serve no FILE: ovcat "
                           "--serve --conversation FILE --timing T " +
                               value
                         : ": ovcat --serve FILE " + value +
                               " (or --serve --conversation FILE --timing T " + value +
                               " to play a conversation in turns)");
    if (serve && (i + 1 == args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-'))) {
      serve_turns = true;
      args.erase(args.begin() + static_cast<long>(i));
      --i;
    }
  }
  return "";
}

int ListPorts() {
  std::vector<SerialPortInfo> ports = ListSerialPorts();
  if (ports.empty()) std::printf("no serial ports found\n");
  for (const SerialPortInfo& port : ports) {
    // The name to give ovcat first, then what identifies the device.
    std::string line = "com:" + port.name;
    line.resize(std::max<std::size_t>(line.size() + 2, 20), ' ');
    line += port.device + "  " + port.kind;
    if (!port.usb_id.empty()) line += " " + port.usb_id;
    for (const std::string* field : {&port.manufacturer, &port.product})
      if (!field->empty()) line += ", " + *field;
    if (!port.serial.empty()) line += ", serial " + port.serial;
    if (port.console) line += "  [kernel console: opened only with --force]";
    std::printf("%s\n", line.c_str());
    if (!port.by_id.empty()) std::printf("%20sstable name: com:%s\n", "", port.by_id.c_str());
  }
  return kExitOk;
}

// --show: prints a recorded conversation; no channel runs.
int Show(CommandLine& c) {
  Settings& settings = c.settings;
  std::string& channel_text = c.channel_text;
  std::string& show_path = c.show_path;
  if (!channel_text.empty()) return Usage("--show takes no channel");
  if (settings.timing_path.empty()) return Usage("--show needs --timing, its timing file");
  if (!settings.conversation_path.empty() || !settings.record_path.empty() ||
      !settings.serve_path.empty())
    return Usage("--show goes with --timing and --hex only");
  PlatformInit();
  std::string error = ShowConversation(show_path, settings.timing_path, settings.output.hex);
  if (error.empty()) return kExitOk;
  std::fprintf(stderr, "ovcat: %s\n", error.c_str());
  return kExitFailure;
}

// --record beside --conversation: --timing is the conversation's, and the recording's own
// timing goes to the recording's name with .timing for its extension (dev.rec: dev.timing), as
// the example recordings are named. Returns what is wrong, or an empty string.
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

// Checks the options against each other and against the channel, and completes the settings
// from them. Returns what is wrong, or an empty string.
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

// A broker as the bridge's second side: its options, and the password from a file or the
// environment. Returns what is wrong, or an empty string; never the password itself.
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
  bridge.mqtt = o;
  return "";
}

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
