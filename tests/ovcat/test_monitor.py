#!/usr/bin/env python3
"""ovcat --monitor: the page beside a run, its event stream and its commands, over HTTP on
127.0.0.1, as a browser would ask for them.

    test_monitor.py --ovcat PATH --recordings DIR [--wine WINE_RUN BUILD_DIR] -- [unittest args]

The process helpers and the command line are test_ovcat.py's. An ovcat built without the
monitor (the Windows one) is only checked to say so.
"""

import base64
import http.client
import json
import os
import queue
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_ovcat as base  # noqa: E402
from test_ovcat import OvcatCase, SCALE, connect_with_retry, free_port, sample, STEP  # noqa: E402
from test_bridge import Device, pattern, recv_exactly  # noqa: E402

WITHOUT = "this ovcat was built without the monitor (--monitor)"


def built_with_monitor():
    r = subprocess.run(base.command(["--monitor", "0", "--no-input", "file:nothing"]),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=STEP)
    return WITHOUT.encode() not in r.stderr


class EventStream:
    """A browser's event stream, read on a thread: the units and the latest rows."""

    def __init__(self, port, token=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=STEP)
        path = "/events" + ("?token=" + token if token else "")
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" %
                           (path, port)).encode())
        self.units = []
        self.rows = None
        self.head = b""
        self.ended = False
        self.changed = threading.Condition()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        buffer = b""
        with_head = False
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                with self.changed:
                    self.ended = True
                    self.changed.notify_all()
                return
            buffer += data
            if not with_head and b"\r\n\r\n" in buffer:
                self.head, buffer = buffer.split(b"\r\n\r\n", 1)
                with_head = True
            while with_head and b"\n\n" in buffer:
                event, buffer = buffer.split(b"\n\n", 1)
                fields = dict(line.split(b": ", 1) for line in event.split(b"\n") if b": " in line)
                with self.changed:
                    if fields.get(b"event") == b"units":
                        for unit in json.loads(fields[b"data"]):
                            unit["bytes"] = base64.b64decode(unit["b"], validate=True)
                            unit["label"] = bytes.fromhex(unit["l"]).decode()
                            self.units.append(unit)
                    elif fields.get(b"event") == b"rows":
                        self.rows = json.loads(fields[b"data"])
                    self.changed.notify_all()

    def wait(self, done, timeout=STEP):
        deadline = time.monotonic() + timeout
        with self.changed:
            while not done() and not self.ended:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.changed.wait(min(left, 0.1))
            return done()

    def row(self, name_part):
        for row in (self.rows or {}).get("rows", []):
            if name_part in row["name"]:
                return row
        return None

    def close(self):
        self.sock.close()
        self.thread.join(STEP)


def request(port, method, path, body=None, headers=None, host=None):
    """One request; returns (status, headers, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=STEP)
    conn.putrequest(method, path, skip_host=True)
    conn.putheader("Host", "127.0.0.1:%d" % port if host is None else host)
    for key, value in (headers or {}).items():
        conn.putheader(key, value)
    data = body.encode() if isinstance(body, str) else body
    conn.putheader("Content-Length", str(len(data or b"")))
    conn.endheaders(data)
    reply = conn.getresponse()
    result = (reply.status, dict(reply.getheaders()), reply.read())
    conn.close()
    return result


class MonitorCase(OvcatCase):
    def setUp(self):
        super().setUp()
        if not hasattr(MonitorCase, "built"):
            MonitorCase.built = built_with_monitor()
        if not MonitorCase.built:
            self.skipTest("this ovcat is built without the monitor (MonitorBuildTest checks it "
                          "says so)")

    def monitored(self, *args, **kwargs):
        """Starts ovcat with --monitor on a port the system picks; returns (process, port,
        token) once the monitor's address is shown."""
        p = self.start(*args, **kwargs)
        self.assertTrue(p.wait_status(r"monitor: http://[0-9.]+:\d+/"), p.text())
        found = re.search(r"monitor: http://[0-9.]+:(\d+)/(?:\?token=([0-9a-f]+))?", p.text())
        return p, int(found.group(1)), found.group(2)


class MonitorBuildTest(OvcatCase):
    def test_without_the_monitor_it_says_so(self):
        if built_with_monitor():
            self.skipTest("this ovcat has the monitor")
        code, _, err = self.run_ovcat("--monitor", "0", "-n", "tcp:127.0.0.1:9")
        self.assertExit(code, 2, err)
        self.assertIn(WITHOUT, err)


