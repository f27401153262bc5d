// ovcat's options and their help.
#include "options.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace ovcat {

namespace {

// A number from the command line, with a message a user reads next to the option's name
// instead of the range CLI11 would print.
CLI::Validator Number(double low, bool above, const std::string& words) {
  // An empty result from the lambda means accepted; other text becomes CLI11's error message. The
  // lambda keeps its own copies of low, above and words, because it runs during the parse, after
  // this call has returned. With above set, low itself is refused: Number(0, true, ...) turns down
  // 0 and takes 0.5, while Number(1, false, ...) takes 1.
  return CLI::Validator(
      [low, above, words](std::string& text) -> std::string {
        // strtod leaves end at the first character it could not use, so "5x" stops at the x and is
        // refused, and "abc" stops at its start. The test for an empty text is needed besides
        // that: for "" end already stands on the terminating zero and the value is 0. isfinite
        // turns down "inf" and "nan", which strtod reads as numbers.
        char* end = nullptr;
        double value = std::strtod(text.c_str(), &end);
        bool ok = !text.empty() && *end == '\0' && std::isfinite(value) &&
                  (above ? value > low : value >= low);
        return ok ? "" : "expected " + words + ", not '" + text + "'";
      },
      "");
}

// Compares the whole word, letter case included, and lists the choices in the order given when
// none matches: OneOf({"on", "off"}) answers "yes" with "expected one of on, off, not 'yes'". The
// list is built while searching and dropped when a match returns early.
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

// The channels, and how a bridge of two joins them.
void AddChannelOptions(CLI::App& app, CommandLine& c) {
  app.footer(kHelpFooter);
  app.get_formatter()->column_width(28);
  // CLI11 fills positionals in the order they are added, so "channel" must be added before
  // "second" for the first bare word to be the first side. Neither is marked required, so a
  // command line without a channel, as with --list or --show, still parses.
  app.add_option("channel", c.channel_text,
                 "file:PATH, com:N|PATH[:BAUD[:FRAME[:FLOW]]], tcp:HOST:PORT, "
                 "tcp-listen:[ADDR:]PORT, udp:HOST:PORT, udp-listen:[ADDR:]PORT, "
                 "rfc2217:HOST:PORT[:BAUD[:FRAME[:FLOW]]], rfc2217-listen:[ADDR:]PORT or "
                 "pty:[PATH]");
  app.add_option("second", c.second_text,
                 "a second channel: bridge the two both ways (see Bridges below), or "
                 "mqtt://[USER@]HOST[:PORT]/TOPIC (see Devices to a broker)");
  app.add_option("--writers", c.writers,
                 "bridge: which clients of the second channel may write to the first (all, "
                 "the default; first: the one connected longest; none), and set its serial "
                 "line through rfc2217-listen: (the others are answered with what is in force)")
      ->check(OneOf({"all", "first", "none"}))
      ->type_name("all|first|none");
  app.add_option("--slow-client", c.slow_client,
                 "bridge: a client whose queue is full while another client has room, or "
                 "behind a source that cannot wait (com:, udp:, a broker), loses its oldest "
                 "data (drop-oldest, the default) or is disconnected (drop-client); the loss "
                 "is said on stderr. While no client has room, a tcp: or file: source waits")
      ->check(OneOf({"drop-oldest", "drop-client"}))
      ->type_name("drop-oldest|drop-client");
  // Both ends of the range are accepted: 1 byte up to 1 << 30, which is 1073741824 bytes. 0 is
  // refused here, so it cannot stand for "no limit".
  app.add_option("--queue", c.queue,
                 "bridge: the bytes queued for one peer at most (default 1048576)")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 30))
      ->type_name("BYTES");
  // Parsed as plain text here; the comma list is not taken apart by CLI11. Its row in kRules
  // covers kServe, kTurns and both bridge modes, so a kAlone or kTerminal run that gives it gets
  // the row's refusal.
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
}

// A broker as the second channel.
void AddBrokerOptions(CLI::App& app, CommandLine& c) {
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
  // 0 is refused rather than read as "wait forever"; leaving the option out is how to ask for
  // that.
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
}

