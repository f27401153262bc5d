#!/usr/bin/env python3
"""ovcat as a real process against real peers on 127.0.0.1.

    test_ovcat.py --ovcat PATH --recordings DIR [--wine WINE_RUN BUILD_DIR] -- [unittest args]

With --wine, ovcat is a Windows executable started through WINE_RUN BUILD_DIR; the peers stay
native, which is how a Windows host meets a device on the network. Every ovcat runs in a fresh
temporary directory and is given relative paths, which mean the same file to both builds.
Exits with 77 when every test that ran was skipped.
"""

import argparse
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

OVCAT = None
WINE = None  # [wine-run.sh, build dir] in a cross build
RECORDINGS = None

# Bounds that only a hang reaches; a Wine start alone takes a second or two.
STEP = 30.0
RUN = 90.0


def command(args):
    return (WINE or []) + [OVCAT] + list(args)


def sample(name):
    with open(os.path.join(RECORDINGS, name), "rb") as f:
        return f.read()


GPS = "gps-receiver.nmea"
SCALE = "weighing-scale.txt"


def crlf_lines_to_text(data):
    """What ovcat --lines crlf prints for data."""
    lines = data.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    return b"".join((l[:-1] if l.endswith(b"\r") else l) + b"\n" for l in lines)


class Ovcat:
    """One ovcat process; collects its output on threads so that it never blocks on a pipe."""

    def __init__(self, args, cwd, stdin=subprocess.PIPE, prefix=None):
        self.args = args
        self.proc = subprocess.Popen((prefix or []) + command(args), cwd=cwd, stdin=stdin,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = bytearray()
        self.err = bytearray()
        self.changed = threading.Condition()
        self.readers = [threading.Thread(target=self._collect, args=(self.proc.stdout, self.out)),
                        threading.Thread(target=self._collect, args=(self.proc.stderr, self.err))]
        for r in self.readers:
            r.daemon = True
            r.start()

    def _collect(self, pipe, into):
        while True:
            data = os.read(pipe.fileno(), 65536)
            with self.changed:
                if not data:
                    self.changed.notify_all()
                    return
                into += data
                self.changed.notify_all()

    def _wait(self, done, timeout):
        deadline = time.monotonic() + timeout
        with self.changed:
            while not done():
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not any(
                        r.is_alive() for r in self.readers)):
                    return done()
                self.changed.wait(min(left, 0.1))
            return True

    def wait_status(self, pattern, timeout=STEP):
        """Waits for a line on stderr matching pattern."""
        regex = re.compile(pattern)
        return self._wait(lambda: regex.search(self.err.decode("latin-1")) is not None, timeout)

    def wait_output(self, length, timeout=STEP):
        return self._wait(lambda: len(self.out) >= length, timeout)

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def close_input(self):
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def finish(self, timeout=RUN):
        """Closes standard input and waits for the exit; returns the exit code."""
        self.close_input()
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("ovcat %s did not end; stderr: %s" %
                                 (" ".join(self.args), self.err.decode("latin-1")))
        self._join()
        return code

    def _join(self):
        for r in self.readers:
            r.join(STEP)
        self.proc.stdout.close()
        self.proc.stderr.close()

    def stop(self):
        """Ends a server as Ctrl-C does (Wine turns SIGINT into a console Ctrl-C event)."""
        if self.proc.poll() is None:
            self.interrupt()
        return self.finish()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.close_input()
        self.proc.wait()
        if not self.proc.stdout.closed:
            self._join()

    def text(self):
        return self.err.decode("latin-1")


def hosts_file_names(name, address="127.0.0.1"):
    """True when /etc/hosts maps name to address and the resolver asks that file first: only
    then may a test resolve name without asking a name server off the machine."""
    try:
        with open("/etc/nsswitch.conf") as f:
            for line in f:
                fields = line.split("#")[0].split()
                if fields and fields[0] == "hosts:" and fields[1:2] != ["files"]:
                    return False
        with open("/etc/hosts") as f:
            for line in f:
                fields = line.split("#")[0].split()
                if fields and fields[0] == address and name in fields[1:]:
                    return True
    except OSError:
        pass
    return False


_second_loopback = []


def second_loopback_missing():
    """Why 127.0.0.2 cannot serve as a second local address here (None when it can): on Linux
    the whole of 127/8 is loopback, so a listener on every address is reached through it and no
    packet leaves the machine; elsewhere it may not be."""
    if not _second_loopback:
        reason = None
        with socket.socket() as listener:
            listener.bind(("0.0.0.0", 0))
            listener.listen(1)
            try:
                socket.create_connection(("127.0.0.2", listener.getsockname()[1]),
                                         timeout=2).close()
            except OSError as e:
                reason = "127.0.0.2 does not reach a listener on every address here: %s" % e
        _second_loopback.append(reason)
    return _second_loopback[0]


def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def read_until_closed(sock, timeout=STEP, limit=None):
    sock.settimeout(timeout)
    got = bytearray()
    while limit is None or len(got) < limit:
        data = sock.recv(65536)
        if not data:
            break
        got += data
    return bytes(got)


def connect_with_retry(port, timeout=STEP):
    deadline = time.monotonic() + timeout
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=timeout)
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


class TcpPeer:
    """A device on 127.0.0.1 that ovcat connects to; script(conn) plays its part."""

    def __init__(self, script):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(RUN)
        self.port = self.sock.getsockname()[1]
        self.script = script
        self.error = None
        self.thread = threading.Thread(target=self._run)
        self.thread.daemon = True
        self.thread.start()

    def _run(self):
        try:
            conn, _ = self.sock.accept()
            with conn:
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                self.script(conn)
        except Exception as e:  # reported by join()
            self.error = e
        finally:
            self.sock.close()

    def join(self):
        self.thread.join(RUN)
        if self.thread.is_alive():
            raise AssertionError("the peer did not finish")
        if self.error:
            raise self.error


def read_pty(master, length, timeout=STEP):
    """Reads up to length bytes from a pseudo-terminal's master side within timeout."""
    got = bytearray()
    deadline = time.monotonic() + timeout
    while len(got) < length and time.monotonic() < deadline:
        if select.select([master], [], [], 0.1)[0]:
            got += os.read(master, 65536)
    return bytes(got)


def send_in_pieces(conn, data, sizes, pause=0.01):
    """Sends data in pieces of the given sizes (cycled), pausing so each goes out alone."""
    i = 0
    n = 0
    while i < len(data):
        size = sizes[n % len(sizes)]
        conn.sendall(data[i:i + size])
        i += size
        n += 1
        time.sleep(pause)


class OvcatCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ovcat-test-")
        self.procs = []

    def assertUsageErrors(self, cases, prefix=""):
        """Each (args, message) of cases is refused as bad usage (exit 2), saying prefix +
        message."""
        for args, message in cases:
            with self.subTest(args=args):
                code, _, err = self.run_ovcat(*args)
                self.assertExit(code, 2, err)
                self.assertIn(prefix + message, err)

    def need_second_loopback(self):
        reason = second_loopback_missing()
        if reason:
            self.skipTest(reason)

    def tearDown(self):
        for p in self.procs:
            p.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, *args, **kwargs):
        p = Ovcat(args, self.dir, **kwargs)
        self.procs.append(p)
        return p

    def run_ovcat(self, *args, input=b""):
        """Runs ovcat to its end; returns (exit code, stdout, stderr)."""
        p = self.start(*args)
        if input:
            p.send(input)
        code = p.finish()
        return code, bytes(p.out), p.text()

    def put(self, name, data):
        with open(os.path.join(self.dir, name), "wb") as f:
            f.write(data)
        return name

    def put_sample(self, name):
        shutil.copy(os.path.join(RECORDINGS, name), self.dir)
        base = os.path.splitext(name)[0] + ".timing"
        shutil.copy(os.path.join(RECORDINGS, base), self.dir)
        return name

    def get(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    def assertExit(self, code, expected, p_or_err=""):
        err = p_or_err.text() if isinstance(p_or_err, Ovcat) else p_or_err
        self.assertEqual(code, expected, "exit code %d, stderr:\n%s" % (code, err))
        self.assertNotIn("Sanitizer", err)

    def listening(self, *args):
        """Starts ovcat on a listener channel of a free port; returns (process, port)."""
        for _ in range(5):
            kind = socket.SOCK_DGRAM if args[-1].startswith("udp-listen") else socket.SOCK_STREAM
            port = free_port(kind)
            p = self.start(*(args[:-1] + ("%s:%d" % (args[-1], port),)),
                           stdin=subprocess.DEVNULL)
            if p.wait_status(r"listening"):
                return p, port
            p.kill()
            self.procs.remove(p)
            if "10048" not in p.text():  # another process took the port meanwhile
                self.fail("ovcat did not listen: " + p.text())
        self.fail("no free port")


class ReplayTest(OvcatCase):
    def test_samples_replay_byte_for_byte(self):
        for name in (GPS, SCALE):
            with self.subTest(name):
                self.put_sample(name)
                code, out, err = self.run_ovcat("file:" + name)
                self.assertExit(code, 0, err)
                self.assertEqual(out, sample(name))

    def test_every_byte_value_across_read_buffers(self):
        data = bytes(range(256)) * 300 + b"\r\n\x00tail"  # beyond one 64 KiB read
        self.put("all.bin", data)
        code, out, err = self.run_ovcat("file:all.bin")
        self.assertExit(code, 0, err)
        self.assertEqual(out, data)

    def test_empty_file_ends_at_once(self):
        self.put("empty.bin", b"")
        code, out, err = self.run_ovcat("file:empty.bin")
        self.assertExit(code, 0, err)
        self.assertEqual(out, b"")

    def test_a_directory_is_an_error(self):
        os.mkdir(os.path.join(self.dir, "sub"))
        code, out, err = self.run_ovcat("file:sub")
        self.assertIn("file:sub: open failed: is a directory", err.lower())
        self.assertExit(code, 1, err)
        self.assertEqual(out, b"")

    def test_lines(self):
        long_line = b"x" * 70000  # split by the read buffer
        cases = [
            ("crlf", b"a\r\nb\r\n\r\nlast", b"a\nb\n\nlast\n"),
            ("crlf", b"bare\nlf\r\n", b"bare\nlf\n"),
            ("crlf", long_line + b"\r\nend\r\n", long_line + b"\nend\n"),
            ("lf", b"keeps\r\ncr\n", b"keeps\r\ncr\n"),
            ("nul", b"one\x00two\x00three", b"one\ntwo\nthree\n"),
            ("cr", b"one\rtwo\r\rlast", b"one\ntwo\n\nlast\n"),
            ("cr", long_line + b"\rend\r", long_line + b"\nend\n"),
        ]
        for mode, data, expected in cases:
            with self.subTest(mode=mode, data=data[:20]):
                self.put("lines.bin", data)
                code, out, err = self.run_ovcat("--lines", mode, "file:lines.bin")
                self.assertExit(code, 0, err)
                self.assertEqual(out, expected)
        self.put_sample(GPS)
        code, out, err = self.run_ovcat("--lines", "crlf", "file:" + GPS)
        self.assertEqual(out, crlf_lines_to_text(sample(GPS)))

    def test_hex_dump_with_offsets(self):
        self.put("bytes.bin", b"OK\r\n" + bytes(range(0x10, 0x1e)))
        code, out, err = self.run_ovcat("--hex", "file:bytes.bin")
        self.assertExit(code, 0, err)
        self.assertEqual(out.decode().splitlines(), [
            "00000000  4f 4b 0d 0a 10 11 12 13  14 15 16 17 18 19 1a 1b  |OK..............|",
            "00000010  1c 1d                                             |..|",
        ])

    def test_timing_replays_at_the_recorded_pace(self):
        self.put("small.rec", b"0123456789")
        self.put("small.timing", b"0.4 4\n0.4 6\n")
        for speed, gap in (("1", 0.4), ("4", 0.1)):
            with self.subTest(speed=speed):
                code, out, err = self.run_ovcat("--timestamps", "--timing", "small.timing",
                                                "--speed", speed, "file:small.rec")
                self.assertExit(code, 0, err)
                stamps = re.findall(rb"^\[ *(\d+\.\d+)\] (\d+)$", out, re.M)
                self.assertEqual([s[1] for s in stamps], [b"0123", b"456789"], out)
                first, second = (float(s[0]) for s in stamps)
                # Each chunk is due at its offset from the start, so a first chunk seen late
                # shortens the gap to the second without moving the second.
                self.assertGreaterEqual(first, gap * 0.9)
                self.assertGreaterEqual(second, 2 * gap * 0.9)
                self.assertGreaterEqual(second - first, gap * 0.5)
        self.put("long.timing", b"0.1 100000\n")
        code, out, err = self.run_ovcat("--timing", "long.timing", "file:small.rec")
        self.assertIn("long.timing:1: the chunks add up to more than the 10 bytes", err)
        self.assertExit(code, 1, err)

    def test_timestamps_prefix_every_line(self):
        self.put_sample(SCALE)
        code, out, err = self.run_ovcat("--timestamps", "--lines", "crlf", "file:" + SCALE)
        self.assertExit(code, 0, err)
        lines = out.decode().splitlines()
        self.assertEqual(len(lines), sample(SCALE).count(b"\n"))
        for line in lines:
            self.assertRegex(line, r"^\[ *\d+\.\d{6}\] (ST|US),GS,[+-]\d{4}\.\d{3} kg$")


class RecordTcpTest(OvcatCase):
    def test_recording_of_a_tcp_session_replays_identically(self):
        data = bytes(range(256)) * 20 + sample(GPS)
        peer = TcpPeer(lambda conn: send_in_pieces(conn, data, [1, 700, 3, 4096, 17], 0.005))
        p = self.start("--no-input", "--record", "dev.rec", "--timing", "dev.timing",
                       "tcp:127.0.0.1:%d" % peer.port)
        code = p.finish()
        peer.join()
        self.assertExit(code, 0, p)  # the device hung up after its last byte
        self.assertEqual(bytes(p.out), data)
        self.assertEqual(self.get("dev.rec"), data)
        timing = self.get("dev.timing").decode().splitlines()
        counts = []
        for line in timing:
            self.assertRegex(line, r"^\d+\.\d{6} [1-9]\d*$")
            counts.append(int(line.split()[1]))
        self.assertEqual(sum(counts), len(data))
        self.assertGreater(len(counts), 1)

        code, out, err = self.run_ovcat("file:dev.rec")
        self.assertExit(code, 0, err)
        self.assertEqual(out, data)

    def test_input_reaches_the_device_and_end_of_input_ends_the_run(self):
        received = bytearray()

        def device(conn):
            conn.sendall(b"READY\r\n")
            received.extend(read_until_closed(conn))

        peer = TcpPeer(device)
        sent = b"W\r\n\x00\xff binary too" * 100
        p = self.start("tcp:127.0.0.1:%d" % peer.port)
        self.assertTrue(p.wait_output(7), p.text())
        p.send(sent)
        code = p.finish()
        peer.join()
        self.assertExit(code, 0, p)
        self.assertEqual(bytes(received), sent)
        self.assertEqual(bytes(p.out), b"READY\r\n")

    def test_a_bulk_stream_and_its_dump_arrive_whole_and_in_order(self):
        # Many chunks queue up while standard output is busy: they leave in gathered writes,
        # and a dump goes on counting offsets from chunk to chunk within a batch.
        data = (bytes(range(251)) * ((4 << 20) // 251 + 1))[:4 << 20]  # no two chunks alike
        peer = TcpPeer(lambda conn: conn.sendall(data))
        code, out, err = self.run_ovcat("-n", "tcp:127.0.0.1:%d" % peer.port)
        peer.join()
        self.assertExit(code, 0, err)
        self.assertTrue(out == data, "%d bytes of %d, first difference at %d" % (
            len(out), len(data),
            next((i for i, (a, b) in enumerate(zip(out, data)) if a != b), min(len(out),
                                                                              len(data)))))

        # The dump is over four times the data: standard output backs up and chunks queue.
        small = data[:1 << 20]
        peer = TcpPeer(lambda conn: conn.sendall(small))
        code, out, err = self.run_ovcat("-n", "--hex", "tcp:127.0.0.1:%d" % peer.port)
        peer.join()
        self.assertExit(code, 0, err)
        offset, dumped = 0, bytearray()
        for line in out.decode().splitlines():
            if int(line[:8], 16) != offset:
                self.fail("offset %d expected: %s" % (offset, line))
            row = bytes.fromhex(line[10:59])
            dumped += row
            offset += len(row)
        self.assertEqual(bytes(dumped), small)


    def test_a_host_name_the_hosts_file_answers(self):
        if not hosts_file_names("localhost"):
            self.skipTest("/etc/hosts does not map localhost to 127.0.0.1 (or is not asked "
                          "first): resolving it could ask a name server off this machine")
        peer = TcpPeer(lambda conn: conn.sendall(b"by name\r\n"))
        code, out, err = self.run_ovcat("-n", "tcp:localhost:%d" % peer.port)
        peer.join()
        self.assertExit(code, 0, err)
        self.assertEqual(out, b"by name\r\n")


class ServeTcpTest(OvcatCase):
    def test_every_client_gets_the_whole_recording(self):
        self.put_sample(GPS)
        server, port = self.listening("--serve", GPS, "--chunk", "random", "--seed", "7",
                                      "tcp-listen")
        results = {}

        def client(n):
            with connect_with_retry(port) as s:
                results[n] = read_until_closed(s)

        threads = [threading.Thread(target=client, args=(n,)) for n in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(RUN)
        for n in range(3):
            self.assertEqual(results.get(n), sample(GPS), "client %d" % n)
        with connect_with_retry(port) as s:  # and the next one too
            self.assertEqual(read_until_closed(s), sample(GPS))
        self.assertTrue(server.proc.poll() is None, "a server runs until interrupted")
        self.assertExit(server.stop(), 0, server)

    def test_original_timing_and_rate_pace_the_recording(self):
        self.put_sample(SCALE)
        total = sum(float(l.split()[0]) for l in
                    self.get("weighing-scale.timing").decode().splitlines())
        speed = 20.0
        for args, at_least in (
                (("--timing", "weighing-scale.timing", "--speed", str(speed)), total / speed),
                (("--rate", "2000"), len(sample(SCALE)) / 2000.0)):
            with self.subTest(args=args):
                server, port = self.listening("--serve", SCALE, *args, "tcp-listen")
                started = time.monotonic()
                with connect_with_retry(port) as s:
                    got = read_until_closed(s)
                took = time.monotonic() - started
                self.assertEqual(got, sample(SCALE))
                # Half the paced duration: a server that ignores the pacing is far below it.
                self.assertGreater(took, at_least / 2)
                server.stop()

    def test_loop_starts_over(self):
        self.put_sample(SCALE)
        server, port = self.listening("--serve", SCALE, "--loop", "tcp-listen")
        want = sample(SCALE) * 3
        with connect_with_retry(port) as s:
            got = read_until_closed(s, limit=len(want))
        self.assertEqual(got[:len(want)], want)
        server.stop()

    def test_serving_to_a_tcp_server_ends_with_the_recording(self):
        self.put_sample(SCALE)
        peer_got = bytearray()
        peer = TcpPeer(lambda conn: peer_got.extend(read_until_closed(conn)))
        code, out, err = self.run_ovcat("--serve", SCALE, "--chunk", "100",
                                        "tcp:127.0.0.1:%d" % peer.port)
        peer.join()
        self.assertExit(code, 0, err)
        self.assertEqual(bytes(peer_got), sample(SCALE))


class ListenTest(OvcatCase):
    def clients(self, port, count):
        socks = []
        for _ in range(count):
            s = connect_with_retry(port)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            socks.append(s)
        return socks, ["127.0.0.1:%d" % s.getsockname()[1] for s in socks]

    def test_status_and_labels_name_the_client(self):
        for mode in ("--timestamps", "--hex"):
            with self.subTest(mode):
                p, port = self.listening(mode, "tcp-listen")
                socks, names = self.clients(port, 2)
                try:
                    for n, name in enumerate(names):
                        self.assertTrue(p.wait_status(r"connection %d \(%s\) accepted" %
                                                      (n + 1, re.escape(name))), p.text())
                    socks[0].sendall(b"one\n")
                    self.assertTrue(p.wait_output(1), p.text())
                    time.sleep(0.1)
                    socks[1].sendall(b"two\n")
                    first = re.escape(names[0]).encode()
                    second = re.escape(names[1]).encode()
                    if mode == "--timestamps":
                        want = [rb"^\[ *\d+\.\d+\] " + first + rb" one$",
                                rb"^\[ *\d+\.\d+\] " + second + rb" two$"]
                    else:
                        want = [rb"^" + first + rb" 4 bytes\n00000000  6f 6e 65 0a ",
                                rb"^" + second + rb" 4 bytes\n00000000  74 77 6f 0a "]
                    self.assertTrue(p._wait(lambda: all(re.search(w, bytes(p.out), re.M)
                                                        for w in want), STEP), bytes(p.out))
                    socks[0].close()
                    self.assertTrue(p.wait_status(r"connection 1 \(%s\) closed" %
                                                  re.escape(names[0])), p.text())
                finally:
                    for s in socks:
                        s.close()
                self.assertExit(p.stop(), 0, p)

    def test_raw_data_says_which_client_sent_it(self):
        p, port = self.listening("tcp-listen")
        socks, names = self.clients(port, 2)
        try:
            self.assertTrue(p.wait_status(r"connection 2 \(127\.0\.0\.1:\d+\) accepted"), p.text())
            socks[0].sendall(b"one")
            self.assertTrue(p.wait_output(3), p.text())
            socks[1].sendall(b"two")
            self.assertTrue(p.wait_output(6), p.text())
        finally:
            for s in socks:
                s.close()
        self.assertExit(p.stop(), 0, p)
        self.assertEqual(bytes(p.out), b"onetwo")  # the data itself stays unchanged
        self.assertRegex(p.text(), r"from connection 1 \(%s\):" % re.escape(names[0]))
        self.assertRegex(p.text(), r"from connection 2 \(%s\):" % re.escape(names[1]))

    def test_bind(self):
        self.put("small.rec", b"0123456789")
        p, port = self.listening("--serve", "small.rec", "--bind", "127.0.0.1", "tcp-listen")
        self.assertIn("listening on 127.0.0.1", p.text())
        with connect_with_retry(port) as s:
            self.assertEqual(read_until_closed(s), b"0123456789")
        self.assertExit(p.stop(), 0, p)

        # Another loopback address is local too; a client of 127.0.0.1 is then not even
        # accepted, while one of 127.0.0.2 is served.
        self.need_second_loopback()
        p, port = self.listening("--serve", "small.rec", "--bind", "127.0.0.2", "tcp-listen")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=STEP).close()
        with socket.create_connection(("127.0.0.2", port), timeout=STEP) as s:
            self.assertEqual(read_until_closed(s), b"0123456789")
        self.assertNotIn("connection 2", p.text())
        self.assertExit(p.stop(), 0, p)

        port = free_port()
        cases = [
            (["--bind", "192.0.2.1", "tcp-listen:%d" % port],
             "tcp-listen:%d: listen failed: 10049 address not available" % port, 1),
            (["--bind", "127.0.0.1", "tcp-listen:127.0.0.2:5000"],
             "--bind 127.0.0.1 and tcp-listen:127.0.0.2:5000 name two addresses", 2),
            (["--bind", "127.0.0.1", "tcp:127.0.0.1:1"],
             "--bind goes with tcp-listen:, udp-listen: or rfc2217-listen:", 2),
            (["--bind", "no host!", "tcp-listen:5000"],
             "--bind: 'no host!' cannot be a host name", 2),
        ]
        for args, message, code in cases:
            with self.subTest(args=args):
                got, out, err = self.run_ovcat(*args, input=b"")
                self.assertIn(message, err)
                self.assertExit(got, code, err)


class ServeUdpTest(OvcatCase):
    def receive_datagrams(self, sock, total):
        sock.settimeout(STEP)
        got = []
        while sum(len(d) for d in got) < total:
            data, _ = sock.recvfrom(65536)
            got.append(data)
        return got

    def test_udp_server_plays_to_the_latest_sender(self):
        self.put_sample(SCALE)
        server, port = self.listening("--serve", SCALE, "--chunk", "100", "udp-listen")
        want = sample(SCALE)
        for name in (b"first", b"second"):
            with self.subTest(name):
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                    s.bind(("127.0.0.1", 0))
                    s.sendto(b"poll from " + name, ("127.0.0.1", port))
                    got = self.receive_datagrams(s, len(want))
                self.assertEqual(b"".join(got), want)
                self.assertTrue(all(0 < len(d) <= 100 for d in got))
                self.assertTrue(server.wait_output(len(b"poll from " + name)))
        self.assertIn(b"poll from first", bytes(server.out))
        server.stop()

    def test_udp_client_sends_input_and_shows_replies(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as device:
            device.bind(("127.0.0.1", 0))
            device.settimeout(STEP)
            port = device.getsockname()[1]
            p = self.start("--linger", "3", "udp:127.0.0.1:%d" % port)
            p.send(b"read weight\r\n")
            request, sender = device.recvfrom(65536)
            device.sendto(b"ST,GS,+0001.500 kg\r\n", sender)
            self.assertTrue(p.wait_output(20), p.text())
            code = p.finish()
        self.assertExit(code, 0, p)
        self.assertEqual(request, b"read weight\r\n")
        self.assertEqual(bytes(p.out), b"ST,GS,+0001.500 kg\r\n")


class LinesTest(OvcatCase):
    def test_lines_split_across_chunks(self):
        cases = [
            ("crlf", b"alpha\r\nbeta\r\n\r\nga", b"mma", b"alpha\nbeta\n\ngamma\n"),
            ("lf", b"cr\r\nkept\n", b"", b"cr\r\nkept\n"),
            ("nul", b"one\x00two\x00th", b"ree", b"one\ntwo\nthree\n"),
            ("cr", b"one\rtwo\r\rth", b"ree", b"one\ntwo\n\nthree\n"),
        ]
        for mode, first, rest, expected in cases:
            with self.subTest(mode=mode):
                peer = TcpPeer(lambda conn: send_in_pieces(conn, first + rest, [1, 2, 3], 0.02))
                p = self.start("-n", "--lines", mode, "tcp:127.0.0.1:%d" % peer.port)
                code = p.finish()
                peer.join()
                self.assertExit(code, 0, p)
                self.assertEqual(bytes(p.out), expected)

    def test_served_in_random_chunks_the_lines_come_out_whole(self):
        self.put_sample(GPS)
        server, port = self.listening("--serve", GPS, "--chunk", "random", "--rate", "20000",
                                      "tcp-listen")
        code, out, err = self.run_ovcat("-n", "--lines", "crlf", "tcp:127.0.0.1:%d" % port)
        self.assertExit(code, 0, err)
        self.assertEqual(out, crlf_lines_to_text(sample(GPS)))
        server.stop()

    def test_input_lines_get_the_chosen_line_end(self):
        cases = [("crlf", b"a\r\nb\r\nc\r\n"), ("lf", b"a\nb\nc\n"), ("nul", b"a\x00b\x00c\x00"),
                 ("cr", b"a\rb\rc\r")]
        for mode, expected in cases:
            with self.subTest(mode=mode):
                received = bytearray()
                peer = TcpPeer(lambda conn: received.extend(read_until_closed(conn)))
                code, out, err = self.run_ovcat("--lines", mode, "tcp:127.0.0.1:%d" % peer.port,
                                                input=b"a\nb\r\nc")
                peer.join()
                self.assertExit(code, 0, err)
                self.assertEqual(bytes(received), expected)


def serial_namespace():
    """A command prefix that runs ovcat with a pseudo-terminal in place of /dev/ttySk, and k + 1:
    a private mount namespace binds the pty over the device node. None when this host cannot."""
    if WINE or os.geteuid() != 0 or not shutil.which("unshare"):
        return None
    ports = sorted(int(n[4:]) for n in os.listdir("/dev") if re.fullmatch(r"ttyS\d+", n))
    if not ports:
        return None
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
    if probe.returncode != 0:
        return None
    return ports[0]


def wine_com_port(case, first, count, device):
    """Links a free COM number among first .. first + count - 1 in the Wine prefix's dosdevices
    to device, for the rest of the test, and returns it. The search starts at this process's
    id, so that test scripts running side by side take different numbers; a link whose device
    is gone is left over from an earlier run and is taken."""
    dosdevices = os.path.join(WINE[1], "wineprefix", "dosdevices")
    os.makedirs(dosdevices, exist_ok=True)
    for i in range(count):
        com = first + (os.getpid() + i) % count
        link = os.path.join(dosdevices, "com%d" % com)
        if os.path.lexists(link) and not os.path.exists(link):
            os.remove(link)
        try:
            os.symlink(device, link)
        except FileExistsError:
            continue

        def drop(link=link):
            # Another script may have taken the number once this test's device was gone.
            try:
                if os.readlink(link) == device:
                    os.remove(link)
            except FileNotFoundError:
                pass
        case.addCleanup(drop)
        return com
    case.fail("no free COM number from %d to %d" % (first, first + count - 1))


def wine_registry(case, text):
    """Imports text, the body of a .reg file, into the Wine prefix's registry."""
    path = os.path.join(case.dir, "import.reg")
    with open(path, "wb") as f:
        f.write(("Windows Registry Editor Version 5.00\r\n\r\n" + text).encode("utf-16"))
    done = subprocess.run(WINE + ["reg", "import", "import.reg"], cwd=case.dir,
                          capture_output=True, timeout=STEP)
    case.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))


class SerialTest(OvcatCase):
    def setUp(self):
        super().setUp()
        self.master, self.slave = os.openpty()
        self.slave_name = os.ttyname(self.slave)
        if WINE:
            # The Wine prefix's COM ports are links in dosdevices; a high number keeps clear of
            # the ports other tests of this build use.
            self.com = wine_com_port(self, 200, 50, self.slave_name)
            # The pty stays as it is made, with IXON on, which would eat XON and XOFF out of
            # binary data: the port clears software flow control when it opens.
            self.prefix = None
        else:
            k = serial_namespace()
            if k is None:
                # No /dev/ttyS* to stand in for (or no root): the library opens COMn at the
                # path OVCOMM_COMn names.
                self.com = 7
                self.prefix = ["env", "OVCOMM_COM7=" + self.slave_name]
            else:
                self.com = k + 1
                self.prefix = ["unshare", "-m", "sh", "-c",
                               'mount --bind "$1" "$2" && shift 2 && exec "$@"', "serial-pty",
                               self.slave_name, "/dev/ttyS%d" % k]

    def start(self, *args, **kwargs):
        # The pty stands in for /dev/ttySk, which may be the kernel console ovcat would refuse.
        return super().start("--force", *args, **kwargs)

    def tearDown(self):
        super().tearDown()
        if self.master is not None:
            os.close(self.master)
        os.close(self.slave)

    def test_round_trip_over_a_pseudo_terminal(self):
        p = self.start("--linger", "0.2", "com:%d:115200:8N1" % self.com, prefix=self.prefix)
        self.assertTrue(p.wait_status(r"open at 115200 8N1"), p.text())
        from_device = b"$GPGGA,fix\r\n" + bytes(range(256))
        os.write(self.master, from_device)
        self.assertTrue(p.wait_output(len(from_device)), p.text())
        to_device = b"configure\r\n" + bytes(range(255, -1, -1))
        p.send(to_device)
        self.assertEqual(read_pty(self.master, len(to_device)), to_device)
        code = p.finish()
        self.assertExit(code, 0, p)
        self.assertEqual(bytes(p.out), from_device)

    def test_serve_out_of_a_serial_port(self):
        self.put_sample(SCALE)
        # A Linux pty keeps 8 data bits and no parity whatever it is told; two stop bits it takes.
        p = self.start("--serve", SCALE, "--chunk", "50", "com:%d:9600:8N2" % self.com,
                       prefix=self.prefix)
        want = sample(SCALE)
        self.assertEqual(read_pty(self.master, len(want)), want)
        code = p.finish()
        self.assertExit(code, 0, p)
        self.assertIn("open at 9600 8N2", p.text())


    def test_a_device_that_goes_away_is_a_read_error(self):
        p = self.start("-n", "com:%d" % self.com, prefix=self.prefix)
        self.assertTrue(p.wait_status(r"open at 9600 8N1"), p.text())
        os.write(self.master, b"last words")
        self.assertTrue(p.wait_output(10), p.text())
        os.close(self.master)  # the far end hangs up: reads of the line now fail
        self.master = None
        code = p.finish()
        self.assertRegex(p.text(), r"com:%d: read failed: \d+ \w" % self.com)
        self.assertExit(code, 1, p)
        self.assertEqual(bytes(p.out), b"last words")


class SerialPathTest(OvcatCase):
    """A pseudo-terminal reached without root: natively as com:PATH; under Wine, where a port is
    named by its number, as com:N through a dosdevices link."""

    def setUp(self):
        super().setUp()
        self.master, self.slave = os.openpty()
        self.addCleanup(os.close, self.master)
        self.addCleanup(os.close, self.slave)
        self.path = os.ttyname(self.slave)
        if WINE:
            self.channel = "com:%d" % wine_com_port(self, 100, 50, self.path)
        else:
            self.channel = "com:" + self.path

    def test_round_trip_through_a_device_path(self):
        if WINE:
            self.skipTest("on Windows a port is named by its number (SerialTest)")
        cases = [(":115200:8N1", "open at 115200 8N1"),
                 (":31250", "open at 31250 8N1"),  # not a rate termios names
                 ("", "open at 9600 8N1")]
        for settings, status in cases:
            with self.subTest(settings):
                p = self.start("--linger", "0.2", "com:" + self.path + settings)
                self.assertTrue(p.wait_status(re.escape(status)), p.text())
                os.write(self.master, b"from device\x00\xff")
                self.assertTrue(p.wait_output(13), p.text())
                p.send(b"to device\r\n")
                self.assertEqual(read_pty(self.master, 11), b"to device\r\n")
                self.assertExit(p.finish(), 0, p)
                self.assertEqual(bytes(p.out), b"from device\x00\xff")

    def test_software_flow_control(self):
        # XOFF and XON from the device are flow control with xonxoff, and data without it. Each
        # run finds the device with software flow control on, as a fresh pty has IXON: a port
        # opens without it all the same.
        cases = (("xonxoff", ":xonxoff", b"abc"), ("none", ":none", b"a\x13b\x11c"),
                 ("the device's", "", b"a\x13b\x11c"))
        for name, flow, shown in cases:
            with self.subTest(name):
                attributes = termios.tcgetattr(self.slave)
                attributes[0] |= termios.IXON | termios.IXOFF
                termios.tcsetattr(self.slave, termios.TCSANOW, attributes)
                p = self.start("-n", "%s:9600:8N1%s" % (self.channel, flow))
                self.assertTrue(p.wait_status("open at 9600 8N1"), p.text())
                os.write(self.master, b"a\x13b\x11c")
                self.assertTrue(p.wait_output(len(shown)), p.text())
                time.sleep(0.1)
                p.interrupt()
                self.assertExit(p.finish(), 0, p)
                self.assertEqual(bytes(p.out), shown)
        self.assertIn("open at 9600 8N1 xonxoff", self.procs[0].text())

    def test_line_requests(self):
        # A pseudo-terminal has no modem lines: DTR and RTS are refused and said so, the break
        # is taken, and the data goes on.
        p = self.start("--linger", "0.2", "--dtr", "on", "--rts", "off", "--break", "20",
                       self.channel)
        self.assertTrue(p.wait_status("open at 9600 8N1"), p.text())
        os.write(self.master, b"still here")
        self.assertTrue(p.wait_output(10), p.text())
        self.assertExit(p.finish(), 0, p)
        self.assertIn("--dtr on: not done: 50 the request is not supported", p.text())
        self.assertIn("--rts off: not done: 50 ", p.text())
        self.assertNotIn("--break", p.text())
        self.assertEqual(bytes(p.out), b"still here")

    def test_no_line_status_from_a_device_without_modem_lines(self):
        if WINE:
            self.skipTest("a Windows console has no process groups (TerminalTest)")
        # In front of a terminal ovcat shows the input lines when they change; a pty refuses to
        # report them, so there is nothing to show and the run goes on as anywhere else.
        term_master, term_slave = os.openpty()
        self.addCleanup(os.close, term_master)
        self.addCleanup(os.close, term_slave)
        screen = bytearray()

        def watch_screen(until, timeout=STEP):
            deadline = time.monotonic() + timeout
            while not until() and time.monotonic() < deadline:
                if select.select([term_master], [], [], 0.05)[0]:
                    screen.extend(os.read(term_master, 65536))
            return until()

        wrapper = [sys.executable, "-c", TERMINAL_WRAPPER, os.ttyname(term_slave), "fg"]
        p = self.start("--linger", "0.2", self.channel, prefix=wrapper)
        self.assertTrue(watch_screen(lambda: b"open at 9600 8N1" in screen), bytes(screen))
        # ovcat (the wrapper's child) is in the terminal's foreground process group.
        with open("/proc/%d/task/%d/children" % (p.proc.pid, p.proc.pid)) as f:
            ovcat_pid = int(f.read().split()[0])
        self.assertEqual(os.getpgid(ovcat_pid), os.tcgetpgrp(term_master))
        os.write(self.master, b"before")
        self.assertTrue(p.wait_output(6), bytes(screen))
        # Long enough for several looks at the lines (one every 100 ms).
        watch_screen(lambda: False, 0.5)
        os.write(self.master, b" after")
        self.assertTrue(p.wait_output(12), bytes(screen))
        p.close_input()
        self.assertTrue(watch_screen(lambda: p.proc.poll() is not None, RUN), bytes(screen))
        self.assertExit(p.finish(), 0, bytes(screen).decode("latin-1"))
        watch_screen(lambda: False, 0.1)
        self.assertEqual(bytes(p.out), b"before after")
        text = bytes(screen).decode("latin-1")
        self.assertIn("%s: open at 9600 8N1" % self.channel, text)
        self.assertNotIn("lines:", text)
        self.assertNotIn("CTS", text)

    def test_a_rate_the_device_does_not_make(self):
        if not WINE:
            self.skipTest("a Linux pty takes any rate (test_round_trip_through_a_device_path)")
        # Wine makes a rate it has no constant for 38400 on a pty; the read-back catches it.
        code, out, err = self.run_ovcat(self.channel + ":31250")
        self.assertIn("%s:31250: rate 31250 failed: 87 the parameter is incorrect" %
                      self.channel, err)
        self.assertExit(code, 1, err)
        self.assertEqual(out, b"")

    def test_a_missing_device(self):
        code, out, err = self.run_ovcat("com:/dev/ovcat-no-such-tty:9600")
        if WINE:
            self.assertIn("com:/dev/ovcat-no-such-tty:9600: a device path needs a POSIX system; "
                          "on Windows name the port com:N", err)
        else:
            self.assertIn("com:/dev/ovcat-no-such-tty:9600: open failed: 2 the system cannot find "
                          "the file specified", err)
        self.assertExit(code, 1, err)


class ReconnectTest(OvcatCase):
    """--reconnect: a device that goes away and comes back, the recording going on."""

    def test_a_tcp_device_that_restarts(self):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(STEP)
        port = listener.getsockname()[1]
        p = self.start("-n", "--reconnect", "0.2", "--record", "dev.rec",
                       "tcp:127.0.0.1:%d" % port)
        conn, _ = listener.accept()
        conn.sendall(b"before")
        self.assertTrue(p.wait_output(6), p.text())
        conn.close()
        listener.close()  # the device is down: connecting is refused for a while
        self.assertTrue(p.wait_status(r"connection closed by the peer; reconnecting"), p.text())
        self.assertTrue(p.wait_status(r"connect failed: 10061 connection refused; trying again"),
                        p.text())
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen(1)
        listener.settimeout(STEP)
        try:
            conn, _ = listener.accept()
            with conn:
                conn.sendall(b" after")
                self.assertTrue(p.wait_output(12), p.text())
                self.assertTrue(p.wait_status(r"connected again"), p.text())
                p.interrupt()
                self.assertExit(p.finish(), 0, p)
        finally:
            listener.close()
        self.assertEqual(bytes(p.out), b"before after")
        self.assertEqual(self.get("dev.rec"), b"before after")
        self.assertEqual(p.text().count("trying again"), 1)  # said once per outage

    def test_a_serial_device_that_vanishes_and_returns(self):
        if not shutil.which("socat"):
            self.skipTest("needs socat for a pty that comes and goes")
        link = os.path.join(self.dir, "ttyDEV")
        if WINE:
            com = 150 + os.getpid() % 50
            dos = os.path.join(WINE[1], "wineprefix", "dosdevices", "com%d" % com)
            if os.path.lexists(dos):
                os.remove(dos)
            os.symlink(link, dos)
            self.addCleanup(os.remove, dos)
            channel = "com:%d" % com
        else:
            channel = "com:" + link

        def device():
            d = subprocess.Popen(["socat", "-t", "0.1", "PTY,link=%s,rawer" % link, "STDIO"],
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
            deadline = time.monotonic() + STEP
            while not os.path.exists(link) and time.monotonic() < deadline:
                time.sleep(0.01)
            return d

        first = device()
        p = self.start("-n", "--reconnect", "0.2", "--record", "dev.rec", channel)
        try:
            self.assertTrue(p.wait_status("open at 9600 8N1"), p.text())
            first.stdin.write(b"first")
            first.stdin.flush()
            self.assertTrue(p.wait_output(5), p.text())
            first.stdin.close()  # socat ends: the pty is gone, and its link with it
            first.wait(STEP)
            self.assertTrue(p.wait_status("the device is gone, waiting for it to come back"),
                            p.text())
            self.assertTrue(p.wait_status("waiting for it$|waiting for it\n"), p.text())
            second = device()
            try:
                self.assertTrue(p._wait(lambda: "open again at 9600 8N1" in p.text(), STEP),
                                p.text())
                second.stdin.write(b" second")
                second.stdin.flush()
                self.assertTrue(p.wait_output(12), p.text())
                p.interrupt()
                self.assertExit(p.finish(), 0, p)
            finally:
                second.stdin.close()
                second.wait(STEP)
        finally:
            if first.poll() is None:
                first.kill()
        self.assertEqual(bytes(p.out), b"first second")
        self.assertEqual(self.get("dev.rec"), b"first second")


class InterruptTest(OvcatCase):
    def test_ctrl_c_leaves_a_complete_recording(self):
        data = sample(GPS)
        release = threading.Event()

        def device(conn):
            send_in_pieces(conn, data, [500], 0.005)
            release.wait(RUN)

        peer = TcpPeer(device)
        p = self.start("-n", "--record", "dev.rec", "tcp:127.0.0.1:%d" % peer.port)
        self.assertTrue(p.wait_output(len(data)), p.text())
        p.interrupt()
        code = p.finish()
        release.set()
        peer.join()
        self.assertExit(code, 0, p)
        self.assertEqual(self.get("dev.rec"), data)

    def test_listeners_outlive_the_end_of_input(self):
        for kind in ("tcp-listen", "udp-listen"):
            with self.subTest(kind):
                p, port = self.listening(kind)  # standard input is /dev/null
                if kind == "tcp-listen":
                    with connect_with_retry(port) as s:
                        s.sendall(b"hello listener")
                        self.assertTrue(p.wait_output(14), p.text())
                else:
                    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                        s.sendto(b"hello listener", ("127.0.0.1", port))
                        self.assertTrue(p.wait_output(14), p.text())
                self.assertIsNone(p.proc.poll())
                p.interrupt()
                self.assertExit(p.finish(), 0, p)
                self.assertEqual(bytes(p.out), b"hello listener")


# Runs a command with standard error on the terminal argv[1], which becomes the controlling
# terminal of a new session; with "bg" the command runs in a process group of its own, as a
# shell runs a job started with &, so that it is not in the terminal's foreground group.
TERMINAL_WRAPPER = r"""
import fcntl, os, subprocess, sys, termios
os.setsid()
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.ioctl(fd, termios.TIOCSCTTY, 0)
group = (lambda: os.setpgid(0, 0)) if sys.argv[2] == "bg" else None
sys.exit(subprocess.Popen(sys.argv[3:], stderr=fd, preexec_fn=group).wait())
"""


class TerminalTest(OvcatCase):
    """Standard error on a real terminal (a pseudo-terminal), in front of it or behind."""

    def setUp(self):
        super().setUp()
        if WINE:
            self.skipTest("a Windows console has no process groups; ovcat draws when it is one")
        # The slave stays open here too, so that reading the master never fails early.
        self.master, self.slave = os.openpty()
        self.tty = os.ttyname(self.slave)
        self.screen = bytearray()

    def tearDown(self):
        super().tearDown()
        os.close(self.master)
        os.close(self.slave)

    def on_terminal(self, group, *args):
        """Starts ovcat with standard error on the terminal; group is "fg" or "bg"."""
        prefix = [sys.executable, "-c", TERMINAL_WRAPPER, self.tty, group]
        return self.start(*args, prefix=prefix, stdin=subprocess.DEVNULL)

    def finish_on_terminal(self, p):
        """Waits for the exit, collecting what reached the terminal; returns the exit code."""
        deadline = time.monotonic() + RUN
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                self.screen += os.read(self.master, 65536)
            elif p.proc.poll() is not None:
                break
        return p.finish()

    def test_an_empty_file_says_so(self):
        self.put("empty.bin", b"")
        p = self.on_terminal("fg", "file:empty.bin")
        self.assertExit(self.finish_on_terminal(p), 0, p)
        self.assertEqual(bytes(p.out), b"")
        self.assertIn("file:empty.bin: 0 bytes", self.screen.decode("latin-1"))

    def test_progress_only_in_the_foreground(self):
        self.put_sample(SCALE)
        for group, shown in (("fg", True), ("bg", False)):
            with self.subTest(group):
                self.screen = bytearray()
                peer_got = bytearray()
                peer = TcpPeer(lambda conn: peer_got.extend(read_until_closed(conn)))
                # About 1.6 s of play: the progress line appears after a second.
                p = self.on_terminal(group, "--serve", SCALE, "--timing", "weighing-scale.timing",
                                     "--speed", "8", "tcp:127.0.0.1:%d" % peer.port)
                code = self.finish_on_terminal(p)
                peer.join()
                self.assertExit(code, 0, self.screen.decode("latin-1"))
                self.assertEqual(bytes(peer_got), sample(SCALE))
                screen = self.screen.decode("latin-1")
                self.assertIn("recording served", screen)
                progress = re.search(r"serving %s: \d+ of 1260 bytes \(\d+%%\)" % SCALE, screen)
                self.assertEqual(progress is not None, shown, repr(screen))


class IdleTest(OvcatCase):
    def cpu_seconds(self, pid):
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def test_waiting_costs_no_processor_time(self):
        if WINE or not os.path.exists("/proc/self/stat"):
            self.skipTest("reads the process's processor time from /proc")
        release = threading.Event()
        peer = TcpPeer(lambda conn: release.wait(RUN))
        client = self.start("tcp:127.0.0.1:%d" % peer.port)  # standard input open, silent
        self.assertTrue(client.wait_status("connected"), client.text())
        tcp, _ = self.listening("tcp-listen")
        udp, _ = self.listening("udp-listen")
        procs = {"tcp client": client, "tcp-listen": tcp, "udp-listen": udp}
        before = {name: self.cpu_seconds(p.proc.pid) for name, p in procs.items()}
        time.sleep(2)
        for name, p in procs.items():
            # A loop that polls instead of waiting burns about a second a second.
            self.assertLess(self.cpu_seconds(p.proc.pid) - before[name], 0.5, name)
        release.set()
        peer.join()
        self.assertExit(client.finish(), 0, client)
        self.assertExit(tcp.stop(), 0, tcp)
        self.assertExit(udp.stop(), 0, udp)


class ErrorsTest(OvcatCase):
    def check(self, args, message, code):
        got, out, err = self.run_ovcat(*args)
        self.assertIn(message, err)
        self.assertExit(got, code, err)

    def test_channel_failures(self):
        closed = free_port()
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        busy = holder.getsockname()[1]
        udp_holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp_holder.bind(("127.0.0.1", 0))
        udp_busy = udp_holder.getsockname()[1]
        self.put("empty.rec", b"")
        self.put("bad.timing", b"0.5 10\nnot a line\n")
        self.put("long.timing", b"0.1 100000\n")
        self.put("small.rec", b"0123456789")
        cases = [
            (["tcp:127.0.0.1:%d" % closed],
             "tcp:127.0.0.1:%d: connect failed: 10061 connection refused" % closed),
            (["file:missing.rec"], "file:missing.rec: open failed: 2 the system cannot find the file specified"),
            (["com:255"], "com:255: open failed: 2 the system cannot find the file specified"),
            (["tcp-listen:%d" % busy], "tcp-listen:%d: listen failed: 10048 address already in use"
             % busy),
            (["udp-listen:%d" % udp_busy],
             "udp-listen:%d: listen failed: 10048 address already in use" % udp_busy),
            (["--serve", "missing.rec", "tcp-listen:1"], "--serve missing.rec: open failed: no such file or directory"),
            (["--serve", "empty.rec", "tcp-listen:1"], "the recording is empty"),
            (["--serve", "small.rec", "--timing", "bad.timing", "tcp-listen:1"],
             "bad.timing:2: expected 'DELAY_SECONDS BYTES'"),
            (["--serve", "small.rec", "--timing", "long.timing", "tcp-listen:1"],
             "long.timing:1: the chunks add up to more than the 10 bytes"),
            (["--record", "no/such/dir/x.rec", "file:small.rec"],
             "--record no/such/dir/x.rec: open failed: no such file or directory"),
        ]
        try:
            for args, message in cases:
                with self.subTest(args=args):
                    self.check(args, message, 1)
        finally:
            holder.close()
            udp_holder.close()

    def test_a_recording_that_cannot_be_written(self):
        if WINE or not os.path.exists("/dev/full"):
            self.skipTest("needs /dev/full")
        self.put("small.rec", b"0123456789")
        self.check(["--record", "/dev/full", "file:small.rec"],
                   "--record /dev/full: write failed: no space left on device", 1)

    def test_host_not_found(self):
        if WINE or os.geteuid() != 0 or subprocess.run(["unshare", "-n", "true"]).returncode:
            self.skipTest("a name may only fail to resolve inside a network namespace")
        got = subprocess.run(["unshare", "-n"] + command(["tcp:ovcat-test.invalid:4001"]),
                             cwd=self.dir, capture_output=True, timeout=RUN, stdin=subprocess.DEVNULL)
        err = got.stderr.decode()
        self.assertRegex(err, r"tcp:ovcat-test\.invalid:4001: connect failed: 1100[1-4] ")
        self.assertExit(got.returncode, 1, err)

    def test_usage_errors(self):
        self.put("small.rec", b"0123456789")
        cases = [
            ([], "no channel given"),
            (["serial:1"], "unknown channel type 'serial:'"),
            (["tcp:127.0.0.1"], "expected HOST:PORT"),
            (["tcp:127.0.0.1:70000"], "the port must be a number from 1 to 65535"),
            (["tcp-listen:0"], "the port must be a number from 1 to 65535"),
            (["com:0"], "the COM number must be from 1 to 255"),
            (["com:1:fast"], "the baud rate must be a positive number"),
            (["com:1:9600:9N1"], "the frame must look like 8N1"),
            (["com:1:9600:8X1"], "the frame must look like 8N1"),
            (["file:"], "expected a path after 'file:'"),
            (["--lines", "crcr", "file:small.rec"], "--lines"),
            (["--timing", "t", "tcp:127.0.0.1:1"], "--timing needs --record"),
            (["--loop", "file:small.rec"], "--loop needs --serve"),
            (["--serve", "small.rec", "file:small.rec"], "--serve needs a channel that sends"),
            (["--serve", "small.rec", "--chunk", "0", "tcp-listen:1"], "--chunk takes a size"),
            (["--serve", "small.rec", "--speed", "2", "tcp-listen:1"], "--speed needs --timing"),
            (["--serve", "small.rec", "--timing", "t", "--chunk", "5", "tcp-listen:1"],
             "--timing keeps its own chunks"),
            (["--list", "file:small.rec"], "--list takes no channel"),
            (["tcp:[::1]:4001"], "IPv6 is not supported"),
            (["udp:::1:4001"], "IPv6 is not supported"),
            (["tcp:[::1]"], "IPv6 is not supported"),
            (["com::9600"], "expected com:N[:BAUD[:8N1[:rtscts|xonxoff]]] or com:PATH"),
            (["com:1:9600:8N1:dsrdtr"], "the flow control after the frame must be rtscts"),
            (["com:1:9600:8N1:rtscts:x"], "expected com:N[:BAUD[:8N1[:rtscts|xonxoff]]]"),
            (["--dtr", "on", "tcp:127.0.0.1:1"], "--dtr goes with com:"),
            (["--break", "0", "com:1"], "--break: expected a number of milliseconds"),
            (["--reconnect", "udp:127.0.0.1:1"], "--reconnect goes with com:, tcp: or rfc2217:"),
            (["--reconnect", "0", "tcp:127.0.0.1:1"], "--reconnect: expected a number"),
        ]
        if WINE:
            # The parsing is the same code in both builds; under Wine, where every start costs
            # seconds, a sample shows that the messages and the exit code come through.
            cases = cases[:4] + cases[7:8] + cases[10:11] + cases[13:14]
        for args, message in cases:
            with self.subTest(args=args):
                self.check(args, message, 2)

    def test_option_errors_read_plainly(self):
        serve = ["--serve", "small.rec", "--timing", "t", "tcp-listen:1"]
        cases = [
            (["--speed", "0"] + serve, "ovcat: --speed: expected a factor above 0, not '0'"),
            (["--rate", "-5", "--serve", "small.rec", "tcp-listen:1"],
             "ovcat: --rate: expected a number of bytes a second above 0, not '-5'"),
            (["--linger", "soon", "tcp:127.0.0.1:1"],
             "ovcat: --linger: expected a number of seconds, 0 or more, not 'soon'"),
            (["--seed", "1.5", "tcp-listen:1"], "ovcat: --seed: expected a whole number"),
            (["--lines", "crcr", "file:x"],
             "ovcat: --lines: expected one of crlf, lf, cr, nul, not 'crcr'"),
            (["--no-such-option", "file:x"], "ovcat: "),
        ]
        if WINE:
            cases = cases[:1] + cases[-1:]
        for args, message in cases:
            with self.subTest(args=args):
                got, out, err = self.run_ovcat(*args)
                self.assertExit(got, 2, err)
                self.assertTrue(err.startswith(message), err)
                self.assertNotIn("1797693", err)
                self.assertRegex(err, r"\nRun 'ovcat --help'")


class HelpTest(OvcatCase):
    def test_help_shows_every_option_and_a_channel_example_each(self):
        code, out, err = self.run_ovcat("--help")
        self.assertExit(code, 0, err)
        text = out.decode()
        for option in ("--lines", "--hex", "--timestamps", "--record", "--timing", "--serve",
                       "--rate", "--chunk", "--seed", "--speed", "--loop", "--no-input",
                       "--linger", "--quiet", "--list", "--version", "--help", "--bind",
                       "--reconnect", "--dtr", "--rts", "--break", "--force"):
            self.assertIn(option, text)
        for example in (r"file:\S+", r"com:\d+:\d+:8E1", r"tcp:[\d.]+:\d+", r"tcp-listen:\d+",
                        r"udp:[\d.]+:\d+", r"udp-listen:\d+"):
            self.assertRegex(text, r"ovcat .*" + example)

    def test_version(self):
        code, out, err = self.run_ovcat("--version")
        self.assertExit(code, 0, err)
        self.assertRegex(out.decode(), r"^ovcat \d+\.\d+\.\d+\s*$")

    def test_list_runs_cleanly_here(self):
        # Whatever this machine has, or lacks: no serial device is needed.
        code, out, err = self.run_ovcat("--list")
        self.assertExit(code, 0, err)
        self.assertEqual(err, "")
        text = out.decode()
        self.assertTrue(text.endswith("\n"), text)
        if WINE:
            # Wine lists the COM ports of its prefix; each line names a com: number.
            for line in text.splitlines():
                self.assertRegex(line, r"^com:\d+ |^no serial ports found$")
            return
        for line in text.splitlines():
            self.assertRegex(line, r"^com:\S+ +/dev/\S+  \S|^ {20}stable name: com:/dev/serial/"
                             r"by-id/\S+$|^no serial ports found$")
        try:
            with open("/sys/class/tty/ttyS0/type") as f:
                present = f.read().strip() != "0" and os.path.exists("/dev/ttyS0")
        except OSError:
            present = False
        if present:
            self.assertRegex(text, r"(?m)^com:1 +/dev/ttyS0 ")


class PortListTest(OvcatCase):
    """--list and the console guard over a made-up machine: OVCAT_SYSFS_ROOT points them at a
    small sysfs, /dev and /proc built here. Under Wine, ports the test enters in the registry as
    a serial driver and the device manager would."""

    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.dir, "machine")

    def build(self, files, links, cmdline="quiet", active=""):
        if WINE:
            self.skipTest("the listing from sysfs is Linux's")
        for path, text in files.items():
            full = os.path.join(self.root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        for path, target in links.items():
            full = os.path.join(self.root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            os.symlink(target, full)
        files = {"proc/cmdline": cmdline + "\n", "sys/class/tty/console/active": active + "\n"}
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(self.root, path)), exist_ok=True)
            self.put(os.path.join("machine", path), text.encode())

    def ovcat(self, *args, input=b""):
        p = self.start(*args, prefix=["env", "OVCAT_SYSFS_ROOT=" + self.root])
        if input:
            p.send(input)
        code = p.finish()
        return code, bytes(p.out).decode(), p.text()

    def test_usb_and_uart_ports_with_their_identity(self):
        usb = "sys/devices/pci0000:00/usb1/1-2"
        acm = "sys/devices/pci0000:00/usb1/1-3"
        self.build({
            usb + "/idVendor": "0403\n", usb + "/idProduct": "6001\n",
            usb + "/manufacturer": "FTDI\n", usb + "/product": "FT232R USB UART\n",
            usb + "/serial": "A10K3XYZ\n", usb + "/1-2:1.0/ttyUSB0/.keep": "",
            acm + "/idVendor": "2341\n", acm + "/idProduct": "0043\n",
            acm + "/product": "Uno\n", acm + "/1-3:1.0/tty/.keep": "",
            "sys/devices/pnp0/00:01/.keep": "", "sys/devices/pnp0/00:02/.keep": "",
            "sys/class/tty/ttyS0/type": "4\n", "sys/class/tty/ttyS1/type": "0\n",
            "sys/class/tty/ttyUSB0/.keep": "", "sys/class/tty/ttyACM0/.keep": "",
            "sys/class/tty/tty1/.keep": "",  # a virtual console: no device
            "dev/ttyS0": "", "dev/ttyS1": "", "dev/ttyUSB0": "", "dev/ttyACM0": "", "dev/tty1": "",
        }, {
            "sys/class/tty/ttyS0/device": "../../../devices/pnp0/00:01",
            "sys/class/tty/ttyS1/device": "../../../devices/pnp0/00:02",
            "sys/class/tty/ttyUSB0/device": "../../../devices/pci0000:00/usb1/1-2/1-2:1.0/ttyUSB0",
            "sys/class/tty/ttyACM0/device": "../../../devices/pci0000:00/usb1/1-3/1-3:1.0",
            "dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0": "../../ttyUSB0",
        }, cmdline="root=/dev/vda console=tty0 console=ttyS0,115200n8 quiet -- console=ttyUSB0",
            active="tty0 ttyS0")
        code, out, err = self.ovcat("--list")
        self.assertExit(code, 0, err)
        self.assertEqual(out.splitlines(), [
            "com:1               /dev/ttyS0  serial port  [kernel console: opened only with "
            "--force]",
            "com:/dev/ttyACM0    /dev/ttyACM0  USB modem 2341:0043, Uno",
            "com:/dev/ttyUSB0    /dev/ttyUSB0  USB serial 0403:6001, FTDI, FT232R USB UART, "
            "serial A10K3XYZ",
            "                    stable name: com:/dev/serial/by-id/"
            "usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0",
        ])

    def test_a_machine_without_serial_ports(self):
        self.build({"sys/class/tty/tty1/.keep": "", "dev/tty1": ""}, {})
        code, out, err = self.ovcat("--list")
        self.assertExit(code, 0, err)
        self.assertEqual(out, "no serial ports found\n")

    def test_the_console_opens_only_with_force(self):
        master, slave = os.openpty()
        try:
            path = os.ttyname(slave)  # /dev/pts/N
            self.build({"dev/" + path[5:]: "", "dev/serial/by-id/.keep": ""},
                       {"dev/serial/by-id/usb-console": "../../" + path[5:]},
                       cmdline="console=" + path[5:])
            for name in (path, "/dev/serial/by-id/usb-console"):
                with self.subTest(name):
                    # The refusal comes before the device is touched: a made-up link is enough.
                    code, out, err = self.ovcat("com:" + name)
                    self.assertIn("open refused: %s is the kernel console (%s); --force" %
                                  (name, path[5:]), err)
                    self.assertExit(code, 1, err)
            p = self.start("--force", "--linger", "0.2", "com:" + path,
                           prefix=["env", "OVCAT_SYSFS_ROOT=" + self.root])
            self.assertTrue(p.wait_status("open at 9600 8N1"), p.text())
            os.write(master, b"forced")
            self.assertTrue(p.wait_output(6), p.text())
            self.assertExit(p.finish(), 0, p)
        finally:
            os.close(master)
            os.close(slave)


    def test_windows_ports_from_the_registry_and_setupapi(self):
        if not WINE:
            self.skipTest("the registry and SetupAPI are Windows'")
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        # One port has every source: a serial driver's entry in SERIALCOMM, a device of the
        # ports class and a dosdevices link to the pty. The link alone would not be listed:
        # Wine's DOS device table holds only the ports it found when it started.
        usb = wine_com_port(self, 60, 30, os.ttyname(slave))
        only_driver, only_device = usb + 30, usb + 60
        drivers = {"\\Device\\OvcatTest%d" % n: "COM%d" % n for n in (usb, only_driver)}
        devices = {  # key under Enum\ROOT: port name, friendly name, maker, hardware id
            "OVCATTEST%d" % usb: ("COM%d" % usb, "Test USB Serial (COM%d)" % usb, "Ovcat Tests",
                                  "USB\\VID_0403&PID_6001&REV_0600"),
            "OVCATTEST%d" % only_device: ("COM%d" % only_device,
                                          "Communications Port (COM%d)" % only_device,
                                          "(Standard port types)", "ACPI\\PNP0501"),
            # The same class holds the parallel ports, which are no business of --list.
            "OVCATTESTLPT%d" % usb: ("LPT%d" % usb, "Printer Port (LPT%d)" % usb,
                                     "(Standard port types)", "ACPI\\PNP0400"),
        }
        serialcomm = "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\r\n"
        enum = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Enum\\ROOT\\"

        def reg_text(text):  # a string as a .reg file writes it
            return '"%s"' % text.replace("\\", "\\\\")

        entries = serialcomm + "".join(
            "%s=%s\r\n" % (reg_text(d), reg_text(c)) for d, c in drivers.items()) + "\r\n"
        for key, (port, friendly, maker, hardware) in devices.items():
            multi = ",".join("%02x" % b for b in (hardware + "\0\0").encode("utf-16-le"))
            entries += ('[%s%s\\0000]\r\n"ClassGUID"="{4D36E978-E325-11CE-BFC1-08002BE10318}"\r\n'
                        '"FriendlyName"=%s\r\n"Mfg"=%s\r\n"HardwareID"=hex(7):%s\r\n\r\n'
                        '[%s%s\\0000\\Device Parameters]\r\n"PortName"="%s"\r\n\r\n' %
                        (enum, key, reg_text(friendly), reg_text(maker), multi, enum, key, port))
        try:
            wine_registry(self, entries)
            code, out, err = self.run_ovcat("--list")
            self.assertExit(code, 0, err)
            lines = out.decode().splitlines()
            for line in ("com:%-16d\\Device\\OvcatTest%d  serial port 0403:6001, Ovcat Tests, "
                         "Test USB Serial (COM%d)" % (usb, usb, usb),
                         "com:%-16d\\Device\\OvcatTest%d  serial port" % (only_driver, only_driver),
                         "com:%-16d\\\\.\\COM%d  serial port, (Standard port types), "
                         "Communications Port (COM%d)" % (only_device, only_device, only_device)):
                self.assertIn(line, lines)
            self.assertEqual(sum(l.startswith("com:%d " % usb) for l in lines), 1, lines)
            self.assertNotIn("Printer Port", out.decode())
            numbers = [int(l.split()[0][4:]) for l in lines if re.match(r"com:\d+ ", l)]
            self.assertEqual(numbers, sorted(numbers))

            # The port listed is the one that opens.
            p = self.start("--linger", "0.2", "com:%d" % usb)
            self.assertTrue(p.wait_status("open at 9600 8N1"), p.text())
            os.write(master, b"listed")
            self.assertTrue(p.wait_output(6), p.text())
            self.assertExit(p.finish(), 0, p)
            self.assertEqual(bytes(p.out), b"listed")
        finally:
            wine_registry(self, serialcomm + "".join(
                "%s=-\r\n" % reg_text(d) for d in drivers) + "\r\n" + "".join(
                "[-%s%s]\r\n\r\n" % (enum, key) for key in devices))


class NoInputTest(OvcatCase):
    """Standard input that is the null device or closed (nohup, cron, a service, a background
    job), or a directory, is no input: a client records until its device ends. A pipe's end
    still ends the run once --linger has passed."""

    def run_against_device(self, how):
        """Records a device that sends "one", then "two" and hangs up once told to; returns
        (process, the event that tells the device to go on, the peer)."""
        go_on = threading.Event()

        def script(conn):
            conn.sendall(b"one")
            go_on.wait(RUN)
            conn.sendall(b"two")

        peer = TcpPeer(script)
        kwargs = {"stdin": subprocess.DEVNULL}
        if how == "closed":
            kwargs["prefix"] = ["sh", "-c", 'exec "$@" <&-', "sh"]
        elif how == "directory":
            kwargs["stdin"] = os.open(self.dir, os.O_RDONLY)
            self.addCleanup(os.close, kwargs["stdin"])
        elif how == "pipe":
            kwargs = {}
        p = self.start("--linger", "0.2", "--record", "dev.rec", "tcp:127.0.0.1:%d" % peer.port,
                       **kwargs)
        self.addCleanup(go_on.set)
        self.assertTrue(p.wait_output(3), p.text())
        return p, go_on, peer

    def test_null_closed_or_directory_input_records_until_the_device_hangs_up(self):
        for how in ("null", "closed", "directory"):
            with self.subTest(how):
                p, go_on, peer = self.run_against_device(how)
                # Ten times the linger: a run that took this input as ended is over by now.
                time.sleep(2.0)
                self.assertIsNone(p.proc.poll(), p.text())
                go_on.set()
                self.assertExit(p.finish(), 0, p)
                peer.join()
                self.assertEqual(bytes(p.out), b"onetwo")
                self.assertEqual(self.get("dev.rec"), b"onetwo")
                self.assertIn("connection closed by the peer", p.text())

    def test_the_end_of_a_pipe_still_ends_the_run(self):
        p, go_on, peer = self.run_against_device("pipe")
        p.close_input()
        # The device says nothing more until ovcat has ended: only the end of input ends it.
        self.assertExit(p.finish(), 0, p)
        go_on.set()
        peer.join()
        self.assertEqual(self.get("dev.rec"), b"one")


class ServeFormTest(OvcatCase):
    """--serve FILE plays a recording and --serve with no FILE (before another option or at the
    end) a conversation in turns; a channel is never taken for the FILE."""

    def test_a_channel_after_serve_is_said_to_be_one(self):
        self.put("small.rec", b"0123456789")
        recording = ("--serve tcp-listen:5999: --serve FILE takes a recording, and this is a "
                     "channel: ovcat --serve FILE tcp-listen:5999 (or --serve --conversation "
                     "FILE --timing T tcp-listen:5999 to play a conversation in turns)")
        turns = ("--serve tcp-listen:5999: --serve FILE takes a recording, and this is a "
                 "channel; to play the conversation in turns, give --serve no FILE: ovcat "
                 "--serve --conversation FILE --timing T tcp-listen:5999")
        cases = [
            (["--serve", "tcp-listen:5999"], recording),
            (["--serve=tcp-listen:5999"], recording),
            (["-s", "tcp-listen:5999"], recording),
            (["--serve", "udp-listen:5000", "small.rec"], "--serve udp-listen:5000: --serve "
             "FILE takes a recording, and this is a channel: ovcat --serve FILE udp-listen:5000 "
             "(or"),
            (["--conversation", "c.log", "--timing", "c.t", "--serve", "tcp-listen:5999"], turns),
            (["--timing", "c.t", "--serve", "tcp-listen:5999", "--conversation=c.log"], turns),
            (["--serve", "small.rec", "--conversation", "c.log", "--timing", "c.t",
              "tcp-listen:5999"],
             "--serve small.rec plays a recording and --conversation records one; to play the "
             "conversation in turns, give --serve no FILE: --serve --conversation FILE "
             "--timing T"),
        ]
        self.assertUsageErrors(cases, "ovcat: ")


class OptionErrorTest(OvcatCase):
    """An option's error names the option given and says what is wrong with its value."""

    def test_each_error_names_its_option_and_the_reason(self):
        self.put("small.rec", b"0123456789")
        self.put("c.log", b"Script started on x\nab")
        self.put("c.t", b"O 0.1 2\n")
        os.mkdir(os.path.join(self.dir, "sub"))
        cases = [
            (["--show", "no-such.log", "--timing", "c.t"], "--show no-such.log: open failed", 1),
            (["--show", "sub", "--timing", "c.t"], "--show sub: is a directory", 1),
            (["--show", "c.log", "--timing", "sub"], "--timing sub: is a directory", 1),
            (["--timing", "sub", "file:small.rec"], "--timing sub: is a directory", 1),
            (["--serve", "small.rec", "--timing", "sub", "tcp-listen:1"],
             "--timing sub: is a directory", 1),
            (["--serve", "small.rec", "--fault", "drop=2", "tcp-listen:1"],
             "--fault: 'drop=2': the share is a number from 0 to 1", 2),
            (["--serve", "small.rec", "--fault", "flip=-0.5", "tcp-listen:1"],
             "--fault: 'flip=-0.5': the share is a number from 0 to 1", 2),
            (["--serve", "small.rec", "--fault", "split=0", "tcp-listen:1"],
             "--fault: 'split=0': N is a number from 1 to 65536", 2),
            (["--serve", "small.rec", "--fault", "stall=2", "tcp-listen:1"],
             "--fault: 'stall=2': SECONDS@BYTES", 2),
            (["--fault", "drop=2", "tcp:127.0.0.1:1", "tcp-listen:1"],
             "--fault: 'drop=2': the share is a number from 0 to 1", 2),
            (["--seed", "3", "tcp:127.0.0.1:1"],
             "--seed goes with --fault (with --serve or in a bridge of two channels) or with "
             "--serve --chunk random", 2),
            (["--fault", "drop=0.5", "tcp:127.0.0.1:1"],
             "--fault goes with --serve or a bridge of two channels", 2),
        ]
        for args, message, expected in cases:
            with self.subTest(args=args):
                code, _, err = self.run_ovcat(*args)
                self.assertExit(code, expected, err)
                self.assertIn("ovcat: " + message, err)


class LongLinesTest(OvcatCase):
    def test_lines_longer_than_the_receive_limit_come_out_whole(self):
        # Each line is longer than what ovcat lets a TCP device queue; the device sends them as
        # fast as it can and hangs up, and ovcat shows every line whole and ends by itself.
        letters = b"abcdefghijklmnopqrstuvwxyz" * (4_600_000 // 26 + 2)
        lines = [b"%d:" % i + letters[i:i + 4_500_000] + b"\n" for i in range(5)]
        data = b"".join(lines)
        peer = TcpPeer(lambda conn: conn.sendall(data))
        p = self.start("--lines", "lf", "tcp:127.0.0.1:%d" % peer.port)
        try:
            p.proc.wait(RUN)
        except subprocess.TimeoutExpired:
            self.fail("ovcat did not end when the device hung up; %d of %d bytes shown" %
                      (len(p.out), len(data)))
        code = p.finish()
        peer.join()
        self.assertExit(code, 0, p)
        out = bytes(p.out)
        got = out.split(b"\n")[:-1]
        self.assertEqual(len(got), 5, "%d of %d bytes shown" % (len(out), len(data)))
        self.assertTrue(out == data, "the lines came out changed")


class ListenAddressTest(OvcatCase):
    """tcp-listen:ADDR:PORT and udp-listen:ADDR:PORT listen on that local address only; the rest
    of the machine's addresses (127.0.0.2, loopback too on Linux) are turned away."""

    def test_tcp_listener_on_one_address(self):
        self.need_second_loopback()
        self.put("small.rec", b"0123456789")
        for args in ((), ("--serve", "small.rec")):
            with self.subTest(args=args):
                p, port = self.listening(*(args + ("tcp-listen:127.0.0.1",)))
                self.assertIn("tcp-listen:127.0.0.1:%d: listening on 127.0.0.1" % port, p.text())
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.2", port), timeout=STEP).close()
                with connect_with_retry(port) as s:
                    if args:
                        self.assertEqual(read_until_closed(s), b"0123456789")
                    else:
                        s.sendall(b"hello")
                        self.assertTrue(p.wait_output(5), p.text())
                self.assertTrue(p.wait_status(r"connection 1 \(127\.0\.0\.1:\d+\) closed"),
                                p.text())
                self.assertNotIn("connection 2", p.text())
                self.assertExit(p.stop(), 0, p)
                if not args:
                    self.assertEqual(bytes(p.out), b"hello")

    def test_udp_listener_on_one_address(self):
        self.need_second_loopback()
        p, port = self.listening("udp-listen:127.0.0.1")
        self.assertIn("listening on 127.0.0.1", p.text())
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            # The datagram to the other address goes nowhere; the one after it arrives, and the
            # first would have come before it.
            s.sendto(b"elsewhere", ("127.0.0.2", port))
            s.sendto(b"here", ("127.0.0.1", port))
            self.assertTrue(p.wait_output(4), p.text())
            time.sleep(0.2)
        self.assertExit(p.stop(), 0, p)
        self.assertEqual(bytes(p.out), b"here")

    def test_bad_addresses(self):
        port = free_port()
        cases = [
            (["tcp-listen:192.0.2.1:%d" % port],
             "tcp-listen:192.0.2.1:%d: listen failed: 10049 address not available" % port, 1),
            (["udp-listen:192.0.2.1:%d" % port],
             "udp-listen:192.0.2.1:%d: listen failed: 10049 address not available" % port, 1),
            (["tcp-listen:127.0.0.1:0"], "the port must be a number from 1 to 65535", 2),
            (["tcp-listen:x:y:5000"], "expected tcp-listen:[ADDR:]PORT", 2),
            (["udp-listen:no/host:5000"], "'no/host' cannot be a host name", 2),
        ]
        for args, message, code in cases:
            with self.subTest(args=args):
                if WINE and args[0].startswith("udp-listen:192"):
                    self.skipTest("Wine binds a UDP socket to an address that is not local")
                got, out, err = self.run_ovcat("-n", *args)
                self.assertIn(message, err)
                self.assertExit(got, code, err)


class ChannelTextTest(OvcatCase):
    """What a channel's text may say, and what is wrong with one that says it badly: usage
    errors (exit 2) that name the field, before anything is opened or looked up."""

    def test_com_settings_errors_name_the_field(self):
        rate = "the baud rate must be a positive number, not "
        frame = "the frame must look like 8N1: data bits 5 to 8, parity N, O, E, M or S, stop " \
                "bits 1, 1.5 or 2, not "
        flow = "the flow control after the frame must be rtscts, xonxoff or none, not "
        cases = [
            ("com:/dev/ttyV0:9N1", rate + "'9N1'"),
            ("com:/dev/ttyV0:fast", rate + "'fast'"),
            ("com:/dev/ttyV0:-5", rate + "'-5'"),
            ("com:/dev/ttyV0:9600:9N1", frame + "'9N1'"),
            ("com:/dev/ttyV0:9600:8X1", frame + "'8X1'"),
            ("com:/dev/ttyV0:9600:8N1:rts", flow + "'rts'"),
            ("com:ttyV0:fast", rate + "'fast'"),
            ("com:1:fast", rate + "'fast'"),
            ("com:1:9600:8N1:rts", flow + "'rts'"),
            ("com:300", "the COM number must be from 1 to 255"),
            ("com:", "expected com:N"),
            ("com:/dev/ttyV0:9600:8N1:none:x", "expected com:N"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                code, out, err = self.run_ovcat("-n", text)
                self.assertIn(text + ": " + message, err)
                self.assertExit(code, 2, err)

    def test_a_path_that_is_no_serial_device(self):
        self.put("plain.txt", b"text")
        if WINE:
            # A port is named by its number there; Wine opens whatever its link names.
            com = wine_com_port(self, 150, 50, os.path.join(self.dir, "plain.txt"))
            code, out, err = self.run_ovcat("-n", "com:%d" % com)
            self.assertIn("com:%d: open failed: 1 not a serial device" % com, err)
            self.assertExit(code, 1, err)
            return
        os.mkdir(os.path.join(self.dir, "folder"))
        for path in ("plain.txt", "folder", os.path.join(self.dir, "plain.txt"), "/dev/null"):
            with self.subTest(path=path):
                code, out, err = self.run_ovcat("-n", "com:" + path)
                self.assertIn("com:%s: open failed: 1 not a serial device" % path, err)
                self.assertExit(code, 1, err)

    def test_a_relative_path_opens(self):
        if WINE:
            self.skipTest("on Windows a port is named by its number")
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        os.symlink(os.ttyname(slave), os.path.join(self.dir, "ttyV0"))
        for text in ("com:ttyV0", "com:ttyV0:19200"):
            with self.subTest(text=text):
                p = self.start("--linger", "0.2", text)
                self.assertTrue(p.wait_status("open at"), p.text())
                os.write(master, b"relative")
                self.assertTrue(p.wait_output(8), p.text())
                self.assertExit(p.finish(), 0, p)
                self.assertEqual(bytes(p.out), b"relative")

    def test_url_form_and_names_that_cannot_be_hosts(self):
        for kind, scheme in ((socket.SOCK_STREAM, "tcp"), (socket.SOCK_DGRAM, "udp")):
            with self.subTest(scheme=scheme), socket.socket(socket.AF_INET, kind) as peer:
                peer.bind(("127.0.0.1", 0))
                peer.settimeout(STEP)
                # Listening before ovcat starts: a connection that came first would be refused.
                if kind == socket.SOCK_STREAM:
                    peer.listen(1)
                p = self.start("%s://127.0.0.1:%d" % (scheme, peer.getsockname()[1]))
                if kind == socket.SOCK_STREAM:
                    conn, _ = peer.accept()
                    conn.settimeout(STEP)
                    p.send(b"by url")
                    self.assertEqual(conn.recv(64), b"by url")
                    conn.close()
                else:
                    p.send(b"by url")
                    self.assertEqual(peer.recv(64), b"by url")
                self.assertExit(p.stop(), 0, p)
        cases = [
            ("tcp:a/b:80", "'a/b' cannot be a host name or an IPv4 address"),
            ("tcp://host:80/path", "the port must be a number"),
            ("udp:bad host:80", "'bad host' cannot be a host name"),
            ("tcp::80", "the host is empty"),
            ("tcp:///x:80", "'/x' cannot be a host name"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                code, out, err = self.run_ovcat("-n", text)
                self.assertIn(text + ": " + message, err)
                self.assertNotIn("host not found", err)
                self.assertExit(code, 2, err)


class ReconnectLinesTest(OvcatCase):
    """--lines with --reconnect: the last line of a connection that is gone is shown when it
    goes, and is not joined to what the next connection sends."""

    def test_the_last_line_of_a_lost_connection_ends_with_it(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(STEP)
        self.addCleanup(listener.close)
        p = self.start("-n", "--lines", "lf", "--reconnect", "0.2",
                       "tcp:127.0.0.1:%d" % listener.getsockname()[1])
        conn, _ = listener.accept()
        conn.sendall(b"whole\npartial")
        self.assertTrue(p.wait_output(len(b"whole\n")), p.text())
        conn.close()
        self.assertTrue(p.wait_status(r"connection closed by the peer; reconnecting"), p.text())
        self.assertTrue(p.wait_output(len(b"whole\npartial\n")), p.text())
        conn, _ = listener.accept()
        with conn:
            self.assertTrue(p.wait_status(r"connected again"), p.text())
            conn.sendall(b"next\n")
            self.assertTrue(p.wait_output(len(b"whole\npartial\nnext\n")), p.text())
            p.interrupt()
            self.assertExit(p.finish(), 0, p)
        self.assertEqual(bytes(p.out), b"whole\npartial\nnext\n")


class UdpServerSendFailedTest(OvcatCase):
    """A UDP server that cannot send a unit says so as a failure, and the run goes on."""

    def test_a_datagram_too_long_to_send(self):
        for _ in range(5):
            port = free_port(socket.SOCK_DGRAM)
            p = self.start("--lines", "lf", "udp-listen:%d" % port)
            if p.wait_status(r"listening"):
                break
            p.kill()
            self.procs.remove(p)
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sender.bind(("127.0.0.1", 0))
        sender.settimeout(STEP)
        self.addCleanup(sender.close)
        sender.sendto(b"one\n", ("127.0.0.1", port))
        self.assertTrue(p.wait_output(4), p.text())
        # A line longer than the largest datagram, then one that fits.
        p.send(b"x" * 70000 + b"\nsmall\n")
        self.assertEqual(sender.recvfrom(65536)[0], b"small\n")
        self.assertExit(p.stop(), 0, p)
        # An error, shown as ovcat's errors are.
        self.assertRegex(p.text(), r"ovcat: udp-listen:%d: send failed: \d+ " % port)


def main(tests=None):
    """Runs the tests of the module tests (this one when None) with the command line's ovcat,
    recordings and Wine: exit 1 on a failure, 77 when every test skipped."""
    global OVCAT, WINE, RECORDINGS
    argv = sys.argv[1:]
    rest = []
    if "--" in argv:
        rest = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    parser = argparse.ArgumentParser()
    parser.add_argument("--ovcat", required=True)
    parser.add_argument("--recordings", required=True)
    parser.add_argument("--wine", nargs=2, metavar=("WINE_RUN", "BUILD_DIR"))
    options = parser.parse_args(argv)
    OVCAT = os.path.abspath(options.ovcat)
    RECORDINGS = os.path.abspath(options.recordings)
    WINE = options.wine
    program = unittest.main(module=tests or __name__, argv=[sys.argv[0]] + rest, exit=False)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun > 0 and len(result.skipped) == result.testsRun:
        sys.exit(77)
    sys.exit(0)


if __name__ == "__main__":
    main()