class MonitorPageTest(MonitorCase):
    def test_the_page_and_the_stream_show_a_served_recording(self):
        # The scale's 42 s at ten times their pace: the stream follows the run from its start.
        self.put_sample(SCALE)
        # A --plot before the channel takes one rule, not the channel too.
        p, port, token = self.monitored("--monitor", "0", "--timing", "weighing-scale.timing",
                                        "--speed", "10", "-n", "--plot", "csv:3", "--plot",
                                        "pairs", "file:" + SCALE)
        self.assertIsNone(token)
        for path, kind in (("/", "text/html"), ("/monitor.js", "text/javascript"),
                           ("/monitor.css", "text/css")):
            status, headers, body = request(port, "GET", path)
            self.assertEqual(status, 200, body)
            self.assertTrue(headers["Content-Type"].startswith(kind), headers)
            # The page loads nothing from another origin.
            self.assertIn("default-src 'none'", headers["Content-Security-Policy"])
            self.assertNotIn(b"http", body.replace(b"http-equiv", b""))
        stream = EventStream(port)
        recording = sample(SCALE)
        received = lambda: b"".join(u["bytes"] for u in stream.units if u["i"])  # noqa: E731
        self.assertTrue(stream.wait(lambda: len(received()) >= len(recording)),
                        "%d of %d bytes; %s" % (len(received()), len(recording), p.text()))
        self.assertEqual(received(), recording)
        self.assertEqual([u["q"] for u in stream.units], list(range(len(stream.units))))
        self.assertTrue(all(u["label"] == "file:" + SCALE for u in stream.units))
        # The rows come twice a second: the last one counts every byte and chunk.
        self.assertTrue(stream.wait(lambda: stream.row(SCALE) is not None and
                                    stream.row(SCALE)["in_bytes"] == len(recording)),
                        stream.rows)
        self.assertEqual(stream.row(SCALE)["in_chunks"], len(stream.units))
        self.assertFalse(stream.rows["send"])
        self.assertEqual(stream.rows["plots"], ["csv:3", "pairs"])
        self.assertExit(p.finish(), 0, p)
        self.assertTrue(stream.wait(lambda: stream.ended), "the stream did not end with the run")
        stream.close()

    def test_a_listener_s_clients_come_and_go_in_the_rows(self):
        port = free_port()
        p, mport, _ = self.monitored("--monitor", "0", "-n", "tcp-listen:%d" % port)
        stream = EventStream(mport)
        client = connect_with_retry(port)
        self.assertTrue(p.wait_status(r"connection 1 .* accepted"), p.text())
        client.sendall(b"hello")
        self.assertTrue(stream.wait(lambda: stream.row("connection 1") is not None and
                                    stream.row("connection 1")["in_bytes"] == 5), stream.rows)
        self.assertTrue(stream.wait(lambda: any(u["bytes"] == b"hello" for u in stream.units)))
        client.close()
        self.assertTrue(stream.wait(lambda: stream.row("connection 1") is None), stream.rows)
        self.assertEqual(stream.row("tcp-listen")["in_bytes"], 5)
        self.assertExit(p.stop(), 0, p)
        stream.close()


class MonitorSafetyTest(MonitorCase):
    def test_requests_without_the_host_or_the_header_are_refused(self):
        p, port, _ = self.monitored("--monitor", "0", "-n", "tcp-listen:%d" % free_port())
        cases = [
            ("GET", "/", {}, "127.0.0.1:%d" % port, 200),
            ("GET", "/", {}, "localhost:%d" % port, 200),
            # A name a DNS rebinding points here, or another port, is not this server.
            ("GET", "/", {}, "attacker.example:%d" % port, 403),
            ("GET", "/events", {}, "attacker.example:%d" % port, 403),
            ("GET", "/", {}, "127.0.0.1:%d" % (port + 1), 403),
            ("GET", "/", {}, "", 403),
            # A cross-site form can post, but not with a header of its own.
            ("POST", "/send", {}, None, 403),
            ("POST", "/send", {"X-Monitor-Token": "none"}, None, 403),  # sending is off
            ("POST", "/send", {"X-Monitor-Token": "none"}, "attacker.example:%d" % port, 403),
            ("PUT", "/", {}, None, 405),
            ("GET", "/nothing", {}, None, 404),
        ]
        for method, path, headers, host, expected in cases:
            with self.subTest(method=method, path=path, headers=headers, host=host):
                status, _, body = request(port, method, path, "line", headers, host)
                self.assertEqual(status, expected, body)
        _, _, body = request(port, "POST", "/send", "line", {"X-Monitor-Token": "none"})
        self.assertIn(b"sending is off", body)
        self.assertExit(p.stop(), 0, p)

    def test_a_token_guards_every_request(self):
        with open(os.path.join(self.dir, "token"), "w") as f:
            f.write("s3cret-token\nsecond line\n")
        p, port, shown = self.monitored("--monitor", "127.0.0.1:0", "--monitor-token", "token",
                                        "-n", "tcp-listen:%d" % free_port())
        self.assertIsNone(shown, "a token of the user's own is not shown")
        self.assertNotIn("s3cret", p.text())
        cases = [("/", {}, 403), ("/?token=wrong", {}, 403), ("/?token=s3cret-token", {}, 200),
                 ("/", {"X-Monitor-Token": "s3cret-token"}, 200),
                 ("/events", {}, 403), ("/monitor.js?token=s3cret-token", {}, 200)]
        for path, headers, expected in cases:
            with self.subTest(path=path, headers=headers):
                status, _, body = request(port, "GET", path, None, headers)
                self.assertEqual(status, expected, body)
        status, _, _ = request(port, "POST", "/send?token=s3cret-token", "x")
        self.assertEqual(status, 403)
        self.assertExit(p.stop(), 0, p)

    def test_another_address_gets_a_token_made_up_for_the_run(self):
        self.need_second_loopback()
        p, port, token = self.monitored("--monitor", "127.0.0.2:0", "-q", "-n",
                                        "tcp-listen:127.0.0.1:%d" % free_port())
        self.assertRegex(token or "", r"^[0-9a-f]{32}$", "shown even with --quiet: " + p.text())

        def get(path):
            conn = http.client.HTTPConnection("127.0.0.2", port, timeout=STEP)
            conn.request("GET", path)
            reply = conn.getresponse()
            reply.read()
            conn.close()
            return reply.status

        self.assertEqual(get("/"), 403)
        self.assertEqual(get("/?token=" + "0" * 32), 403)
        self.assertEqual(get("/?token=" + token), 200)
        self.assertExit(p.stop(), 0, p)