// What is shown, recorded and replayed.
void AddOutputOptions(CLI::App& app, CommandLine& c) {
  // kRules gives --lines the one-channel modes and kBroker but not kBridge. Since the rules look
  // options up by their long names, -l falls under the same row.
  app.add_option("-l,--lines", c.lines,
                 "send standard input line by line with this line end (crlf, lf or nul: "
                 "SendLine; cr: a CR alone) and show whole received lines (ReadString; cr "
                 "splits at CR, for devices that end lines with CR alone)")
      ->check(OneOf({"crlf", "lf", "cr", "nul"}))
      ->type_name("MODE");
  app.add_flag("-x,--hex", c.settings.output.hex,
               "show received data as a hex and text dump "
               "with offsets");
  // A flag: a value only with =, so that a channel after it is never taken for one.
  app.add_flag("-t,--timestamps", c.timestamps,
               "[=delta|wall|iso] prefix each received chunk or line with the seconds since "
               "start; =delta: since the one before (the first: since start), =wall: the "
               "local time of day (12:04:05.678), =iso: the local date and time with the "
               "offset from UTC (2027-01-02T12:04:05.678+01:00); a terminal's t turns them "
               "on and off")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            // The style found here is thrown away, as a validator only accepts or refuses.
            // ParseCommandLine looks the name up again after the parse and stores the style in the
            // output settings.
            StampStyle style;
            // A flag given bare is "true".
            if (text == "true" || StampStyleNamed(text, style)) return "";
            return "expected delta, wall or iso (as --timestamps=wall), not '" + text + "'";
          },
          ""));
  app.add_flag("--label", c.settings.output.label,
               "tcp-listen:, udp-listen: without --timestamps or --hex: start each line "
               "(--lines) or each sender's run of data on standard output with its sender");
  app.add_option("-r,--record", c.settings.record_path,
                 "write every received byte to FILE, exactly; play it back with file:FILE")
      ->type_name("FILE");
  app.add_option("--timing", c.settings.timing_path,
                 "with --record: write when each chunk arrived (seconds since the previous "
                 "chunk and byte count a line, as script -t); with --serve, or with file: "
                 "and no --record (alone or as a bridge's first side): play with that timing "
                 "and those chunks, and a conversation's timing plays what came from the "
                 "device; with --conversation or --show: the conversation's timing file (a "
                 "--record beside --conversation writes its own timing to its name with "
                 ".timing for its extension: dev.rec, dev.timing)")
      ->type_name("FILE");
  app.add_option("--conversation", c.settings.conversation_path,
                 "with --timing: record both directions into FILE, in the order they "
                 "happened, as script --log-io FILE --log-timing T --logging-format advanced "
                 "does (I what went to the device, O what came from it); scriptreplay "
                 "--log-io FILE --log-timing T --stream out plays the device's side")
      ->type_name("FILE");
  app.add_flag("--append", c.settings.append,
               "with --record (and its --timing) or --conversation: add to what the files "
               "hold instead of starting them again; the timing goes on matching the bytes");
  app.add_option("--show", c.show_path,
                 "with --timing: print the conversation in FILE a line per chunk: seconds "
                 "since the start, in (to the device) or out (from it), the byte count and "
                 "the bytes with escapes, or with --hex a dump; no channel")
      ->type_name("FILE");
}

