#!/usr/bin/env python3
"""ovcat's conversations (both directions of a run in script's advanced timing format) as a
real process against real peers on 127.0.0.1, checked against the installed script and
scriptreplay both ways.

    test_conversation.py --ovcat PATH --recordings DIR [--wine WINE_RUN BUILD_DIR] -- [unittest args]

The process helpers and the command line are test_ovcat.py's.
"""

import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import tty
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_ovcat as base  # noqa: E402
from test_ovcat import OvcatCase, TcpPeer, free_port  # noqa: E402


def parse_timing(text):
    """The entries of an advanced timing file as (kind, delay, rest) tuples."""
    entries = []
    for line in text.splitlines():
        kind, delay, rest = line.split(" ", 2)
        entries.append((kind, float(delay), rest))
    return entries


def chunks_of(data_file, timing_file):
    """(stream, bytes) of every I and O entry, read the way scriptreplay reads the files: the
    data file's first line skipped."""
    data = data_file[data_file.index(b"\n") + 1:]
    chunks = []
    offset = 0
    for kind, _, rest in parse_timing(timing_file.decode()):
        if kind in "IO":
            n = int(rest)
            chunks.append((kind, data[offset:offset + n]))
            offset += n
    return chunks


def unescape(text):
    """The bytes of ovcat --show's escaped text."""
    out = bytearray()
    i = 0
    simple = {"\\": b"\\", "r": b"\r", "n": b"\n", "t": b"\t"}
    while i < len(text):
        c = text[i]
        if c != "\\":
            out += c.encode("latin-1")
            i += 1
        elif text[i + 1] == "x":
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        else:
            out += simple[text[i + 1]]
            i += 2
    return bytes(out)


SHOW_LINE = re.compile(r"^ *(\d+\.\d{6}) (in |out) +(\d+)(?:  (.*))?$")


def shown_chunks(out):
    """(stream, time, bytes) of each line of ovcat --show (without --hex)."""
    chunks = []
    for line in out.decode("latin-1").splitlines():
        m = SHOW_LINE.match(line)
        assert m, "not a chunk line: %r" % line
        data = unescape(m.group(4) or "")
        assert len(data) == int(m.group(3)), line
        chunks.append(("I" if m.group(2) == "in " else "O", float(m.group(1)), data))
    return chunks


def merged_chunks(data_file, timing_file):
    """chunks_of with the chunks of a stream in a row joined: the turns of a conversation."""
    merged = []
    for kind, piece in chunks_of(data_file, timing_file):
        if merged and merged[-1][0] == kind:
            merged[-1] = (kind, merged[-1][1] + piece)
        else:
            merged.append((kind, piece))
    return merged


def need_scriptreplay(case):
    if not shutil.which("scriptreplay") or not shutil.which("script"):
        case.skipTest("script and scriptreplay are not installed (Debian: bsdutils)")


def scriptreplay(cwd, data, timing, stream):
    """What scriptreplay plays of one stream, bytes unchanged. It ends with a line end of its
    own, which is taken off."""
    result = subprocess.run(
        ["scriptreplay", "--log-io", data, "--log-timing", timing, "--stream", stream,
         "--cr-mode", "never", "--divisor", "50"],
        cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=base.STEP)
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith(b"\n"), result.stdout
    return result.stdout[:-1]


def script_records(case, command, given):
    """Runs command under script, which writes s.log and s.t in case.dir in its advanced
    format, with given as what was typed."""
    run = subprocess.run(
        ["script", "-q", "--log-io", "s.log", "--log-timing", "s.t", "--logging-format",
         "advanced", "-c", command],
        cwd=case.dir, input=given, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        timeout=base.STEP)
    case.assertEqual(run.returncode, 0, run.stderr)