class MonitorSendTest(MonitorCase):
    def test_a_line_from_the_page_goes_to_the_channel(self):
        for lines, expected in (([], b"MOTOR ON\n"), (["--lines", "crlf"], b"MOTOR ON\r\n")):
            with self.subTest(lines=lines):
                device = Device()
                # A port the system picks is shown even with --quiet.
                p, port, _ = self.monitored(*(lines + ["-q", "--monitor", "0", "--monitor-send",
                                                       "-n", "tcp:127.0.0.1:%d" % device.port]))
                conn = device.accept()
                status, _, body = request(port, "POST", "/send", "MOTOR ON",
                                          {"X-Monitor-Token": "none"})
                self.assertEqual(status, 200, body)
                self.assertEqual(recv_exactly(conn, len(expected)), expected)
                stream = EventStream(port)
                self.assertTrue(stream.wait(lambda: stream.rows is not None))
                self.assertTrue(stream.rows["send"])
                self.assertTrue(stream.wait(
                    lambda: any(not u["i"] and u["bytes"] == expected for u in stream.units)),
                    stream.units)
                stream.close()
                conn.close()
                self.assertExit(p.finish(), 0, p)
                device.close()

    def test_usage(self):
        self.assertUsageErrors([
            (["--monitor-send", "-n", "tcp:127.0.0.1:9"], "--monitor-send goes with --monitor"),
            (["--monitor-token", "t", "-n", "tcp:127.0.0.1:9"],
             "--monitor-token goes with --monitor"),
            (["--monitor", "70000", "-n", "tcp:127.0.0.1:9"], "--monitor 70000: expected [ADDR:]PORT, PORT from 0 to 65535"),
            (["--monitor", "host.example:80", "-n", "tcp:127.0.0.1:9"],
             "--monitor host.example:80: ADDR is a local IPv4 address"),
            (["--monitor", "0", "--monitor-send", "tcp:127.0.0.1:9", "tcp-listen:9"],
             "--monitor-send goes with one channel, not a bridge"),
            (["--monitor", "0", "--monitor-send", "--serve", "x.rec", "tcp-listen:9"],
             "--monitor-send goes with one channel, without --serve"),
            (["--plot", "pairs", "-n", "tcp:127.0.0.1:9"], "--plot goes with --monitor"),
        ] + [(["--monitor", "0", "--plot", rule, "-n", "tcp:127.0.0.1:9"],
              "--plot %s: %s" % (rule, said)) for rule, said in [
            ("csv:0", "expected csv:N[,N...], columns from 1"),
            ("csv:2,,3", "expected csv:N[,N...], columns from 1"),
            ("nmea:GGA", "expected nmea:SENTENCE:N[,N...], as nmea:GGA:9"),
            ("json:", "expected json:FIELD[,FIELD...]"),
            ("regex:([0-9]+", "not a regular expression"),
            ("regex:[0-9]+", "the pattern needs a group (...) for each number"),
            ("pairs:x", "pairs takes nothing after it"),
            ("sum:3", "expected regex:, csv:, pairs, json: or nmea:"),
        ]], "ovcat: ")