// Serving a recording or a conversation.
void AddServeOptions(CLI::App& app, CommandLine& c) {
  // CLI11 sees this as an option that must have a value. The form without FILE works because
  // TakeOptionalValues has by then removed a --serve or -s that stands last or before another
  // option, and set serve_turns instead.
  app.add_option("-s,--serve", c.settings.serve_path,
                 "simulate a device: play FILE to each TCP client, to the latest UDP sender, "
                 "to the TCP or UDP server or out of the serial port; what comes back is "
                 "shown. Without FILE and with --conversation FILE --timing T (tcp-listen:, "
                 "udp-listen:, com:, pty:): play the device's side in turns, each answer once the "
                 "host sent its request, at the recorded delays; each TCP client from the "
                 "start. FILE is never a channel: --serve before another option or at the "
                 "end has none")
      ->type_name("[FILE]");
  // --match and --on-mismatch have rows for kTurns alone, so a plain --serve FILE run that gives
  // one of them is refused with "goes with --serve --conversation".
  app.add_option("--match", c.match,
                 "with --serve --conversation: a request must be the recorded bytes (exact, "
                 "the default), the recorded lines whatever ends them (line), or anything "
                 "(any)")
      ->check(OneOf({"exact", "line", "any"}))
      ->type_name("exact|line|any");
  app.add_option("--on-mismatch", c.on_mismatch,
                 "with --serve --conversation: on a request that does not match, say both on "
                 "standard error and drop it (skip), end that client's conversation (close, "
                 "the default; a TCP client is disconnected) or end the run (stop, exit 1)")
      ->check(OneOf({"skip", "close", "stop"}))
      ->type_name("skip|close|stop");
  app.add_option("--rate", c.settings.play.rate,
                 "with --serve: send at most this many bytes a "
                 "second")
      ->type_name("BYTES_PER_S")
      ->check(Number(0, true, "a number of bytes a second above 0"));
  // Bound to a text field, as the value may be a number or the word random; no validator is
  // attached, so the parse itself accepts any word.
  app.add_option("--chunk", c.chunk,
                 "with --serve: send pieces of N bytes, or of random sizes "
                 "from 1 to 64 (default 1024; with --rate a twentieth of it)")
      ->type_name("N|random");
  app.add_option("--seed", c.settings.play.seed, "with --chunk random: the seed, to repeat a run")
      ->type_name("N")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            // Testing for digits first keeps out "-1", which strtoull would wrap to a huge value
            // instead of refusing. Ten digits at most means the largest input, 9999999999, fits an
            // unsigned long long, so the comparison sees the true value: 4294967295 passes and
            // 4294967296 does not. Leading zeros count towards the ten.
            bool digits = !text.empty() && text.size() <= 10 &&
                          text.find_first_not_of("0123456789") == std::string::npos;
            if (digits && std::strtoull(text.c_str(), nullptr, 10) <= 4294967295ull) return "";
            return "expected a whole number from 0 to 4294967295, not '" + text + "'";
          },
          ""));
  app.add_option("--speed", c.settings.play.speed,
                 "with --timing (serving or replaying a file, also into a bridge): play this "
                 "many times faster (0.5 is half speed)")
      ->type_name("X")
      ->check(Number(0, true, "a factor above 0"));
  app.add_flag("--loop", c.settings.play.loop, "with --serve: start over at the end");
  app.add_option("--serve-log", c.settings.serve_log_path,
                 "with --serve: record the served run into FILE as --conversation does, its "
                 "timing beside it with .timing for its extension (talk.log: talk.timing): I "
                 "what the host sent, O what was served, and an entry H LINE for each change "
                 "of the serial line the host asked for (rfc2217-listen:, pty:), answered but "
                 "not applied; --show and --serve --conversation read it")
      ->type_name("FILE");
}