class ConversationTest(OvcatCase):
    """Recording both directions; what ovcat writes scriptreplay plays."""

    def record_tcp(self, *extra, shown=(7, 21)):
        """A device that greets, answers two requests (the second after 0.3 s) and hangs up;
        ovcat records the conversation. Returns (process, what went to the device)."""
        received = bytearray()

        def device(conn):
            conn.sendall(b"HELLO\r\n")
            for reply, pause in ((b"+0012.345 kg\r\n", 0), (b"\x00\xff\x1b bin\r\n", 0.3)):
                request = b""
                while not request.endswith(b"\n"):
                    piece = conn.recv(100)
                    if not piece:
                        return
                    request += piece
                received.extend(request)
                time.sleep(pause)
                conn.sendall(reply)

        peer = TcpPeer(device)
        p = self.start(*(extra + ("--conversation", "c.log", "--timing", "c.t",
                                  "tcp:127.0.0.1:%d" % peer.port)))
        self.assertTrue(p.wait_output(shown[0]), p.text())
        p.send(b"W\r\n")
        self.assertTrue(p.wait_output(shown[1]), p.text())
        p.send(b"W2\r\n")
        code = p.finish()
        peer.join()
        self.assertExit(code, 0, p)
        return p, bytes(received)

    def test_a_tcp_conversation_in_scripts_format(self):
        p, received = self.record_tcp()
        device = b"HELLO\r\n+0012.345 kg\r\n\x00\xff\x1b bin\r\n"
        self.assertEqual(bytes(p.out), device)
        self.assertEqual(received, b"W\r\nW2\r\n")
        data, timing = self.get("c.log"), self.get("c.t")

        self.assertRegex(data.split(b"\n")[0].decode(),
                         r"^Script started on \d{4}-\d\d-\d\d \d\d:\d\d:\d\d[+-]\d\d:\d\d \[.*\]$")
        self.assertRegex(data.decode("latin-1"), r"\nScript done on .*\n$")
        entries = parse_timing(timing.decode())
        for kind, delay, rest in entries:
            self.assertIn(kind, "IOH")
            self.assertGreaterEqual(delay, 0)
            if kind != "H":
                self.assertRegex(rest, r"^[1-9]\d*$")
        names = [rest.split(" ")[0] for kind, _, rest in entries if kind == "H"]
        self.assertEqual(names[:5], ["START_TIME", "COMMAND", "TIMING_LOG", "OUTPUT_LOG",
                                     "INPUT_LOG"])
        self.assertEqual(names[5:], ["DURATION", "EXIT_CODE"])
        self.assertEqual(entries[0][0], "H")
        self.assertIn(("H", 0.0, "EXIT_CODE 0"), entries)

        # The order of the conversation: greeting, request, answer, request, answer.
        chunks = chunks_of(data, timing)
        merged = []
        for kind, piece in chunks:
            if merged and merged[-1][0] == kind:
                merged[-1] = (kind, merged[-1][1] + piece)
            else:
                merged.append((kind, piece))
        self.assertEqual(merged, [("O", b"HELLO\r\n"), ("I", b"W\r\n"),
                                  ("O", b"+0012.345 kg\r\n"), ("I", b"W2\r\n"),
                                  ("O", b"\x00\xff\x1b bin\r\n")])
        # The device's pause before its last answer is in the delay of that answer.
        last_request = max(i for i, (kind, _) in enumerate(chunks) if kind == "I")
        io = [e for e in entries if e[0] in "IO"]
        self.assertGreater(sum(e[1] for e in io[last_request + 1:]), 0.25)

        need_scriptreplay(self)
        self.assertEqual(scriptreplay(self.dir, "c.log", "c.t", "out"), device)
        self.assertEqual(scriptreplay(self.dir, "c.log", "c.t", "in"), b"W\r\nW2\r\n")

        # ovcat reads its own conversation back, with the times it recorded.
        code, out, err = self.run_ovcat("--show", "c.log", "--timing", "c.t")
        self.assertExit(code, 0, err)
        shown = shown_chunks(out)
        self.assertEqual([(k, d) for k, _, d in shown], chunks)
        times = [t for _, t, _ in shown]
        self.assertEqual(times, sorted(times))
        self.assertAlmostEqual(times[-1], sum(e[1] for e in io), delta=2e-6 * len(io))

    def test_what_ovcat_recorded_it_serves_in_turns(self):
        self.record_tcp()
        p, port = self.listening("--serve", "--conversation", "c.log", "--timing", "c.t",
                                 "tcp-listen")
        host = Host(self, port)
        host.expect(b"HELLO\r\n")
        self.assertTrue(host.quiet_for(0.3), host.got)  # nothing until the host asks
        host.sock.sendall(b"W\r\n")
        host.expect(b"+0012.345 kg\r\n")
        host.sock.sendall(b"W2\r\n")
        # The device's pause of 0.3 s before its last answer, as recorded.
        self.assertGreater(host.expect(b"\x00\xff\x1b bin\r\n"), 0.2)
        self.assertEqual(host.closed(), b"")
        self.assertEqual(bytes(host.got), b"HELLO\r\n+0012.345 kg\r\n\x00\xff\x1b bin\r\n")
        self.assertExit(p.stop(), 0, p)

    def test_record_beside_the_conversation_keeps_the_device_bytes(self):
        p, _ = self.record_tcp("--record", "dev.rec", "--lines", "crlf", shown=(6, 19))
        self.assertEqual(self.get("dev.rec"), b"HELLO\r\n+0012.345 kg\r\n\x00\xff\x1b bin\r\n")
        # With --lines the conversation holds the lines as they went out, line end and all.
        sent = b"".join(d for k, d in chunks_of(self.get("c.log"), self.get("c.t")) if k == "I")
        self.assertEqual(sent, b"W\r\nW2\r\n")

    def test_udp_serial_and_listener_channels(self):
        """Each kind of live channel records what went each way."""
        def merged(name):
            out = []
            for kind, piece in chunks_of(self.get(name + ".log"), self.get(name + ".t")):
                if out and out[-1][0] == kind:
                    out[-1] = (kind, out[-1][1] + piece)
                else:
                    out.append((kind, piece))
            return out

        # udp: the device answers each datagram.
        device = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(device.close)
        device.bind(("127.0.0.1", 0))
        device.settimeout(base.STEP)
        p = self.start("--conversation", "udp.log", "--timing", "udp.t", "--linger", "0.3",
                       "udp:127.0.0.1:%d" % device.getsockname()[1])
        p.send(b"PING\n")
        request, host = device.recvfrom(100)
        device.sendto(b"PONG\n", host)
        self.assertTrue(p.wait_output(5), p.text())
        self.assertExit(p.finish(), 0, p)
        self.assertEqual(merged("udp"), [("I", b"PING\n"), ("O", b"PONG\n")])

        # tcp-listen: what a client sends is the far side's, as a device's is.
        p, port = self.listening("--conversation", "listen.log", "--timing", "listen.t",
                                 "tcp-listen")
        client = base.connect_with_retry(port)
        self.addCleanup(client.close)
        client.sendall(b"REQ\n")
        self.assertTrue(p.wait_output(4), p.text())
        self.assertExit(p.stop(), 0, p)
        self.assertEqual(merged("listen"), [("O", b"REQ\n")])

        if base.WINE:
            return  # a pseudo-terminal is named by its path, which Windows has not
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        p = self.start("--conversation", "com.log", "--timing", "com.t", "--linger", "0.3",
                       "com:" + os.ttyname(slave))
        self.assertTrue(p.wait_status("open at 9600 8N1"), p.text())
        os.write(master, b"READY\r")
        self.assertTrue(p.wait_output(6), p.text())
        p.send(b"GO\r")
        self.assertEqual(base.read_pty(master, 3), b"GO\r")
        self.assertExit(p.finish(), 0, p)
        self.assertEqual(merged("com"), [("O", b"READY\r"), ("I", b"GO\r")])

    def test_usage(self):
        cases = [
            (("--conversation", "c.log", "tcp:127.0.0.1:1"), "--conversation needs --timing"),
            (("--conversation", "c.log", "--timing", "c.t", "file:x"), "live channel"),
            (("--show", "c.log"), "--show needs --timing"),
            (("--show", "c.log", "--timing", "c.t", "tcp:127.0.0.1:1"), "--show takes no channel"),
        ]
        self.assertUsageErrors(cases)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "c.t")))