class MonitorBrowserTest(MonitorCase):
    """The page in headless Chromium (Debian's), driven by playwright-core from the build
    folder's npm packages; skipped when either is missing."""

    def browser(self):
        chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        node = shutil.which("node")
        build = os.path.dirname(os.path.dirname(base.OVCAT))
        driver = os.path.join(build, "tools", "ovcat", "monitor-npm", "node_modules",
                              "playwright-core")
        if base.WINE or not chromium or not node or not os.path.isdir(driver):
            self.skipTest("needs chromium, node and playwright-core (npm) in the build folder")
        shots = os.path.join(build, "tests", "monitor-screenshots")
        os.makedirs(shots, exist_ok=True)
        return node, driver, chromium, shots

    def test_the_page_plots_the_weights_pauses_and_shows_hex(self):
        node, driver, chromium, shots = self.browser()
        self.put_sample(SCALE)
        recording = sample(SCALE)
        weights = [float(line.split(b",")[2].split()[0]) for line in recording.splitlines()]
        p, port, _ = self.monitored("--monitor", "0", "--plot", "csv:3", "--timing",
                                    "weighing-scale.timing", "--speed", "4", "-n",
                                    "file:" + SCALE)
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "monitor_browser.js")
        r = subprocess.run([node, script, driver, chromium, "http://127.0.0.1:%d/" % port, shots,
                            "5", str(len(weights))], capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr.decode("latin-1"))
        seen = json.loads(r.stdout)
        self.assertEqual(seen["errors"], [])
        self.assertEqual(seen["foreign"], [], "the page asked another origin")
        plot = seen["plots"][0]
        self.assertEqual(plot["rule"], "csv:3")
        self.assertEqual(plot["series"]["column 3"], weights)
        self.assertEqual(plot["times"], sorted(plot["times"]))
        self.assertTrue(seen["pausedSame"], "the paused view changed")
        self.assertRegex(seen["resumeLabel"], r"resume \(\d+ new\)")
        self.assertTrue(seen["caughtUp"], "the resumed view does not show the latest unit")
        self.assertIn("file:" + SCALE, seen["table"])
        self.assertEqual(seen["rows"][0]["in_bytes"], len(recording))
        # The hex view's rows are the recording's bytes.
        dumped = bytearray()
        for line in seen["hex"].split("\n"):
            if re.match(r"^  [0-9a-f]{8}  ", line):
                dumped += bytes.fromhex(line[12:60])
        self.assertEqual(bytes(dumped), recording)
        if seen["drawn"] == 0:
            self.assertIn("without the plotting library", seen["table"] + r.stdout.decode())
        self.assertExit(p.finish(), 0, p)
        for name in ("monitor-text.png", "monitor-hex.png"):
            self.assertGreater(os.path.getsize(os.path.join(shots, name)), 1000)


class MonitorBridgeTest(MonitorCase):
    def test_a_browser_that_never_reads_holds_back_nobody_and_is_counted(self):
        # The device sends 32 MiB in pieces of 2 KiB, paced so that most are chunks of their own
        # (some thousands of units, each shown as 2 KiB of hex: more than the socket's buffers
        # and the browser's queue of 1 MiB hold); a browser whose receive buffer is kept small
        # asks for the event stream and never reads it.
        data = pattern(32 << 20)
        device = Device()
        port = free_port()
        p, mport, _ = self.monitored("--monitor", "0", "-n", "tcp:127.0.0.1:%d" % device.port,
                                     "tcp-listen:%d" % port)
        conn = device.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        client = connect_with_retry(port)
        self.assertTrue(p.wait_status(r"B connection 1 .* accepted"), p.text())
        stalled = socket.socket()
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.connect(("127.0.0.1", mport))
        stalled.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % mport)

        def send():
            for i in range(0, len(data), 2048):
                conn.sendall(data[i:i + 2048])
                time.sleep(0.0002)

        sender = threading.Thread(target=send)
        sender.start()
        got = recv_exactly(client, len(data), timeout=STEP)
        sender.join(STEP)
        self.assertTrue(got == data, "%d of %d bytes reached the client" % (len(got), len(data)))
        # A browser that reads sees the one that does not, and what it lost.
        watcher = EventStream(mport)
        self.assertTrue(watcher.wait(lambda: watcher.rows is not None), p.text())
        others = [b for b in watcher.rows["browsers"] if b["id"] != watcher.rows["you"]]
        self.assertEqual(len(others), 1, watcher.rows)
        self.assertGreater(others[0]["lost"], 0, watcher.rows)
        self.assertLessEqual(others[0]["behind"], 1 << 20, watcher.rows)
        self.assertEqual(watcher.row("B tcp-listen")["out_bytes"], len(data))
        self.assertEqual(watcher.row("A tcp:")["in_bytes"], len(data))
        watcher.close()
        client.close()
        # The run ends at an interrupt, the stalled browser still connected.
        self.assertExit(p.stop(), 0, p)
        self.assertRegex(p.text(), r"monitor: browser 1 fell behind: \d+ units not shown to it")
        stalled.close()
        conn.close()
        device.close()



def post(port, path, body="", host=None):
    """A command as the page sends it (with the header); returns (status, body)."""
    status, _, reply = request(port, "POST", path, body, {"X-Monitor-Token": "none"}, host)
    return status, reply