// How the run goes, and a serial port's lines.
void AddRunOptions(CLI::App& app, CommandLine& c) {
  app.add_flag("-n,--no-input", c.settings.no_input,
               "do not read standard input; run until the channel ends or Ctrl-C (also "
               "when standard input is closed or /dev/null)");
  // The one Number option that takes 0, since "do not linger" is a sensible request; negative
  // values are still refused.
  app.add_option("--linger", c.settings.linger,
                 "after the end of input, go on receiving this "
                 "long (default 0.5)")
      ->type_name("SECONDS")
      ->check(Number(0, false, "a number of seconds, 0 or more"));
  app.add_flag("-q,--quiet", c.settings.output.quiet, "no status messages on standard error");
  app.add_option("--bind", c.settings.bind_address,
                 "with tcp-listen:, udp-listen: or rfc2217-listen:, listen on this local IPv4 "
                 "address only; "
                 "the same as tcp-listen:ADDR:PORT")
      ->type_name("ADDR");
  // The two literals are joined by the compiler, so OVCAT_VERSION must be defined as a quoted
  // string. CLI11 reports --version by throwing, which ParseCommandLine passes on to its caller.
  app.set_version_flag("--version", "ovcat " OVCAT_VERSION, "show ovcat's version and exit");
  app.add_flag("--list", c.list,
               "list the serial ports present: the name to give com:, the device, and for "
               "USB devices VID:PID, maker, product, serial number and stable by-id name "
               "(Linux; test setting: OVCAT_SYSFS_ROOT=DIR reads DIR/sys, DIR/dev and "
               "DIR/proc instead)");
  // An option with a value rather than a flag, so that "not given" stays distinct from "off". The
  // rows for --dtr, --rts and --break name one-channel modes only, so a bridge answers "--dtr goes
  // with one channel, not a bridge".
  app.add_option("--dtr", c.dtr,
                 "with com: or rfc2217:: raise (on) or drop (off) DTR when the port opens")
      ->check(OneOf({"on", "off"}))
      ->type_name("on|off");
  app.add_option("--rts", c.rts,
                 "with com: or rfc2217:: raise (on) or drop (off) RTS when the port opens")
      ->check(OneOf({"on", "off"}))
      ->type_name("on|off");
  app.add_option("--break", c.settings.break_ms,
                 "with com: or rfc2217:: send a break this many milliseconds long at the start")
      ->check(Number(1, false, "a number of milliseconds, 1 or more"))
      ->type_name("MS");
  // Taken off the command line before CLI11 sees it (its value is optional); here for --help.
  app.add_flag("--reconnect", c.reconnect,
               "[SECONDS] with com:, tcp: or rfc2217:: when the device goes away, say so, try "
               "again (waiting 0.1 s, then twice as long each time, up to SECONDS, default 5) "
               "until it is back, and go on (rfc2217: sets its line again); a recording goes on "
               "in the same file");
  app.add_flag("--force", c.settings.force,
               "open a serial port even when it is the kernel's console");
}

// The monitor page beside the run.
void AddMonitorOptions(CLI::App& app, CommandLine& c) {
  app.add_option("--monitor", c.monitor,
                 "serve a live page of the run at http://ADDR:PORT/ (ADDR 127.0.0.1 unless "
                 "given; PORT 0 lets the system pick one; the address is shown on stderr): each "
                 "side's and client's state, rates, totals, losses and queue, and the traffic "
                 "as text or hex. Another ADDR than 127.0.0.1 needs the token of "
                 "--monitor-token, else one made up for the run is shown in the address")
      ->type_name("[ADDR:]PORT");
  app.add_option("--monitor-token", c.settings.monitor.token_path,
                 "with --monitor: every request must carry the token in FILE's first line "
                 "(?token= in the address)")
      ->type_name("FILE");
  // The row for this option names kAlone only. In a bridge CheckOptionRules finds no bridge mode
  // among its rows and builds the answer "--monitor-send goes with one channel, not a bridge"
  // instead of using the row's text.
  app.add_flag("--monitor-send", c.settings.monitor.send,
               "with --monitor, one channel: a line typed in the page goes to the channel, as "
               "standard input would (otherwise the page only shows)");
  // The option may be repeated, and allow_extra_args(false) holds each --plot to a single value.
  // Without it a list option goes on taking the words that follow, and a channel written after the
  // rule would be swallowed as another plot.
  app.add_option("--plot", c.settings.monitor.plots,
                 "with --monitor: plot numbers from the received lines, a plot per --plot: "
                 "regex:PATTERN (its groups), csv:N[,N...] (columns, from 1), pairs "
                 "(label=value or label:value), json:FIELD[,FIELD...] (a.b inside a), or "
                 "nmea:SENTENCE:N[,N...] (its fields, from 1, as nmea:GGA:9 the altitude)")
      ->allow_extra_args(false)
      ->type_name("RULE");
}