class ShowTest(OvcatCase):
    """ovcat --show: what script writes, ovcat reads; malformed timing files."""

    def test_a_conversation_script_recorded(self):
        need_scriptreplay(self)
        # script runs the command on a terminal of its own: its echo and line ends are the
        # terminal's, whatever they are; both tools must read the same bytes from the files.
        script_records(
            self, "printf 'ready\\n'; read x; sleep 0.2; printf 'got %s\\t\\001\\n' \"$x\"", b"abc\n")
        code, out, err = self.run_ovcat("--show", "s.log", "--timing", "s.t")
        self.assertExit(code, 0, err)
        shown = shown_chunks(out)
        self.assertEqual([(k, d) for k, _, d in shown],
                         chunks_of(self.get("s.log"), self.get("s.t")))
        played_out = scriptreplay(self.dir, "s.log", "s.t", "out")
        played_in = scriptreplay(self.dir, "s.log", "s.t", "in")
        self.assertEqual(b"".join(d for k, _, d in shown if k == "O"), played_out)
        self.assertEqual(b"".join(d for k, _, d in shown if k == "I"), played_in)
        self.assertIn(b"got abc\t\x01", played_out)
        self.assertEqual(played_in, b"abc\n")
        self.assertIn("\\t\\x01", out.decode())
        # The answer came 0.2 s after the request.
        request = next(t for k, t, _ in shown if k == "I")
        answer = next(t for k, t, d in shown if k == "O" and b"got" in d)
        self.assertGreater(answer - request, 0.15)

        code, out, err = self.run_ovcat("--show", "s.log", "--timing", "s.t", "--hex")
        self.assertExit(code, 0, err)
        dumped = {"I": bytearray(), "O": bytearray()}
        stream = None
        for line in out.decode().splitlines():
            m = re.match(r"^ *\d+\.\d{6} (in |out) +\d+$", line)
            if m:
                stream = "I" if m.group(1) == "in " else "O"
                continue
            m = re.match(r"^    ([0-9a-f]{8})  ((?:[0-9a-f]{2} +)+)\|", line)
            self.assertTrue(m, line)
            self.assertEqual(int(m.group(1), 16), len(dumped[stream]))
            dumped[stream] += bytes.fromhex(m.group(2))
        self.assertEqual(bytes(dumped["O"]), played_out)
        self.assertEqual(bytes(dumped["I"]), played_in)

    def test_escapes_times_and_the_two_column_form(self):
        every = bytes(range(256))
        self.put("all.log", b"Script started on whatever\n" + every + b"\\tail")
        self.put("all.t", ("H 0.000000 START_TIME 2026-01-01 00:00:00+00:00\n"
                           "O 0.500000 128\nS 0.250000 SIGWINCH ROWS=24 COLS=80\n"
                           "I 0.125000 128\nO 1.000000 5\n").encode())
        code, out, err = self.run_ovcat("--show", "all.log", "--timing", "all.t")
        self.assertExit(code, 0, err)
        lines = out.decode().splitlines()
        self.assertEqual(len(lines), 3)
        shown = shown_chunks(out)
        self.assertEqual([(k, t) for k, t, _ in shown], [("O", 0.5), ("I", 0.875), ("O", 1.875)])
        self.assertEqual(b"".join(d for _, _, d in shown), every + b"\\tail")
        self.assertTrue(lines[0].endswith("  \\x00\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08\\t\\n"
                                          "\\x0b\\x0c\\r\\x0e\\x0f" + "".join(
                                              "\\x%02x" % c for c in range(16, 32)) +
                                          " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQR"
                                          "STUVWXYZ[\\\\]^_`abcdefghijklmnopqrstuvwxyz{|}~\\x7f"),
                        lines[0])
        self.assertEqual(lines[2], "   1.875000 out      5  \\\\tail")

        # --record --timing's own two columns read as the device's side, from the first byte.
        self.put("dev.rec", b"abc\r\ndef")
        self.put("dev.timing", b"0.100000 5\n0.200000 3\n")
        code, out, err = self.run_ovcat("--show", "dev.rec", "--timing", "dev.timing")
        self.assertExit(code, 0, err)
        self.assertEqual(out.decode(), "   0.100000 out      5  abc\\r\\n\n"
                                       "   0.300000 out      3  def\n")

    def test_malformed_timing_files_name_their_line(self):
        data = b"Script started on whatever\n" + b"0123456789"
        cases = [
            ("O 0.1 4\nX 0.1 2\n", 2, "expected an entry"),
            ("H 0.0 START_TIME now\nO 0.1\n", 2, "'O DELAY BYTES'"),
            ("O 0.1 4\nI 0.1 2 7\n", 2, "'I DELAY BYTES'"),
            ("O -0.1 4\n", 1, "DELAY a number of seconds"),
            ("O 1e3 4\n", 1, "DELAY a number of seconds"),
            ("O 0.1 4\n\nI 0.1 -2\n", 3, "'I DELAY BYTES'"),
            ("O 0.1 four\n", 1, "'O DELAY BYTES'"),
            ("H 0.0\n", 1, "'H DELAY NAME VALUE'"),
            ("O 0.1 4\n0.1 2\n", 2, "expected an entry"),
            ("0.1 2\nO 0.1 2\n", 2, "'DELAY_SECONDS BYTES'"),
            ("O 0.1 4\nI 0.1 4\nO 0.0 3\n", 3, "run past the end of d.log, which holds 10"),
        ]
        if base.WINE:
            # Each case is a Wine start; the parsing is the same code on both, the reading of
            # the files is not: a few cases for that.
            cases = cases[::4]
        self.put("d.log", data)
        for timing, line, message in cases:
            with self.subTest(timing=timing):
                self.put("d.t", timing.encode())
                code, out, err = self.run_ovcat("--show", "d.log", "--timing", "d.t")
                self.assertIn("--timing d.t:%d: " % line, err)
                self.assertIn(message, err)
                self.assertEqual(out, b"")
                self.assertExit(code, 1, err)
        for timing, message in (("", "no chunks"), ("H 0.0 START_TIME now\n", "no chunks")):
            self.put("d.t", timing.encode())
            code, out, err = self.run_ovcat("--show", "d.log", "--timing", "d.t")
            self.assertIn("--timing d.t: " + message, err)
            self.assertExit(code, 1, err)
        code, out, err = self.run_ovcat("--show", "missing.log", "--timing", "d.t")
        self.assertIn("missing.log: open failed: no such file or directory", err)
        self.assertExit(code, 1, err)