def listening_monitored(case, *args):
    """case.monitored(*args) with PORT in its listener's channel a free port, tried again when
    another program took the port first; returns (process, monitor's port, listener's port)."""
    at = [i for i, a in enumerate(args) if "-listen:PORT" in a][0]
    kind = socket.SOCK_DGRAM if args[at].startswith("udp") else socket.SOCK_STREAM
    for _ in range(5):
        port = free_port(kind)
        given = args[:at] + (args[at].replace("PORT", str(port)),) + args[at + 1:]
        p, mport, _ = case.monitored(*given)
        if p.wait_status(r"listening|listen failed") and "10048" not in p.text():
            return p, mport, port
        p.kill()
        case.procs.remove(p)
    case.fail("no free port")


def refusing_port(case):
    """A TCP port on 127.0.0.1 that refuses connections while the test runs (bound, never
    listening: no other program can take it meanwhile)."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    case.addCleanup(sock.close)
    return sock.getsockname()[1]


def timing_entries(text):
    """A conversation's timing file as (kind, delay, rest) for each entry."""
    entries = []
    for line in text.decode().splitlines():
        kind, delay, rest = (line.split(" ", 2) + [""])[:3]
        entries.append((kind, float(delay), rest))
    return entries


class MonitorMarkTest(MonitorCase):
    def test_a_mark_goes_into_the_log_between_the_chunks_around_it(self):
        device = Device()
        p, port, _ = self.monitored("--monitor", "0", "--conversation", "c.log", "--timing", "c.t",
                                    "-n", "tcp:127.0.0.1:%d" % device.port)
        conn = device.accept()
        stream = EventStream(port)
        self.assertTrue(stream.wait(lambda: stream.rows is not None and stream.rows["mark"]),
                        stream.rows)
        conn.sendall(b"before\n")
        self.assertTrue(stream.wait(lambda: any(u["bytes"] == b"before\n" for u in stream.units)))
        # The note as the log keeps it: one line, control characters as spaces.
        notes = [("valve opened", "valve opened"), ("", ""), ("two\nlines", "two"),
                 ("tab\there", "tab here")]
        for number, (note, kept) in enumerate(notes, 1):
            with self.subTest(note=note):
                status, body = post(port, "/mark", note)
                self.assertEqual(status, 200, body)
                self.assertRegex(body.decode(), r"^mark %d at \d+\.\d{3} s\n$" % number)
        # A command without the header is refused, as every other.
        status, _, body = request(port, "POST", "/mark", "no header")
        self.assertEqual(status, 403, body)
        conn.sendall(b"after\n")
        self.assertTrue(stream.wait(lambda: any(u["bytes"] == b"after\n" for u in stream.units)))
        conn.close()
        self.assertExit(p.finish(), 0, p)
        self.assertTrue(stream.wait(lambda: stream.ended))
        stream.close()
        device.close()
        # In the traffic, in order, each a unit of its own.
        marks = [u for u in stream.units if u["m"]]
        self.assertEqual([(u["label"], u["bytes"].decode()) for u in marks],
                         [("mark %d" % n, kept) for n, (_, kept) in enumerate(notes, 1)])
        order = [u["bytes"] if not u["m"] else u["label"] for u in stream.units]
        self.assertEqual(order, [b"before\n", "mark 1", "mark 2", "mark 3", "mark 4", b"after\n"])
        # In the log, between the chunks they came between, as information entries.
        entries = [e for e in timing_entries(self.get("c.t"))
                   if e[0] == "O" or e[2].startswith("MARK")]
        self.assertEqual([(e[0], e[1] if e[0] == "H" else None) for e in entries],
                         [("O", None)] + [("H", 0.0)] * 4 + [("O", None)], entries)
        logged = [e[2].split(" ", 2) for e in entries[1:5]]
        self.assertEqual([(m[2] if len(m) > 2 else "") for m in logged], [k for _, k in notes])
        # --show reads the log and counts the seconds as the marks do.
        code, out, err = self.run_ovcat("--show", "c.log", "--timing", "c.t")
        self.assertExit(code, 0, err)
        shown = out.decode().splitlines()
        self.assertEqual([line.split(None, 3)[3] for line in shown], ["before\\n", "after\\n"])
        first, second = (float(line.split()[0]) for line in shown)
        seconds = [float(m[1]) for m in logged]
        self.assertEqual(seconds, sorted(seconds))
        self.assertLessEqual(first, seconds[0])
        self.assertLessEqual(seconds[-1], second)

    def test_a_mark_needs_a_log_that_is_open(self):
        cases = [
            (["-n", "tcp-listen:PORT"], False,
             b"no log to mark: start ovcat with --conversation\n"),
            # A bridge's log opens with its first side, which is not there yet.
            (["--reconnect", "5", "--conversation", "c.log", "--timing", "c.t",
              "tcp:127.0.0.1:%d" % refusing_port(self), "tcp-listen:PORT"], True,
             b"the log is not open: it opens with the channel\n"),
        ]
        for args, logged, said in cases:
            with self.subTest(args=args):
                p, port, _ = listening_monitored(self, "--monitor", "0", *args)
                stream = EventStream(port)
                self.assertTrue(stream.wait(lambda: stream.rows is not None))
                self.assertEqual(stream.rows["mark"], logged)
                self.assertEqual(post(port, "/mark", "note"), (409, said))
                self.assertFalse(any(u["m"] for u in stream.units))
                self.assertExit(p.stop(), 0, p)
                stream.close()
                self.assertFalse(os.path.exists(os.path.join(self.dir, "c.t")))