// ovcat as a terminal.
void AddTerminalOptions(CLI::App& app, CommandLine& c) {
  // Two separate flags, this and --no-interactive, leave a third case when neither is given: the
  // choice then rests on whether input and output are a terminal.
  app.add_flag("-i,--interactive", c.interactive,
               "one channel: be a terminal (the default when standard input and output are "
               "one in front): the terminal raw, each key sent as typed, Ctrl-T then a "
               "command key (? lists them; see As a terminal below)");
  app.add_flag("--no-interactive", c.no_interactive,
               "on a terminal too, send standard input as it is read (a line at a time, as "
               "the terminal gives it)");
  app.add_option("--escape", c.escape,
                 "as a terminal: the key before a command (default ctrl-t; ctrl-a, ^A or one "
                 "character); typed twice it is sent")
      ->type_name("KEY");
  app.add_option("--map", c.map,
                 "as a terminal, a comma list: send:cr-to-lf, send:cr-to-crlf (what Enter "
                 "sends), send:lf-to-crlf, send:crlf-to-lf; show:lf-to-crlf (a received LF as a "
                 "new line, the default), show:cr-to-crlf (a CR as one), show:crlf-to-lf (a CR "
                 "LF as a LF), show:none (the bytes as they came)")
      ->type_name("LIST");
  app.add_flag("--local-echo", c.settings.terminal.local_echo,
               "as a terminal: show what is typed as it is sent");
}

// Whether a word names a channel (file:, com:, tcp:, ..., mqtt://) rather than a file; a file
// whose name starts so is written ./NAME.
bool LooksLikeChannel(const std::string& word) {
  // Matches prefixes, letter case included. The colon is part of each one, so "tcp:" does not
  // cover "tcp-listen:" and the listening kinds need their own entries. An empty word or one
  // shorter than the prefix simply fails to match, and "./com:x" is a file because it starts with
  // the dot.
  for (const char* kind : {"file:", "com:", "tcp:", "tcp-listen:", "udp:", "udp-listen:",
                           "rfc2217-listen:", "mqtt://", "mqtts://", "pty:"})
    if (word.compare(0, std::string(kind).size(), kind) == 0) return true;
  return false;
}

// Takes the options whose value is optional off the command line, before CLI11 sees it.
// Returns what is wrong, or an empty string.
std::string TakeOptionalValues(std::vector<std::string>& args, CommandLine& c) {
  // --reconnect takes its number only when one follows: a channel after it is not its value.
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A reference into args, which goes stale at the erase below; whatever is needed later has to
    // be copied into value first.
    const std::string& arg = args[i];
    if (arg != "--reconnect" && arg.compare(0, 12, "--reconnect=") != 0) continue;
    c.reconnect = true;
    // "--reconnect=" is 12 characters, so "--reconnect=3" gives "3", and a bare "--reconnect" or
    // "--reconnect=" leaves value empty, which means the default of 5 seconds.
    std::string value = arg.size() > 12 ? arg.substr(12) : "";
    std::size_t erase = 1;
    // The next word is taken as the value when it starts with a digit or a dot: "--reconnect 2.5
    // com:3" takes 2.5 and removes two words, "--reconnect com:3" removes one and leaves the
    // channel. The cast is needed because isdigit is undefined for negative char values.
    if (arg == "--reconnect" && i + 1 < args.size() && !args[i + 1].empty() &&
        (std::isdigit(static_cast<unsigned char>(args[i + 1][0])) || args[i + 1][0] == '.')) {
      value = args[i + 1];
      erase = 2;
    }
    char* end = nullptr;
    c.settings.reconnect = value.empty() ? 5.0 : std::strtod(value.c_str(), &end);
    // Written as !(x >= 0.1) and not x < 0.1 so that NaN, for which every comparison is false, is
    // refused too. "0.05" and "5s" are refused as well. The first test skips an empty value, for
    // which end was not set.
    if (!value.empty() && (*end != '\0' || !(c.settings.reconnect >= 0.1)))
      return "--reconnect: expected a number of seconds, 0.1 or more, not '" + value + "'";
    args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i + erase));
    // The next word has moved into position i, so the step back makes the loop look at it. At i =
    // 0 the unsigned index wraps round and ++i brings it back to 0.
    --i;
  }
  // --serve without a recording after it plays the conversation. A channel after it is never
  // its recording: the two forms are told apart by what follows, and a mix-up is said.
  const bool conversing = std::any_of(args.begin(), args.end(), [](const std::string& arg) {
    // Both spellings count, "--conversation FILE" and "--conversation=FILE". The result changes
    // only which command the refusal below suggests.
    return arg == "--conversation" || arg.compare(0, 15, "--conversation=") == 0;
  });
  for (std::size_t i = 0; i < args.size(); ++i) {
    // For words other than --serve, value stays empty and the channel test fails. With
    // "--serve=FILE" the value is checked too, but the word stays in args for CLI11 to parse.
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
    // A following word that starts with a dash is another option, so this --serve has no FILE. A
    // lone "-" is one character long and is left as its value. This comes after the channel test,
    // so "--serve tcp-listen:5000" has already been refused by now.
    if (serve && (i + 1 == args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-'))) {
      c.serve_turns = true;
      args.erase(args.begin() + static_cast<long>(i));
      --i;
    }
  }
  return "";
}

}  // namespace