def conversation_files(entries):
    """The data and timing files of (stream, delay, bytes) entries, as script writes them."""
    data = bytearray(b"Script started on 2026-01-01 00:00:00+00:00 [<not executed on terminal>]\n")
    timing = ["H 0.000000 START_TIME 2026-01-01 00:00:00+00:00"]
    for stream, delay, piece in entries:
        data += piece
        timing.append("%s %.6f %d" % (stream, delay, len(piece)))
    data += b"\nScript done on 2026-01-01 00:00:01+00:00 [COMMAND_EXIT_CODE=\"0\"]\n"
    return bytes(data), ("\n".join(timing) + "\n").encode()


# A scale: a greeting of its own, an answer to W (a stable weight after 0.3 s, a status line
# 0.2 s later without being asked), and an answer to a request sent in two pieces.
SCALE_TALK = [("O", 0.05, b"HELLO\r\n"), ("I", 1.0, b"W\r\n"), ("O", 0.3, b"+0012.345 kg\r\n"),
              ("O", 0.2, b"ST\r\n"), ("I", 0.5, b"Q"), ("I", 0.01, b"\r\n"),
              ("O", 0.1, b"BYE\r\n")]


class Host:
    """A host under test on a TCP connection: reads with the time each byte came."""

    def __init__(self, case, port):
        self.sock = base.connect_with_retry(port)
        case.addCleanup(self.sock.close)
        self.sock.settimeout(base.STEP)
        self.got = bytearray()
        self.start = time.monotonic()

    def expect(self, data, timeout=base.STEP):
        """Reads until data has come after what was read before; returns the seconds it took."""
        begun = time.monotonic()
        self.sock.settimeout(timeout)
        while not self.got.endswith(data):
            piece = self.sock.recv(4096)
            if not piece:
                raise AssertionError("closed after %r, waiting for %r" % (bytes(self.got), data))
            self.got += piece
        return time.monotonic() - begun

    def quiet_for(self, seconds):
        """True when nothing comes for that long."""
        self.sock.settimeout(seconds)
        try:
            piece = self.sock.recv(4096)
        except TimeoutError:
            return True
        self.got += piece
        return False

    def closed(self):
        self.sock.settimeout(base.STEP)
        rest = base.read_until_closed(self.sock)
        self.got += rest
        return rest