class MonitorEndTest(MonitorCase):
    def test_the_last_rows_say_how_each_side_and_client_ended(self):
        # A device that hangs up ends the run: its side ended by itself.
        device = Device()
        p, port, _ = self.monitored("--monitor", "0", "-n", "tcp:127.0.0.1:%d" % device.port)
        conn = device.accept()
        stream = EventStream(port)
        conn.sendall(b"bye")
        self.assertTrue(stream.wait(lambda: stream.row("tcp:") is not None and
                                    stream.row("tcp:")["in_bytes"] == 3), stream.rows)
        self.assertEqual(stream.row("tcp:")["state"], "open")
        conn.close()
        self.assertExit(p.finish(), 0, p)
        self.assertTrue(stream.wait(lambda: stream.ended))
        self.assertEqual(stream.row("tcp:")["state"], "ended", stream.rows)
        self.assertEqual(stream.row("tcp:")["in_bytes"], 3)
        stream.close()
        device.close()
        # A listener stopped with a client on it: the side closed, the client left, both with
        # their totals.
        p, port, listen = listening_monitored(self, "--monitor", "0", "-n", "tcp-listen:PORT")
        stream = EventStream(port)
        client = connect_with_retry(listen)
        client.sendall(b"hello")
        self.assertTrue(stream.wait(lambda: stream.row("connection 1") is not None and
                                    stream.row("connection 1")["in_bytes"] == 5), stream.rows)
        self.assertExit(p.stop(), 0, p)
        self.assertTrue(stream.wait(lambda: stream.ended))
        self.assertEqual(stream.row("tcp-listen")["state"], "closed", stream.rows)
        self.assertEqual(stream.row("connection 1")["state"], "left", stream.rows)
        self.assertEqual(stream.row("connection 1")["in_bytes"], 5)
        stream.close()
        client.close()


class MonitorDropsTest(MonitorCase):
    def test_what_the_faults_drop_of_a_served_recording_is_counted(self):
        # Two clients, each served the recording through faults of its own, one after the
        # other: the side's row counts the drops of both, as the fault log does.
        self.put_sample(SCALE)
        recording = sample(SCALE)
        p, port, listen = listening_monitored(
            self, "--monitor", "0", "--serve", SCALE, "--chunk", "20", "--fault", "drop=0.2",
            "--seed", "1", "--fault-log", "f.log", "-n", "tcp-listen:PORT")
        stream = EventStream(port)
        got = 0
        for _ in range(2):
            client = connect_with_retry(listen)
            client.settimeout(STEP)
            while True:
                data = client.recv(65536)
                if not data:
                    break
                got += len(data)
            client.close()
        self.assertExit(p.stop(), 0, p)
        self.assertTrue(stream.wait(lambda: stream.ended))
        stream.close()
        totals = [tuple(int(v) for v in m) for m in re.findall(
            r"^total connection-\d+ chunks=\d+ bytes=(\d+) drop=(\d+) ", self.get("f.log").decode(),
            re.M)]
        self.assertEqual(len(totals), 2, self.get("f.log"))
        side = stream.row("tcp-listen")
        self.assertGreater(side["fault_drops"], 0)
        self.assertEqual(side["fault_drops"], sum(t[1] for t in totals), self.get("f.log"))
        self.assertEqual(side["fault_dropped"], 2 * len(recording) - got)
        self.assertEqual(side["out_bytes"], got)

    def test_a_broker_s_full_spool_shows_what_it_dropped_and_what_it_holds(self):
        # No broker answers: the spool of 1048 bytes holds what it can of the datagrams (a
        # source that cannot wait) and drops the oldest of the rest.
        import test_mqtt
        if not test_mqtt.built_with_mqtt():
            self.skipTest("this ovcat was built without MQTT")
        p, port, listen = listening_monitored(
            self, "--monitor", "0", "--spool", "0.001", "udp-listen:PORT",
            "mqtt://127.0.0.1:%d/t" % refusing_port(self))
        stream = EventStream(port)
        device = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for i in range(20):
            device.sendto(b"%099d\n" % i, ("127.0.0.1", listen))
        b = lambda: stream.row("B mqtt:")  # noqa: E731
        self.assertTrue(stream.wait(lambda: b() is not None and
                                    b()["queued"] + b()["queue_dropped"] == 2000), stream.rows)
        self.assertEqual((b()["queued"], b()["queue_dropped"], b()["dropped"]), (1000, 1000, 1000))
        self.assertTrue(p.wait_status(r"spool full \(1048 bytes\): 10 messages \(1000 bytes\) "
                                      r"dropped so far"), p.text())
        # The broker never took the ten it held: the run fails, as without the monitor.
        self.assertExit(p.stop(), 1, p)
        stream.close()
        device.close()

    def test_a_serial_device_that_does_not_read_shows_its_queue(self):
        # A pseudo-terminal whose far end is not read takes a few KiB; what the device sends
        # beyond waits in the serial side's queue (--queue, 1 MiB, and the chunk that passed
        # it), then, the device held back, in the receive queue of the device's side: each row
        # shows its own.
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        device = Device()
        p, port, _ = self.monitored("--monitor", "0", "-n", "tcp:127.0.0.1:%d" % device.port,
                                    "com:%s:115200" % os.ttyname(slave))
        conn = device.accept()
        self.assertTrue(p.wait_status(r"open at 115200"), p.text())
        stream = EventStream(port)
        conn.sendall(pattern(4 << 20))
        a = lambda: stream.row("A tcp:")  # noqa: E731
        b = lambda: stream.row("B com:")  # noqa: E731
        self.assertTrue(stream.wait(lambda: b() is not None and b()["queued"] >= 1 << 20 and
                                    a()["held"] > 0), stream.rows)
        self.assertLessEqual(b()["queued"], b()["out_bytes"])
        self.assertEqual((a()["queued"], b()["held"]), (0, 0))
        self.assertExit(p.stop(), 0, p)
        stream.close()
        conn.close()
        device.close()

