// What ovcat --help says after the options (options.h).

namespace ovcat {

// A const object at namespace scope has internal linkage in C++ unless an earlier declaration says
// otherwise, and no header is included here to give one. This extern line makes the definition
// below visible to the linker; without it the array would be private to this translation unit, and
// a use of it from another would fail to link. The name, the type and the enclosing namespace must
// stay the same as in any declaration used elsewhere. The empty brackets give no size, so code
// that sees only such a declaration finds the end by the terminating null.
extern const char kHelpFooter[];
// The raw literal keeps line breaks, indentation and backslashes as typed, so the columns are
// aligned by hand with spaces. It begins with the newline right after the opening parenthesis,
// which puts an empty line before "Channels". A closing parenthesis directly followed by a double
// quote would end the literal early; text that needs that pair calls for a delimiter, as in
// R"x(...)x". Nothing here is derived from the parser or the checks: option names, defaults and
// limits are copies, to be changed together with the code. For example, OVCAT_MQTT_PASSWORD is
// read in BrokerPassword, where --password-file takes precedence over it.
const char kHelpFooter[] = R"(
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
  rfc2217-listen:[ADDR:]PORT
                        as tcp-listen:, for clients that speak Telnet's com-port control
                        (RFC 2217): a remote serial port whose rate, framing, flow, DTR,
                        RTS, break and purges each client sets on the other side (a com:
                        device), answered with what is in force; with --serve, answered as
                        asked (--serve-log keeps the requests). A break from the other side
                        of a bridge is told as a break detected to each client whose
                        line-state mask asks for it (the only line state known here)
                          ovcat com:/dev/ttyUSB0:115200 rfc2217-listen:2217
  rfc2217:HOST:PORT[:BAUD[:FRAME[:FLOW]]]
                        a remote serial port: connect to a server of Telnet's com-port
                        control (RFC 2217) and set its line as com: would (9600 8N1 unless
                        given, the server's flow unless given), each setting waited for
                        until the server answers (3 s each); a terminal's commands and the
                        settings of a bridge's other side (pty:, a client of rfc2217-listen:)
                        go to it too
                          ovcat rfc2217:10.0.0.7:2217:115200
                          ovcat rfc2217:10.0.0.7:2217:115200 pty:/tmp/ttyRemote
  udp:HOST:PORT         send datagrams to a UDP device; its replies arrive once something
                        was sent
                          echo READ | ovcat --linger 2 udp:192.168.1.70:5000
  udp-listen:[ADDR:]PORT
                        receive datagrams (on ADDR only when given); input and served data
                        go to the latest sender
                          ovcat --timestamps udp-listen:5000
  pty:[PATH]            make a pseudo-terminal (Linux) for another program to open as a serial
                        port, its slave linked at PATH (a symbolic link, removed at the end;
                        one left by a run that was killed is replaced, anything else at PATH
                        is refused), or its name said when PATH is not given; a program that
                        closes it ends nothing: it waits for the next one. The rate, stop
                        bits and flow the program sets go to the other side of a bridge
                        (com:, rfc2217:); Linux keeps a pseudo-terminal at 8 data bits, no
                        parity
                          ovcat com:/dev/ttyUSB0:115200 pty:/tmp/ttyGPS
                          ovcat --serve --conversation p.log --timing p.t pty:/tmp/ttyV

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

As a terminal: with one channel, standard input and output a terminal (or -i), the terminal is
raw and each key goes to the channel as it is typed (Enter a CR, Ctrl-C a byte; Ctrl-Z stops
ovcat and gives the terminal back until fg). Ctrl-T (--escape) then a key: q quit, b break (250
ms), d/r toggle DTR/RTS, B set the rate, l the modem lines and the settings, h hex input (pairs
of digits), x hex display, e local echo, t timestamps (of --timestamps' style), m the line
ends shown and sent, in turn, R record to a file (R again stops; its timing too, to the file's
name with .timing for its extension), c clear, ? the list; Ctrl-T twice sends Ctrl-T.
--lines MODE: Enter sends that line end and received lines are shown whole. --no-interactive
keeps sending what the terminal gives a line at a time.
  ovcat com:/dev/ttyUSB0:115200
  ovcat --lines crlf --local-echo tcp:10.0.0.5:4001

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

}  // namespace ovcat