class TurnsTest(OvcatCase):
    """--serve --conversation: the device's side in turns."""

    def serve(self, entries, *extra, channel="tcp-listen"):
        data, timing = conversation_files(entries)
        self.put("talk.log", data)
        self.put("talk.t", timing)
        return self.listening(*(("--serve", "--conversation", "talk.log", "--timing", "talk.t")
                                + extra + (channel,)))

    def test_each_tcp_client_gets_its_answers_in_turns(self):
        p, port = self.serve(SCALE_TALK)
        errors = []

        def client(late):
            try:
                time.sleep(late)
                host = Host(self, port)
                host.expect(b"HELLO\r\n")
                # Nothing more until the host asks.
                self.assertTrue(host.quiet_for(0.4), host.got)
                host.sock.sendall(b"W\r\n")
                took = host.expect(b"+0012.345 kg\r\n")
                self.assertGreater(took, 0.25)
                self.assertLess(took, 0.3 + base.STEP / 10)
                took = host.expect(b"ST\r\n")
                self.assertGreater(took, 0.15)
                host.sock.sendall(b"Q")
                self.assertTrue(host.quiet_for(0.2), host.got)
                host.sock.sendall(b"\r\n")
                host.expect(b"BYE\r\n")
                self.assertEqual(host.closed(), b"")  # the device hangs up at the end
                self.assertEqual(bytes(host.got), b"HELLO\r\n+0012.345 kg\r\nST\r\nBYE\r\n")
            except Exception as e:  # reported below
                errors.append(e)

        # The second client starts while the first is in the middle: it starts from the start.
        threads = [threading.Thread(target=client, args=(late,)) for late in (0, 0.5)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(base.RUN)
        if errors:
            raise errors[0]
        self.assertExit(p.stop(), 0, p)
        # What both hosts sent is shown, in whatever order their pieces came.
        self.assertEqual(sorted(bytes(p.out)), sorted(b"W\r\nQ\r\n" * 2))

    def test_matching_and_what_a_mismatch_does(self):
        talk = [("I", 0.0, b"W\r\n"), ("O", 0.0, b"12 kg\r\n"), ("I", 0.0, b"W\r\n"),
                ("O", 0.0, b"13 kg\r\n")]
        # (options, what the host sends in turn, what it must get, exit code or None, stderr)
        cases = [
            ((), [b"W\r\n", b"W\r\n"], b"12 kg\r\n13 kg\r\n", None, None),
            ((), [b"X\r\n"], b"", None, "request 1: expected 'W\\r\\n', got 'X\\r\\n'"),
            (("--match", "line"), [b"W\n", b"W\r"], b"12 kg\r\n13 kg\r\n", None, None),
            (("--match", "line"), [b"W\n", b"V\n"], b"12 kg\r\n", None,
             "request 2: expected line 'W', got 'V'"),
            (("--match", "any"), [b"?", b"anything"], b"12 kg\r\n13 kg\r\n", None, None),
            (("--on-mismatch", "skip"), [b"X\r\n", b"W\r\n", b"W\r\n"], b"12 kg\r\n13 kg\r\n",
             None, "request 1: expected 'W\\r\\n', got 'X\\r\\n'"),
            (("--on-mismatch", "stop"), [b"W\r\n", b"\x00\r\n"], b"12 kg\r\n", 1,
             "request 2: expected 'W\\r\\n', got '\\x00\\r\\n'"),
        ]
        for options, requests, answers, code, message in cases:
            with self.subTest(options=options, requests=requests):
                p, port = self.serve(talk, *options)
                host = Host(self, port)
                for request in requests:
                    host.sock.sendall(request)
                    time.sleep(0.1)
                self.assertEqual(host.closed(), answers)  # hung up at the end or the mismatch
                if code is None:
                    self.assertTrue(p.wait_status(r"connection 1 \(.*\) closed"), p.text())
                    self.assertExit(p.stop(), 0, p)
                else:
                    self.assertExit(p.finish(), code, p)
                if message:
                    self.assertIn(message, p.text())
                else:
                    self.assertNotIn("expected", p.text())

    def test_loop_and_speed(self):
        p, port = self.serve([("O", 1.0, b"HI\r\n"), ("I", 0.0, b"A\r\n"), ("O", 2.0, b"OK\r\n")],
                             "--loop", "--speed", "10")
        host = Host(self, port)
        for _ in range(2):
            self.assertGreater(host.expect(b"HI\r\n"), 0.05)
            host.sock.sendall(b"A\r\n")
            took = host.expect(b"OK\r\n")
            self.assertGreater(took, 0.15)
            self.assertLess(took, 1.9)
        self.assertExit(p.stop(), 0, p)

    def test_udp_listen(self):
        p, port = self.serve([("I", 0.0, b"PING\n"), ("O", 0.1, b"PONG 1\n"),
                              ("I", 0.0, b"PING\n"), ("O", 0.1, b"PONG 2\n")],
                             channel="udp-listen")
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.settimeout(base.STEP)
        try:
            for answer in (b"PONG 1\n", b"PONG 2\n"):
                sock.sendto(b"PING\n", ("127.0.0.1", port))
                begun = time.monotonic()
                self.assertEqual(sock.recvfrom(100)[0], answer)
                self.assertGreater(time.monotonic() - begun, 0.05)
        finally:
            sock.close()
        self.assertExit(p.stop(), 0, p)

    def test_serial_port(self):
        master, slave = os.openpty()
        try:
            if base.WINE:
                # Wine keeps the terminal's settings as it finds them, so the line is made raw
                # here.
                tty.setraw(slave)
                channel = "com:%d" % base.wine_com_port(self, 200, 50, os.ttyname(slave))
            else:
                channel = "com:" + os.ttyname(slave)
            data, timing = conversation_files([("O", 0.0, b"READY\r\n"), ("I", 0.0, b"R\r"),
                                               ("O", 0.1, b"42\r")])
            self.put("talk.log", data)
            self.put("talk.t", timing)
            p = self.start("--serve", "--conversation", "talk.log", "--timing", "talk.t",
                           "--match", "line", channel)
            got = bytearray()
            deadline = time.monotonic() + base.STEP

            def read_until(data):
                while not got.endswith(data) and time.monotonic() < deadline:
                    ready, _, _ = select.select([master], [], [], 0.1)
                    if ready:
                        got.extend(os.read(master, 100))
                return bytes(got)

            self.assertEqual(read_until(b"READY\r\n"), b"READY\r\n")
            os.write(master, b"R\r\n")
            self.assertEqual(read_until(b"42\r"), b"READY\r\n42\r")
            self.assertExit(p.finish(), 0, p)  # the conversation is over
        finally:
            os.close(master)
            os.close(slave)

    def test_a_conversation_script_recorded_is_served(self):
        need_scriptreplay(self)
        # script writes what went to the command as I and the terminal's output (its echo
        # included) as O; served in turns, the host plays the I side and gets the O side.
        script_records(
            self, "printf 'ready\\n'; read x; sleep 0.2; printf 'got %s\\n' \"$x\"", b"abc\n")
        turns = merged_chunks(self.get("s.log"), self.get("s.t"))
        self.assertIn(("I", b"abc\n"), turns)
        p, port = self.listening("--serve", "--conversation", "s.log", "--timing", "s.t",
                                 "tcp-listen")
        host = Host(self, port)
        answered = None
        for kind, piece in turns:
            if kind == "I":
                host.sock.sendall(piece)
            else:
                took = host.expect(piece)
                if b"got abc" in piece:
                    answered = took
        self.assertEqual(host.closed(), b"")
        self.assertEqual(bytes(host.got), b"".join(d for k, d in turns if k == "O"))
        # The answer came 0.2 s after the request when recorded, and so it does now.
        self.assertGreater(answered, 0.15)
        self.assertExit(p.stop(), 0, p)

    def test_faults_in_turns(self):
        # A device in turns sends each answer out of the faults before it waits for the next
        # request: a merge takes no chunks from beyond it, a split cuts it up (datagrams show
        # where), a stall delays it, and a hang-up cuts the conversation off.
        talk = [("I", 0.0, b"PING\n"), ("O", 0.0, b"A1\n"), ("O", 0.0, b"A2\n"),
                ("O", 0.0, b"A3\n"), ("I", 0.0, b"PING\n"), ("O", 0.0, b"B1\n")]
        cases = [("merge=3", [[b"A1\nA2\nA3\n"], [b"B1\n"]]),
                 ("merge=2", [[b"A1\nA2\n", b"A3\n"], [b"B1\n"]]),
                 ("split=1", [[bytes([c]) for c in b"A1\nA2\nA3\n"], [b"B", b"1", b"\n"]])]
        for fault, answers in cases:
            with self.subTest(fault):
                p, port = self.serve(talk, "--fault", fault, channel="udp-listen")
                sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                sock.settimeout(base.STEP / 3)
                try:
                    for answer in answers:
                        sock.sendto(b"PING\n", ("127.0.0.1", port))
                        self.assertEqual([sock.recvfrom(100)[0] for _ in answer], answer)
                finally:
                    sock.close()
                self.assertExit(p.stop(), 0, p)
                self.assertEqual(p.text().count("faults: --fault %s --seed " % fault), 1)
        talk = [("O", 0.0, b"HELLO\r\n"), ("I", 0.0, b"W\r\n"), ("O", 0.1, b"+0012.345 kg\r\n")]
        # (fault, what comes after the host's request, seconds it takes at least)
        cases = [("disconnect=10", b"+00", 0), ("stall=0.5@7", b"+0012.345 kg\r\n", 0.5)]
        for fault, rest, late in cases:
            with self.subTest(fault):
                p, port = self.serve(talk, "--fault", fault)
                host = Host(self, port)
                host.expect(b"HELLO\r\n")
                host.sock.sendall(b"W\r\n")
                begun = time.monotonic()
                self.assertEqual(host.closed(), rest)
                self.assertGreaterEqual(time.monotonic() - begun, late)
                self.assertExit(p.stop(), 0, p)



class OneWayTest(OvcatCase):
    """A conversation's files replayed one way: file: and --serve with the conversation's
    timing play what came from the device, at its times; a --record beside --conversation
    writes its own timing next to it."""

    LOG = (b"Script started on 2027-01-01 00:00:00+00:00 [COMMAND=\"ovcat\"]\n"
           b"READ\r\n12.5 kg\r\nREAD\r\n12.7 kg\r\n\nScript done on 2027-01-01\n")
    TIMING = (b"H 0.000000 START_TIME x\nI 0.100000 6\nO 0.400000 9\nI 0.200000 6\n"
              b"O 0.400000 9\n")
    DEVICE = b"12.5 kg\r\n12.7 kg\r\n"  # its last byte came 1.1 s after the start

    def test_the_device_side_is_played(self):
        self.put("c.log", self.LOG)
        self.put("c.t", self.TIMING)
        for speed in ("1", "4"):
            with self.subTest(speed=speed):
                started = time.monotonic()
                code, out, err = self.run_ovcat("--speed", speed, "--timing", "c.t",
                                                "file:c.log")
                self.assertExit(code, 0, err)
                self.assertEqual(out, self.DEVICE)
                # A recorded time is a minimum.
                self.assertGreaterEqual(time.monotonic() - started, 1.1 / float(speed))

    def test_the_device_side_is_served(self):
        self.put("c.log", self.LOG)
        self.put("c.t", self.TIMING)
        got = bytearray()

        def host(conn):
            conn.settimeout(base.STEP)
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                got.extend(data)

        peer = TcpPeer(host)
        p = self.start("--serve", "c.log", "--timing", "c.t", "tcp:127.0.0.1:%d" % peer.port)
        self.assertExit(p.finish(), 0, p)
        peer.join()
        self.assertEqual(bytes(got), self.DEVICE)

    def test_a_conversation_with_nothing_from_the_device(self):
        self.put("c.log", b"Script started on x\nREAD\r\n")
        self.put("c.t", b"I 0.1 6\n")
        code, _, err = self.run_ovcat("--timing", "c.t", "file:c.log")
        self.assertExit(code, 1, err)
        self.assertIn("ovcat: --timing c.t: the conversation holds nothing from the device to "
                      "play", err)

    def record_beside(self, record, second=()):
        """Records a device that sends two chunks into record and a conversation; returns
        ovcat's standard error."""
        def device(conn):
            conn.sendall(b"abc")
            time.sleep(0.2)
            conn.sendall(b"defg")

        peer = TcpPeer(device)
        p = self.start("--record", record, "--conversation", "c.log", "--timing", "c.t",
                       "tcp:127.0.0.1:%d" % peer.port, *second, stdin=subprocess.DEVNULL)
        self.assertExit(p.finish(), 0, p)
        peer.join()
        self.assertEqual(self.get(record), b"abcdefg")
        return p.text()

    def test_a_recording_beside_a_conversation_gets_its_own_timing(self):
        cases = [("dev.rec", "dev.timing", ()), ("noext", "noext.timing", ()),
                 ("b.rec", "b.timing", ("tcp-listen:%d" % base.free_port(),))]
        for record, timing, second in cases:
            with self.subTest(record=record, bridge=bool(second)):
                err = self.record_beside(record, second)
                self.assertIn("ovcat: --record %s: its timing goes to %s (--timing c.t is the "
                              "conversation's)" % (record, timing), err)
                lines = [l.split() for l in self.get(timing).decode().splitlines()]
                self.assertTrue(lines)
                self.assertTrue(all(len(l) == 2 and float(l[0]) >= 0 for l in lines), lines)
                self.assertEqual(sum(int(l[1]) for l in lines), 7)
                # The conversation keeps its own.
                self.assertEqual(b"".join(piece for kind, piece in
                                          chunks_of(self.get("c.log"), self.get("c.t"))
                                          if kind == "O"), b"abcdefg")

    def test_a_recording_whose_timing_would_be_the_conversations(self):
        for args in (("--record", "c.rec", "--conversation", "c.log", "--timing", "c.timing"),
                     ("--record", "c", "--conversation", "c.timing", "--timing", "c.t")):
            with self.subTest(args=args):
                code, _, err = self.run_ovcat(*(args + ("tcp:127.0.0.1:1",)))
                self.assertExit(code, 2, err)
                self.assertIn(": its timing would go to c.timing, a file of the conversation's; "
                              "name the recording otherwise", err)


# The kernel's arrival time of a datagram: on 127.0.0.1 it is taken while the sender's send is
# under way, so the gap between two arrivals is at least the time from the end of one send to
# the start of the next, whatever the receiving thread was doing.
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


def stamped_datagrams(sock, count, on_each=None):
    """count datagrams from sock as (kernel arrival time, bytes); on_each(n) after the n-th."""
    sock.settimeout(base.STEP)
    got = []
    while len(got) < count:
        data, ancillary, _, _ = sock.recvmsg(65536, 64)
        stamp = None
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                seconds, nanoseconds = struct.unpack("qq", value[:16])
                stamp = seconds + nanoseconds / 1e9
        assert stamp is not None, "no arrival time"
        got.append((stamp, data))
        if on_each:
            on_each(len(got))
    return got


class PaceTest(OvcatCase):
    """A recorded delay is the least time between two chunks, even after ovcat fell behind."""

    DELAY = 0.05
    CHUNKS = 14

    def test_a_late_chunk_does_not_shorten_the_delays_after_it(self):
        chunks = [b"%02d" % i for i in range(self.CHUNKS)]
        self.put("dev.rec", b"".join(chunks))
        self.put("dev.t", b"".join(b"%.6f 2\n" % self.DELAY for _ in chunks))
        data, timing = conversation_files([("I", 0.0, b"GO")] +
                                          [("O", self.DELAY, c) for c in chunks])
        self.put("talk.log", data)
        self.put("talk.t", timing)
        for serve in (("--serve", "dev.rec", "--timing", "dev.t"),
                      ("--serve", "--conversation", "talk.log", "--timing", "talk.t")):
            with self.subTest(serve=serve):
                p, port = self.listening(*(serve + ("udp-listen",)))
                host = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                self.addCleanup(host.close)
                host.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
                host.bind(("127.0.0.1", 0))
                host.sendto(b"GO", ("127.0.0.1", port))

                # ovcat stopped for a while after the second chunk falls behind its schedule;
                # what comes after must still keep the recorded delays apart.
                def pause(n):
                    if n == 2:
                        os.kill(p.proc.pid, signal.SIGSTOP)
                        time.sleep(8 * self.DELAY)
                        os.kill(p.proc.pid, signal.SIGCONT)

                got = stamped_datagrams(host, self.CHUNKS, pause)
                self.assertEqual([d for _, d in got], chunks)
                gaps = [b[0] - a[0] for a, b in zip(got, got[1:])]
                # The chunk due while ovcat was stopped goes at once; each one after it waits.
                for n, gap in enumerate(gaps, 2):
                    self.assertGreaterEqual(gap, self.DELAY, "chunk %d, gaps %s" % (n, gaps))
                self.assertExit(p.stop(), 0, p)


class RecordingStartTest(OvcatCase):
    """The files of --record, --timing and --conversation are opened only once the channel is,
    and --append goes on after what they hold."""

    OLD = {"keep.rec": b"KEEP", "keep.t": b"0.500000 4\n", "keep.log": b"OLD CONVERSATION"}

    def test_a_run_that_cannot_open_its_channel_leaves_the_files_as_they_were(self):
        closed = free_port()
        busy_tcp = socket.socket()
        busy_tcp.bind(("127.0.0.1", 0))
        busy_tcp.listen(1)
        self.addCleanup(busy_tcp.close)
        busy_udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        busy_udp.bind(("127.0.0.1", 0))
        self.addCleanup(busy_udp.close)
        # A device that is there: its connections wait in the backlog, never accepted.
        device = socket.socket()
        device.bind(("127.0.0.1", 0))
        device.listen(8)
        self.addCleanup(device.close)
        channels = [
            ["tcp:127.0.0.1:%d" % closed],
            ["tcp-listen:%d" % busy_tcp.getsockname()[1]],
            ["udp-listen:%d" % busy_udp.getsockname()[1]],
            # Bridges: the first side cannot connect, or the second cannot listen.
            ["tcp:127.0.0.1:%d" % closed, "tcp-listen:%d" % free_port()],
            ["tcp:127.0.0.1:%d" % device.getsockname()[1],
             "tcp-listen:%d" % busy_tcp.getsockname()[1]],
        ]
        if not base.WINE:
            channels.append(["com:" + os.path.join(self.dir, "no-such-tty")])
        files = [("--record", "keep.rec", "--conversation", "keep.log", "--timing", "keep.t"),
                 ("--record", "keep.rec", "--timing", "keep.t")]
        for channel in channels:
            for options in files:
                with self.subTest(channel=channel, options=options):
                    for name, data in self.OLD.items():
                        self.put(name, data)
                    code, out, err = self.run_ovcat(*(options + ("-n",) + tuple(channel)))
                    self.assertExit(code, 1, err)
                    for name, data in self.OLD.items():
                        self.assertEqual(self.get(name), data, name)

    def record(self, chunks, *options):
        """Records a device that sends chunks (0.1 s apart) and hangs up."""
        def device(conn):
            for chunk in chunks:
                conn.sendall(chunk)
                time.sleep(0.1)

        peer = TcpPeer(device)
        code, out, err = self.run_ovcat(*(options + ("-n", "tcp:127.0.0.1:%d" % peer.port)))
        peer.join()
        self.assertExit(code, 0, err)
        self.assertEqual(out, b"".join(chunks))
        return err

    def timing_of(self, name):
        return [(float(d), int(n)) for d, n in
                (line.split() for line in self.get(name).decode().splitlines() if line.strip())]

    def test_append_goes_on_after_the_recording_and_its_timing(self):
        self.put("keep.rec", b"KEEP")
        self.put("keep.t", b"0.500000 4\n")
        self.record([b"MORE", b"DATA"], "--append", "--record", "keep.rec", "--timing", "keep.t")
        self.assertEqual(self.get("keep.rec"), b"KEEPMOREDATA")
        timing = self.timing_of("keep.t")
        self.assertEqual(timing[0], (0.5, 4))
        self.assertEqual(sum(n for _, n in timing), 12)
        # Played back, the timing still matches the bytes: all of them, none left over.
        code, out, err = self.run_ovcat("--timing", "keep.t", "--speed", "10", "file:keep.rec")
        self.assertExit(code, 0, err)
        self.assertEqual(out, b"KEEPMOREDATA")

        # A recording made without timing (none, or an empty file): its bytes get an entry of
        # their own first.
        for timing in (None, b"\n"):
            with self.subTest(timing=timing):
                self.put("plain.rec", b"OLD")
                if timing is None:
                    if os.path.exists(os.path.join(self.dir, "plain.t")):
                        os.remove(os.path.join(self.dir, "plain.t"))
                else:
                    self.put("plain.t", timing)
                self.record([b"NEW"], "--append", "--record", "plain.rec", "--timing", "plain.t")
                self.assertEqual(self.get("plain.rec"), b"OLDNEW")
                self.assertEqual(self.timing_of("plain.t")[0], (0.0, 3))
                self.assertEqual(sum(n for _, n in self.timing_of("plain.t")), 6)

        # Without --append the files start again.
        self.record([b"ONLY"], "--record", "keep.rec", "--timing", "keep.t")
        self.assertEqual(self.get("keep.rec"), b"ONLY")
        self.assertEqual(sum(n for _, n in self.timing_of("keep.t")), 4)

    def test_append_refuses_files_that_do_not_go_together(self):
        # A timing file that covers more than the recording, and a conversation whose timing
        # file is not its own: nothing is touched, and the channel is not even tried.
        self.put("short.rec", b"AB")
        self.put("long.t", b"0.1 5\n")
        self.put("c.log", b"Script started on x\nHELLO")
        self.put("c.t", b"O 0.1 9\n")
        for options, message in (
                (("--record", "short.rec", "--timing", "long.t"), "more than the 2 bytes"),
                (("--conversation", "c.log", "--timing", "c.t"), "run past the end of c.log")):
            with self.subTest(options=options):
                before = {name: self.get(name) for name in ("short.rec", "long.t", "c.log", "c.t")}
                code, out, err = self.run_ovcat(*(("--append",) + options +
                                                  ("-n", "tcp:127.0.0.1:%d" % free_port())))
                self.assertIn(message, err)
                self.assertIn("--append goes on only after", err)
                self.assertNotIn("connect", err)
                self.assertExit(code, 1, err)
                for name, data in before.items():
                    self.assertEqual(self.get(name), data, name)
        for args in (("--append", "-n", "tcp:127.0.0.1:1"),
                     ("--append", "--serve", "short.rec", "tcp-listen:1")):
            with self.subTest(args=args):
                code, out, err = self.run_ovcat(*args)
                self.assertIn("--append goes with --record or --conversation", err)
                self.assertExit(code, 2, err)

    def test_append_goes_on_with_a_conversation(self):
        def device(conn):
            conn.sendall(b"HELLO\r\n")
            request = b""
            while not request.endswith(b"\n"):
                piece = conn.recv(100)
                if not piece:
                    return
                request += piece
            conn.sendall(b"ANSWER " + request)

        for n in (1, 2):
            peer = TcpPeer(device)
            p = self.start("--append", "--conversation", "c.log", "--timing", "c.t",
                           "tcp:127.0.0.1:%d" % peer.port)
            self.assertTrue(p.wait_output(7), p.text())
            p.send(b"W%d\r\n" % n)
            self.assertTrue(p.wait_output(7 + 11), p.text())
            p.close_input()
            peer.join()
            self.assertExit(p.finish(), 0, p)
        data, timing = self.get("c.log"), self.get("c.t")
        # The second run's greeting follows the first run's answer in the device's stream.
        talk = [("O", b"HELLO\r\n"), ("I", b"W1\r\n"), ("O", b"ANSWER W1\r\nHELLO\r\n"),
                ("I", b"W2\r\n"), ("O", b"ANSWER W2\r\n")]
        self.assertEqual(merged_chunks(data, timing), talk)
        self.assertEqual(data.count(b"Script started on"), 1)
        self.assertEqual(data.count(b"Script done on"), 1)
        code, out, err = self.run_ovcat("--show", "c.log", "--timing", "c.t")
        self.assertExit(code, 0, err)
        shown = []
        for kind, _, piece in shown_chunks(out):
            if shown and shown[-1][0] == kind:
                shown[-1] = (kind, shown[-1][1] + piece)
            else:
                shown.append((kind, piece))
        self.assertEqual(shown, talk)
        need_scriptreplay(self)
        self.assertEqual(scriptreplay(self.dir, "c.log", "c.t", "out"),
                         b"HELLO\r\nANSWER W1\r\nHELLO\r\nANSWER W2\r\n")
        self.assertEqual(scriptreplay(self.dir, "c.log", "c.t", "in"), b"W1\r\nW2\r\n")


class FileOptionTest(OvcatCase):
    """Every option that names a file says so when it names a directory."""

    def test_a_directory_is_named_as_one(self):
        os.mkdir(os.path.join(self.dir, "d"))
        self.put("rec", b"DATA")
        self.put("rec.t", b"0.1 4\n")
        self.put("c.log", b"Script started on x\nW\r\n")
        self.put("c.t", b"I 0.1 3\n")
        closed = "tcp:127.0.0.1:%d" % free_port()
        listen = "tcp-listen:%d" % free_port()
        cases = [
            (("--record", "d", closed), "--record", 1),
            (("--record", "rec", "--timing", "d", closed), "--timing", 1),
            (("--conversation", "d", "--timing", "c.t", closed), "--conversation", 1),
            (("--conversation", "c.log", "--timing", "d", closed), "--timing", 1),
            (("--record", "d", closed, listen), "--record", 1),
            (("--serve", "d", listen), "--serve", 1),
            (("--serve", "rec", "--timing", "d", listen), "--timing", 1),
            (("--serve", "--conversation", "d", "--timing", "c.t", listen), "--conversation", 1),
            (("--serve", "--conversation", "c.log", "--timing", "d", listen), "--timing", 1),
            (("--timing", "d", "file:rec"), "--timing", 1),
            (("--show", "d", "--timing", "c.t"), "--show", 1),
            (("--show", "c.log", "--timing", "d"), "--timing", 1),
            (("--fault", "drop=0.1", "--fault-log", "d", "--serve", "rec", listen),
             "--fault-log", 1),
        ]
        if not base.WINE:  # ovcat.exe has no mqtt://
            cases += [
                (("--password-file", "d", closed, "mqtt://u@127.0.0.1:1/t"), "--password-file",
                 2),
                (("--cafile", "d", closed, "mqtts://127.0.0.1:1/t"), "--cafile", 2),
            ]
        for args, option, code in cases:
            with self.subTest(args=args):
                got, out, err = self.run_ovcat(*args)
                self.assertIn("%s d: is a directory, not a file" % option, err)
                self.assertNotIn("listening", err)
                self.assertExit(got, code, err)
        self.assertEqual(self.get("rec"), b"DATA")


if __name__ == "__main__":
    base.main(sys.modules[__name__])