class Page:
    """The monitor's page in headless Chromium, driven a step at a time (monitor_page.js)."""

    def __init__(self, case, url):
        node, driver, chromium, self.shots = MonitorBrowserTest.browser(case)
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "monitor_page.js")
        self.proc = subprocess.Popen([node, script, driver, chromium, url, self.shots],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.answers = queue.Queue()
        self.errors = bytearray()
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=lambda: self.errors.extend(self.proc.stderr.read()),
                         daemon=True).start()
        self._answer()

    def _read(self):
        for line in self.proc.stdout:
            self.answers.put(json.loads(line))
        self.answers.put(None)

    def _answer(self, timeout=90):
        try:
            answer = self.answers.get(timeout=timeout)
        except queue.Empty:
            answer = None
        if answer is None:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("the browser did not answer: " + self.errors.decode("latin-1"))
        return answer

    def step(self, **step):
        self.proc.stdin.write((json.dumps(step) + "\n").encode())
        self.proc.stdin.flush()
        answer = self._answer()
        if not answer["ok"]:
            raise AssertionError("%s: %s" % (step, answer["error"]))
        return answer["value"]

    def wait(self, expression, timeout=30000):
        return self.step(wait=expression, timeout=timeout)

    def eval(self, expression):
        return self.step(eval=expression)

    def shot(self, name):
        self.step(shot=name)
        return os.path.join(self.shots, name)

    def close(self):
        """Closes the browser; returns what it saw: the page's errors, its foreign requests."""
        self.proc.stdin.close()
        seen = self._answer()
        self.proc.wait(STEP)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return seen


# The page's row whose first cell starts with NAME, as a JavaScript expression.
ROW = ("Array.from(document.querySelectorAll('#rows tbody tr'))"
       ".find((tr) => tr.cells[0].textContent.startsWith(%s))")