// CLI11 keeps references to the fields of c and writes them during the parse, so c must outlive
// app's use. A field whose option is not given keeps the value it had before. The order of the
// calls sets the order of the options in --help.
void SetUpOptions(CLI::App& app, CommandLine& c) {
  AddChannelOptions(app, c);
  AddBrokerOptions(app, c);
  AddOutputOptions(app, c);
  AddServeOptions(app, c);
  AddRunOptions(app, c);
  AddMonitorOptions(app, c);
  AddTerminalOptions(app, c);
}

// Returns the message to show, or an empty string when all went well; --help and --version leave
// by exception instead. args is a copy because it is shortened and reversed on the way. The rules
// between options and modes are not checked here; c.given, filled at the end, is the record of
// what was given.
std::string ParseCommandLine(CLI::App& app, std::vector<std::string> args, CommandLine& c) {
  c.command = "ovcat";
  // Joined before TakeOptionalValues removes anything, so the command still shows --reconnect with
  // its number and a bare --serve as they were typed.
  for (const std::string& arg : args) c.command += " " + arg;
  std::string problem = TakeOptionalValues(args, c);
  if (!problem.empty()) return problem;
  std::reverse(args.begin(), args.end());  // CLI11 takes the arguments last first
  try {
    app.parse(args);
  } catch (const CLI::Success&) {  // --help, --version
    // CLI::Success derives from CLI::ParseError, so this handler has to come first; below the
    // other one, --help would come back as an error message. The caller must catch it.
    throw;
  } catch (const CLI::ParseError& e) {
    return e.what();
  }
  // Records long names whichever spelling was used, so "-s FILE" is entered as "--serve", the form
  // kRules uses. Positionals have no long name and add nothing.
  for (const CLI::Option* option : app.get_options())
    if (option->count() > 0)
      for (const std::string& name : option->get_lnames()) c.given.insert("--" + name);
  // Empty means the flag was not given. CLI11 hands a bare flag over as "true", which is renamed
  // "start" before the lookup; other names were already accepted by the flag's validator, so the
  // result is not tested again.
  if (!c.timestamps.empty()) {
    c.settings.output.timestamps = true;
    if (c.timestamps == "true") c.timestamps = "start";
    StampStyleNamed(c.timestamps, c.settings.output.stamps);
  }
  // Taken off before CLI11 saw them.
  if (c.reconnect) c.given.insert("--reconnect");
  // Without this the --serve rows would be passed over for a run in turns. With it, a kTurns run
  // on a tcp: channel meets the first --serve row, whose kinds are listeners, serial and pty, and
  // gets its refusal.
  if (c.serve_turns) c.given.insert("--serve");
  return "";
}

// Prints to standard error, leaving standard output to the data, and returns the exit code so that
// a caller can report and leave in one statement.
int Usage(const std::string& message) {
  std::fprintf(stderr, "ovcat: %s\nRun 'ovcat --help' for the options and channels.\n",
               message.c_str());
  return ovcat::kExitUsage;
}

}  // namespace ovcat