class MonitorBrowserRowsTest(MonitorCase):
    """The rows and the mark in headless Chromium; each view saved as a screenshot in the build
    folder's tests/monitor-screenshots: monitor-faults.png (a bridge's drops by faults),
    monitor-client.png and monitor-client-left.png (a client, and the same one gone),
    monitor-mark.png (a mark in the traffic)."""

    def open_page(self, port):
        page = Page(self, "http://127.0.0.1:%d/" % port)
        self.addCleanup(lambda: page.proc.poll() is None and page.proc.kill())
        return page

    def assertClean(self, page):
        seen = page.close()
        self.assertEqual(seen["errors"], [])
        self.assertEqual(seen["foreign"], [], "the page asked another origin")

    def test_a_bridge_s_drops_by_faults_are_those_of_the_fault_log(self):
        device = Device()
        p, port, listen = listening_monitored(
            self, "--monitor", "0", "--fault", "drop=0.2", "--seed", "1", "--fault-log", "f.log",
            "-n", "tcp:127.0.0.1:%d" % device.port, "tcp-listen:PORT")
        conn = device.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        page = self.open_page(port)
        page.wait("window.ovcatMonitor.rows.length >= 2")
        client = connect_with_retry(listen)
        self.assertTrue(p.wait_status(r"B connection 1 .* accepted"), p.text())
        for i in range(100):
            conn.sendall(b"line %03d\n" % i)
            time.sleep(0.003)
        conn.close()  # the device hangs up: the bridge ends
        got = bytearray()
        client.settimeout(STEP)
        while True:
            data = client.recv(65536)
            if not data:
                break
            got += data
        client.close()
        self.assertExit(p.finish(), 0, p)
        device.close()
        totals = re.search(r"^total B chunks=(\d+) bytes=(\d+) drop=(\d+) ",
                           self.get("f.log").decode(), re.M)
        self.assertIsNotNone(totals, self.get("f.log"))
        chunks, taken, dropped = (int(v) for v in totals.groups())
        self.assertGreater(dropped, 0)
        # The page keeps the run's last rows: A ended, and B's drops are the log's.
        page.wait("window.ovcatMonitor.rows.some((r) => r.id < 0 && r.state === 'ended')")
        rows = page.eval("window.ovcatMonitor.rows")
        b = [r for r in rows if r["id"] < 0 and r["name"].startswith("B ")][0]
        self.assertEqual(b["fault_drops"], dropped, rows)
        self.assertEqual(b["fault_dropped"], taken - len(got))
        self.assertEqual(b["dropped"], b["fault_dropped"])
        # B and its client were sent what the faults let through; the client left at the end.
        client_row = [r for r in rows if r["id"] == 1][0]
        self.assertEqual((b["out_bytes"], client_row["out_bytes"]), (len(got), len(got)))
        self.assertEqual((b["state"], client_row["state"]), ("closed", "left"))
        cell = page.eval((ROW % "'B tcp-listen'") + ".cells[8].textContent")
        self.assertEqual("%d chunks (%d B) by faults" % (dropped, b["fault_dropped"]), cell)
        self.assertEqual(page.eval((ROW % "'A tcp:'") + ".cells[2].textContent"), "",
                         "a side that ended has no rate")
        self.assertGreater(os.path.getsize(page.shot("monitor-faults.png")), 1000)
        self.assertClean(page)

    def test_a_client_joining_and_leaving_appears_greys_and_goes(self):
        p, port, listen = listening_monitored(self, "--monitor", "0", "-n", "tcp-listen:PORT")
        page = self.open_page(port)
        row = ROW % "'connection 1'"
        page.wait((ROW % "'tcp-listen'") + " !== undefined")
        self.assertIsNone(page.eval("(%s) || null" % row))
        # Without a log the mark is off, and says why.
        self.assertTrue(page.eval("document.getElementById('mark').disabled"))
        self.assertIn("--conversation", page.eval("document.getElementById('mark').title"))
        client = connect_with_retry(listen)
        client.sendall(b"hello")
        page.wait("((tr) => tr && tr.cells[1].textContent === 'connected' && "
                  "tr.cells[6].textContent === '5')(%s)" % row)
        self.assertGreater(os.path.getsize(page.shot("monitor-client.png")), 1000)
        client.close()
        page.wait("((tr) => tr && tr.classList.contains('left') && "
                  "tr.cells[1].textContent === 'left')(%s)" % row)
        self.assertEqual(page.eval(row + ".cells[6].textContent"), "5")
        self.assertGreater(os.path.getsize(page.shot("monitor-client-left.png")), 1000)
        page.wait("(%s) === undefined" % row)
        self.assertExit(p.stop(), 0, p)
        self.assertClean(page)

    def test_the_mark_button_marks_the_log(self):
        device = Device()
        p, port, _ = self.monitored("--monitor", "0", "--conversation", "c.log", "--timing", "c.t",
                                    "-n", "tcp:127.0.0.1:%d" % device.port)
        conn = device.accept()
        page = self.open_page(port)
        page.wait("!document.getElementById('mark').disabled")
        conn.sendall(b"before\n")
        page.wait("document.getElementById('traffic').textContent.includes('before\\\\n')")
        page.step(fill=["#note", "valve opened"])
        page.step(click="#mark")
        page.wait("document.getElementById('marked').textContent.startsWith('mark 1 at ')")
        page.wait("document.getElementById('traffic').textContent"
                  ".includes('---- mark 1: valve opened ----')")
        page.wait("((tr) => tr && tr.cells[6].textContent === '7')(%s)" % (ROW % "'tcp:'"))
        self.assertEqual(page.eval("document.getElementById('note').value"), "")
        self.assertGreater(os.path.getsize(page.shot("monitor-mark.png")), 1000)
        conn.close()
        self.assertExit(p.finish(), 0, p)
        device.close()
        marks = [e for e in timing_entries(self.get("c.t")) if e[2].startswith("MARK ")]
        self.assertEqual(len(marks), 1, self.get("c.t"))
        self.assertRegex(marks[0][2], r"^MARK \d+\.\d{6} valve opened$")
        self.assertClean(page)

if __name__ == "__main__":
    base.main(sys.modules[__name__])
