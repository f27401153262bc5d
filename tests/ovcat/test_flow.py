#!/usr/bin/env python3
"""How ovcat's data flows to destinations that are slow or do not read at all, as a real
process against real peers on 127.0.0.1: every destination has its own bounded queue and
sender, a stopped run ends at once and says what was left, a bridge holds back a source that
can wait instead of dropping, and who sent what stays visible.

    test_flow.py --ovcat PATH --recordings DIR [--wine WINE_RUN BUILD_DIR] -- [unittest args]

The process helpers and the command line are test_ovcat.py's.
"""

import hashlib
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_ovcat as base  # noqa: E402
from test_ovcat import OvcatCase, free_port, connect_with_retry, STEP  # noqa: E402
from test_bridge import (BridgeCase, Device, PtyCase, recv_exactly,  # noqa: E402
                         recv_until_quiet)
from test_conversation import conversation_files  # noqa: E402

# What ovcat guarantees after the first SIGINT or SIGTERM: the run is over within about a
# second whatever a peer does; a Wine start and exit add their own.
STOP_BOUND = 3.0


def sanitized():
    """True for an ovcat built with a sanitizer, which moves data several times slower."""
    return re.search(r"(asan|tsan|sanitize)", base.OVCAT or "") is not None


def stalled_client(port):
    """A TCP client that connects and never reads, with a small receive buffer so that what is
    sent to it piles up in ovcat."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    return s


class StopCase(PtyCase, BridgeCase):
    def signals(self):
        # Wine turns SIGINT into a console Ctrl-C event; a termination request reaches a Windows
        # program in no such form, so it is asked of the native build only.
        return [signal.SIGINT] if base.WINE else [signal.SIGINT, signal.SIGTERM]

    def assertStopsSoon(self, p, sig, queued_for=None):
        """Sends sig once and checks that ovcat ends within STOP_BOUND with exit code 0; with
        queued_for, that it said how many bytes were still queued for that destination."""
        started = time.monotonic()
        p.proc.send_signal(sig)
        try:
            code = p.proc.wait(STOP_BOUND)
        except subprocess.TimeoutExpired:
            self.fail("still running %.1f s after %s: %s" % (STOP_BOUND, sig.name, p.text()))
        elapsed = time.monotonic() - started
        self.assertExit(p.finish(), 0, p)
        self.assertEqual(code, 0)
        self.assertLess(elapsed, STOP_BOUND)
        if queued_for is not None:
            self.assertRegex(p.text(), r"stopped: \d+ bytes still queued for %s, not sent" %
                             queued_for)


class StopTest(StopCase):
    """The first Ctrl-C or termination request ends every kind of run at once, also while a
    peer or a device does not read what ovcat has for it."""

    def fill_input(self, p, total=8 << 20, block=b"y" * 65536):
        """Writes to ovcat's standard input on a thread until total bytes are in or the pipe
        closes; ovcat reads it ahead only so far, so the thread may wait for the end."""
        def feed():
            try:
                for _ in range(total // len(block)):
                    p.proc.stdin.write(block)
                p.proc.stdin.flush()
            except (BrokenPipeError, ValueError, OSError):
                pass
        t = threading.Thread(target=feed)
        t.daemon = True
        t.start()
        return t

    def wait_queued(self, p, seconds=None):
        """Gives ovcat the time to fill a destination's queue."""
        time.sleep(seconds if seconds is not None else (2.0 if base.WINE else 1.0))
        self.assertIsNone(p.proc.poll(), p.text())

    def case_tcp_client(self, sig):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        self.addCleanup(listener.close)
        p = self.start("tcp:127.0.0.1:%d" % listener.getsockname()[1])
        conn, _ = listener.accept()
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.addCleanup(conn.close)
        self.assertTrue(p.wait_status("connected"), p.text())
        self.fill_input(p)
        self.wait_queued(p)
        self.assertStopsSoon(p, sig, "the device")

    def case_udp_client(self, sig):
        quiet = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        quiet.bind(("127.0.0.1", 0))
        self.addCleanup(quiet.close)
        # Lines, each a datagram of its own.
        p = self.start("--lines", "lf", "udp:127.0.0.1:%d" % quiet.getsockname()[1])
        self.fill_input(p, block=b"u" * 1023 + b"\n")
        self.wait_queued(p)
        self.assertStopsSoon(p, sig)

    def case_udp_listen(self, sig):
        p, port = self.listening("udp-listen")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(b"hello", ("127.0.0.1", port))
            self.assertTrue(p.wait_output(5), p.text())
        self.assertStopsSoon(p, sig)

    def case_tcp_listen(self, sig):
        port = None
        for _ in range(5):
            port = free_port()
            p = self.start("tcp-listen:%d" % port)
            if p.wait_status("listening"):
                break
        stalled = stalled_client(port)
        self.addCleanup(stalled.close)
        self.assertTrue(p.wait_status(r"connection 1 \(127\.0\.0\.1:\d+\) accepted"), p.text())
        self.fill_input(p)
        self.wait_queued(p)
        self.assertStopsSoon(p, sig, r"connection 1 \(127\.0\.0\.1:\d+\)")

    def case_serial(self, sig):
        p = self.start("--force", self.com)
        self.assertTrue(p.wait_status("open at"), p.text())
        self.fill_input(p)
        self.wait_queued(p)
        self.assertStopsSoon(p, sig, "the device")

    def case_file(self, sig):
        # A replay at its recorded pace: a chunk every half second.
        self.put("slow.rec", b"x" * 100)
        self.put("slow.t", b"".join(b"0.5 1\n" for _ in range(100)))
        p = self.start("--timing", "slow.t", "file:slow.rec")
        self.assertTrue(p.wait_output(1), p.text())
        self.assertStopsSoon(p, sig)

    def case_serve(self, sig):
        self.put("big.rec", os.urandom(8 << 20))
        p, port = self.listening("--serve", "big.rec", "tcp-listen")
        stalled = stalled_client(port)
        self.addCleanup(stalled.close)
        self.assertTrue(p.wait_status(r"connection 1 \(127\.0\.0\.1:\d+\) accepted"), p.text())
        self.wait_queued(p)
        self.assertStopsSoon(p, sig, r"connection 1 \(127\.0\.0\.1:\d+\)")

    def case_turns(self, sig):
        # The host asks once and then reads nothing of an answer of 8 MiB.
        data, timing = conversation_files([("I", 0.0, b"GO\n"), ("O", 0.0, b"z" * (8 << 20))])
        self.put("talk.log", data)
        self.put("talk.t", timing)
        p, port = self.listening("--serve", "--conversation", "talk.log", "--timing", "talk.t",
                                 "tcp-listen")
        stalled = stalled_client(port)
        self.addCleanup(stalled.close)
        stalled.sendall(b"GO\n")
        self.assertTrue(p.wait_status(r"connection 1 \(127\.0\.0\.1:\d+\) accepted"), p.text())
        self.wait_queued(p)
        self.assertStopsSoon(p, sig, r"connection 1 \(127\.0\.0\.1:\d+\)")

    def case_bridge(self, sig):
        device = Device()
        self.addCleanup(device.close)
        p, port = self.bridge("tcp:127.0.0.1:%d" % device.port)
        conn = device.accept()
        self.addCleanup(conn.close)
        stalled = stalled_client(port)
        self.addCleanup(stalled.close)
        self.assertTrue(p.wait_status("B connection 1 .* accepted"), p.text())

        def pour():
            try:
                conn.settimeout(10)
                for _ in range(256):
                    conn.sendall(b"d" * 65536)
            except OSError:
                pass
        t = threading.Thread(target=pour)
        t.daemon = True
        t.start()
        self.wait_queued(p)
        self.assertStopsSoon(p, sig, r"B connection 1 \(127\.0\.0\.1:\d+\)")

    def case_bridge_serial(self, sig):
        p, port = self.bridge("-n", self.com)
        client = connect_with_retry(port)
        self.addCleanup(client.close)
        self.assertTrue(p.wait_status("B connection 1 .* accepted"), p.text())

        def pour():
            try:
                client.settimeout(10)
                client.sendall(b"c" * (4 << 20))
            except OSError:
                pass
        t = threading.Thread(target=pour)
        t.daemon = True
        t.start()
        self.wait_queued(p)
        self.assertStopsSoon(p, sig, "the device")

    def test_the_first_interrupt_ends_every_kind_of_run_at_once(self):
        cases = [("tcp client", self.case_tcp_client), ("udp client", self.case_udp_client),
                 ("udp-listen", self.case_udp_listen), ("tcp-listen", self.case_tcp_listen),
                 ("com", self.case_serial), ("file", self.case_file),
                 ("--serve", self.case_serve), ("--serve --conversation", self.case_turns),
                 ("bridge", self.case_bridge), ("bridge to com", self.case_bridge_serial)]
        for name, case in cases:
            for sig in self.signals():
                with self.subTest(mode=name, signal=sig.name):
                    case(sig)


class QueueTest(StopCase):
    """A destination that does not read holds back only what goes to it."""

    def test_a_served_client_that_does_not_read_holds_back_nobody(self):
        size = (16 if base.WINE or sanitized() else 48) << 20
        data = os.urandom(size)
        self.put("big.rec", data)
        p, port = self.listening("--serve", "big.rec", "tcp-listen")
        stalled = stalled_client(port)
        self.addCleanup(stalled.close)
        self.assertTrue(p.wait_status(r"connection 1 \(127\.0\.0\.1:\d+\) accepted"), p.text())
        reader = connect_with_retry(port)
        self.addCleanup(reader.close)
        got = base.read_until_closed(reader, timeout=STEP)
        self.assertEqual(len(got), size, p.text())
        self.assertTrue(got == data, "the reading client's copy differs")
        self.assertStopsSoon(p, signal.SIGINT, r"connection 1 \(127\.0\.0\.1:\d+\)")

    def test_a_device_that_takes_nothing_is_still_read(self):
        p, port = self.bridge("-n", self.com)
        client = connect_with_retry(port)
        self.addCleanup(client.close)
        self.assertTrue(p.wait_status("B connection 1 .* accepted"), p.text())
        done = threading.Event()

        def pour():
            try:
                client.sendall(b"c" * (32 << 20))
            except OSError:
                pass
            done.set()
        t = threading.Thread(target=pour)
        t.daemon = True
        t.start()
        # More than the pty, the bridge's queues and the sockets hold: the bridge holds the
        # client back.
        time.sleep(2.0 if base.WINE else 1.0)
        self.assertFalse(done.is_set())
        os.write(self.master, b"still read\r\n")
        self.assertEqual(recv_exactly(client, 12, timeout=STEP), b"still read\r\n", p.text())
        self.assertStopsSoon(p, signal.SIGINT, "the device")


def recv_until_tail(sock, tail, timeout=STEP):
    """What arrives until it ends with tail (or the peer closed, or timeout passed)."""
    got = bytearray()
    deadline = time.monotonic() + timeout
    while not got.endswith(tail) and time.monotonic() < deadline:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            data = sock.recv(1 << 20)
        except (socket.timeout, ConnectionError):
            break
        if not data:
            break
        got += data
    return bytes(got)


class HoldTest(BridgeCase):
    """A bridge to a listener holds back a source that can wait while no client has room, and
    drops only for a client that falls behind the others."""

    def relay(self, size, *args):
        """A device sends size random bytes as fast as it can through the bridge to one client
        that reads as fast as it can; returns (what the client got, its digest, the device's
        digest, the bridge)."""
        device = Device()
        self.addCleanup(device.close)
        p, port = self.bridge(*(args + ("tcp:127.0.0.1:%d" % device.port,)))
        conn = device.accept()
        self.addCleanup(conn.close)
        client = connect_with_retry(port)
        self.addCleanup(client.close)
        self.assertTrue(p.wait_status("B connection 1 .* accepted"), p.text())
        sent = hashlib.sha256()
        block = os.urandom(1 << 20)

        def pour():
            for _ in range(size >> 20):
                conn.sendall(block)
                sent.update(block)
            conn.close()
        t = threading.Thread(target=pour)
        t.start()
        got = hashlib.sha256()
        count = 0
        client.settimeout(STEP)
        while True:
            piece = client.recv(1 << 20)
            if not piece:
                break
            got.update(piece)
            count += len(piece)
        t.join(STEP)
        return count, got.hexdigest(), sent.hexdigest(), p

    def test_one_fast_client_gets_every_byte(self):
        # 512 MiB natively (a relay of that size lost megabytes when the source was not held
        # back); less under a sanitizer or Wine, which move it several times slower.
        size = (32 if base.WINE or sanitized() else 512) << 20
        for policy in ("drop-oldest", "drop-client"):
            with self.subTest(policy=policy):
                count, got, sent, p = self.relay(size, "--slow-client", policy)
                self.assertEqual(count, size, p.text())
                self.assertEqual(got, sent)
                self.assertNotRegex(p.text(), r"dropped|cannot keep up")
                self.assertExit(p.finish(), 0, p)

    def test_a_stalled_client_beside_a_fast_one_against_a_fast_source(self):
        # Once the stalled client is behind, the device sends as fast as it can: the fast
        # client still gets every byte, and the stalled one loses its oldest data or is
        # dropped, as when the device is paced throughout.
        size = 32 << 20
        data = os.urandom(size)
        for policy in ("drop-oldest", "drop-client"):
            with self.subTest(policy=policy):
                device = Device()
                p, port = self.bridge("--slow-client", policy, "tcp:127.0.0.1:%d" % device.port)
                conn = device.accept()
                fast = connect_with_retry(port)
                self.assertTrue(p.wait_status(r"B connection 1 .* accepted"), p.text())
                stalled = stalled_client(port)
                self.assertTrue(p.wait_status(r"B connection 2 .* accepted"), p.text())
                def pour():
                    # Paced until the stalled client's queue is full (its socket's buffers take
                    # a few MiB first, and until then it has room as the fast one has); then
                    # the rest at once.
                    step = 1 << 18
                    sent = 0
                    while sent < size and not re.search(
                            r"connection 2 .*(cannot keep up|dropped)", p.text()):
                        conn.sendall(data[sent:sent + step])
                        sent += step
                        time.sleep(0.025 if base.WINE else 0.006)
                    conn.sendall(data[sent:])
                t = threading.Thread(target=pour)
                t.start()
                got = recv_exactly(fast, size, timeout=STEP)
                t.join(STEP)
                self.assertEqual(len(got), size, p.text())
                self.assertTrue(got == data, "the fast client's copy differs")
                self.assertNotRegex(p.text(), r"connection 1 .*(cannot keep up|dropped)")
                if policy == "drop-oldest":
                    # The newest data is kept: once the last bytes have come, nothing is left
                    # in the stalled client's queue.
                    late = recv_until_tail(stalled, data[-4096:])
                    stalled.close()
                    self.assertTrue(p.wait_status(
                        r"B connection 2 \S+: (\d+) bytes dropped in all"), p.text())
                    lost = int(re.search(r"connection 2 \S+: (\d+) bytes dropped in all",
                                         p.text()).group(1))
                    self.assertGreater(lost, 0)
                    self.assertEqual(len(late) + lost, size)
                    self.assertEqual(late[-4096:], data[-4096:])
                else:
                    late = recv_until_quiet(stalled)
                    self.assertRegex(p.text(), r"B connection 2 \S+ dropped: it did not keep up")
                    self.assertTrue(data.startswith(late), "a dropped client got a gap")
                    stalled.close()
                fast.close()
                conn.close()
                device.close()
                self.assertExit(p.stop(), 0, p)

    def test_a_paced_recording_through_a_small_queue_drops_nobody(self):
        # A recording served at 20 MB/s (in chunks of 1 KiB, which the bridge's tcp: side reads
        # merged) through a bridge whose queue of 512 bytes is smaller than one read: the one
        # client keeps up, so it is never dropped. What was served before it connected went to
        # nobody; from then on it gets everything.
        rate = 5000000 if base.WINE or sanitized() else 20000000
        data = os.urandom(rate * 2)
        self.put("paced.rec", data)
        server, server_port = self.listening("--serve", "paced.rec", "--rate", str(rate),
                                             "tcp-listen")
        p, port = self.bridge("--queue", "512", "--slow-client", "drop-client",
                              "tcp:127.0.0.1:%d" % server_port)
        client = connect_with_retry(port)
        self.addCleanup(client.close)
        got = base.read_until_closed(client, timeout=STEP)
        self.assertNotRegex(p.text(), r"dropped|cannot keep up")
        self.assertGreater(len(got), 0, p.text())
        self.assertTrue(data.endswith(got), "the client's copy has a gap")
        self.assertExit(p.finish(), 0, p)
        self.assertExit(server.stop(), 0, server)


class SenderTest(BridgeCase):
    """Who sent what, and what was not forwarded."""

    def test_writers_first_shows_the_others_as_refused(self):
        device = Device()
        self.addCleanup(device.close)
        p, port = self.bridge("--timestamps", "--writers", "first",
                              "tcp:127.0.0.1:%d" % device.port)
        conn = device.accept()
        self.addCleanup(conn.close)
        one, two = self.clients(p, port, 2)
        self.addCleanup(one.close)
        self.addCleanup(two.close)
        one.sendall(b"A1\n")
        self.assertTrue(p.wait_output(1), p.text())
        for text in (b"Z", b"Y"):
            two.sendall(text + b"\n")
            self.assertTrue(p._wait(lambda: b"refused " + text in bytes(p.out), STEP),
                            bytes(p.out))
        one.sendall(b"A2\n")
        self.assertEqual(recv_until_quiet(conn, quiet=0.7), b"A1\nA2\n")
        self.assertExit(p.stop(), 0, p)
        out = bytes(p.out).decode("latin-1")
        self.assertRegex(out, r"\] B connection 1 \(127\.0\.0\.1:\d+\)>A A1")
        self.assertRegex(out, r"\] B connection 2 \(127\.0\.0\.1:\d+\) refused Z")
        self.assertNotRegex(out, r"connection 2 [^\n]*>A")
        said = re.findall(r"only B connection 1 \(127\.0\.0\.1:\d+\) may write to A "
                          r"\(--writers first\)", p.text())
        self.assertEqual(len(said), 1, p.text())

    def test_label_names_each_clients_data_on_standard_output(self):
        for lines in (None, "lf"):
            with self.subTest(lines=lines):
                args = ("--label",) + (("--lines", lines) if lines else ())
                p, port = self.listening(*(args + ("tcp-listen",)))
                one = connect_with_retry(port)
                self.assertTrue(p.wait_status(r"connection 1 \(127\.0\.0\.1:\d+\) accepted"),
                                p.text())
                two = connect_with_retry(port)
                self.assertTrue(p.wait_status(r"connection 2 \(127\.0\.0\.1:\d+\) accepted"),
                                p.text())
                names = [":".join(map(str, s.getsockname())) for s in (one, two)]
                one.sendall(b"one\n")
                self.assertTrue(p.wait_output(len(names[0]) + 5), bytes(p.out))
                two.sendall(b"two\n")
                self.assertTrue(p.wait_output(2 * len(names[0]) + 10), bytes(p.out))
                one.sendall(b"three\n")
                want = ("%s one\n%s two\n%s three\n" % (names[0], names[1], names[0])).encode()
                self.assertTrue(p.wait_output(len(want)), bytes(p.out))
                one.close()
                two.close()
                self.assertExit(p.stop(), 0, p)
                self.assertEqual(bytes(p.out), want)
                self.assertNotIn("from connection", p.text())

    def test_udp_listen_names_each_new_sender(self):
        for mode in ("--timestamps", "--hex"):
            with self.subTest(mode=mode):
                p, port = self.listening(mode, "udp-listen")
                a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                a.bind(("127.0.0.1", 0))
                b.bind(("127.0.0.1", 0))
                names = ["127.0.0.1:%d" % s.getsockname()[1] for s in (a, b)]
                for s, text in ((a, b"one\n"), (b, b"two\n"), (a, b"six\n")):
                    shown = len(p.out)
                    s.sendto(text, ("127.0.0.1", port))
                    self.assertTrue(p._wait(lambda: len(p.out) > shown and
                                            bytes(p.out).endswith(b"\n"), STEP), p.text())
                a.close()
                b.close()
                self.assertExit(p.stop(), 0, p)
                out = bytes(p.out).decode("latin-1")
                if mode == "--timestamps":
                    want = [r"\] %s one" % names[0], r"\] %s two" % names[1],
                            r"\] %s six" % names[0]]
                else:
                    want = [r"%s 4 bytes\n00000000  6f 6e 65" % names[0],
                            r"%s 4 bytes\n00000004  74 77 6f" % names[1],
                            r"%s 4 bytes\n00000008  73 69 78" % names[0]]
                for w in want:
                    self.assertRegex(out, w.replace(".", r"\."))
                # Each sender is named once on standard error, when it is first heard.
                for name in names:
                    self.assertEqual(p.text().count("datagrams from %s\n" % name), 1, p.text())


def stamps_of(out):
    """The --timestamps of a monitor's chunks, in microseconds (exactly as printed)."""
    return [int(a) * 1000000 + int(b) for a, b in re.findall(rb"\[\s*(\d+)\.(\d{6})\] ", out)]


class PacedAfterHoldTest(OvcatCase):
    """A recorded delay is the least time between two chunks, also after the destination held
    the replay back: the chunks after a hold are not sent in a burst to catch up."""

    def assertGapsAtLeast(self, stamps, count, delay_us):
        self.assertEqual(len(stamps), count)
        gaps = [b - a for a, b in zip(stamps, stamps[1:])]
        # The destination did hold the replay back, for longer than the recorded delays.
        self.assertGreater(max(gaps), 500000)
        short = [(i + 1, g) for i, g in enumerate(gaps) if g < delay_us]
        self.assertEqual(short, [], "gaps shorter than the recorded %d us" % delay_us)

    def test_a_paced_file_into_a_bridge_after_a_peer_held_it(self):
        chunk, count = 65536, 200
        self.put("r.rec", b"x" * (chunk * count))
        self.put("r.t", b"0.010000 %d\n" % chunk * count)

        def slow(conn):
            # Takes nothing for a while: the kernel's buffers fill and the replay is held.
            time.sleep(2.5)
            conn.settimeout(STEP)
            while conn.recv(1 << 20):
                pass
        peer = base.TcpPeer(slow)
        p = self.start("--timestamps", "--queue", "1000", "--timing", "r.t", "file:r.rec",
                       "tcp:127.0.0.1:%d" % peer.port, stdin=subprocess.DEVNULL)
        self.assertExit(p.finish(), 0, p)
        peer.join()
        self.assertGapsAtLeast(stamps_of(bytes(p.out)), count, 10000)

    def test_a_conversation_device_side_after_its_output_was_held(self):
        chunk, count = 16384, 60
        data, timing = conversation_files([("O", 0.02, b"y" * chunk)] * count)
        self.put("c.log", data)
        self.put("c.t", timing)
        proc = subprocess.Popen(base.command(["--timestamps", "--timing", "c.t", "file:c.log"]),
                                cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, bufsize=0)
        # Once the replay has begun (a start under Wine can take most of a second), standard
        # output is not read for a while: the pipe fills and the replay is held.
        first = proc.stdout.read(1)
        time.sleep(1.0)
        out, err = proc.communicate(timeout=base.RUN)
        out = first + out
        self.assertExit(proc.returncode, 0, err.decode("latin-1"))
        self.assertGapsAtLeast(stamps_of(out), count, 20000)


class BridgeDeviceStopTest(StopCase):
    """What an interrupt leaves queued for a bridge's TCP device is said in the words one
    channel's run and a bridge's serial device use."""

    def test_what_is_left_for_a_tcp_device_that_reads_nothing(self):
        device = Device()
        self.addCleanup(device.close)
        p, port = self.bridge("tcp:127.0.0.1:%d" % device.port)
        conn = device.accept()
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.addCleanup(conn.close)
        client = connect_with_retry(port)
        self.addCleanup(client.close)
        self.assertTrue(p.wait_status("B connection 1 .* accepted"), p.text())

        def pour():
            try:
                client.settimeout(10)
                client.sendall(b"c" * (8 << 20))
            except OSError:
                pass
        t = threading.Thread(target=pour)
        t.daemon = True
        t.start()
        time.sleep(2.0 if base.WINE else 1.0)
        self.assertIsNone(p.proc.poll(), p.text())
        self.assertStopsSoon(p, signal.SIGINT, "the device")


class ListenInputTest(OvcatCase):
    """Standard input to the clients of a listener: a client that keeps up gets all of it, one
    that falls behind the others loses its oldest data, and the loss is said as it grows and
    when it leaves."""

    def test_a_fast_client_gets_all_of_a_fast_input_beside_a_stalled_one(self):
        # More than the stalled client's socket buffers and its queue hold.
        size = 8 << 20
        data = os.urandom(size)
        for _ in range(5):
            port = free_port()
            p = self.start("tcp-listen:%d" % port)
            if p.wait_status(r"listening"):
                break
        self.assertTrue(p.wait_status(r"listening"), p.text())
        fast = connect_with_retry(port)
        self.addCleanup(fast.close)
        self.assertTrue(p.wait_status(r"connection 1 \(127\.0\.0\.1:\d+\) accepted"), p.text())
        stalled = stalled_client(port)
        self.addCleanup(stalled.close)
        self.assertTrue(p.wait_status(r"connection 2 \(127\.0\.0\.1:\d+\) accepted"), p.text())

        got = bytearray()

        def pour():
            # Never more than a window ahead of what the fast client has read: its queue always
            # has room, so it must lose nothing, while the stalled one's fills and loses its
            # oldest. Written in pieces of odd sizes, so that ovcat reads them in pieces of any
            # size.
            step, window = 100003, 256 << 10
            try:
                for i in range(0, size, step):
                    deadline = time.monotonic() + STEP
                    while i - len(got) > window and time.monotonic() < deadline:
                        time.sleep(0.002)
                    p.send(data[i:i + step])
            except (BrokenPipeError, OSError):
                pass
        t = threading.Thread(target=pour)
        t.daemon = True
        t.start()
        # The fast client reads in bursts, a pause after each.
        fast.settimeout(STEP)
        while len(got) < size:
            try:
                piece = fast.recv(1 << 20)
            except socket.timeout:
                break
            if not piece:
                break
            got += piece
            time.sleep(0.01)
        t.join(STEP)
        self.assertEqual(len(got), size, p.text())
        self.assertTrue(got == data, "the fast client's copy differs")
        # While it stays, the stalled client's loss is said as it grows, at most once a second.
        self.assertTrue(p.wait_status(
            r"connection 2 \(127\.0\.0\.1:\d+\) cannot keep up: \d+ bytes dropped so far"),
            p.text())
        # The stalled client lost its oldest data; it is said when it leaves.
        late = recv_until_quiet(stalled)
        stalled.close()
        self.assertTrue(p.wait_status(
            r"connection 2 \(127\.0\.0\.1:\d+\): (\d+) bytes dropped in all"), p.text())
        lost = int(re.search(r"connection 2 \S+: (\d+) bytes dropped in all", p.text()).group(1))
        self.assertEqual(len(late) + lost, size)
        self.assertNotRegex(p.text(), r"connection 1 .*dropped")
        self.assertExit(p.stop(), 0, p)


class ListenEndTest(OvcatCase):
    """The end of a listener's run: each client still connected leaves as one that hangs up does,
    with what it sent last shown and its end said."""

    def test_a_client_still_connected_at_the_stop_is_shown_to_its_last_byte_and_said_closed(self):
        p, port = self.listening("--lines", "lf", "tcp-listen")
        with connect_with_retry(port) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            # One small send: it reaches ovcat whole, the unfinished line with the first.
            s.sendall(b"whole\npartial")
            self.assertTrue(p.wait_output(6), p.text())
            self.assertExit(p.stop(), 0, p)
        self.assertEqual(bytes(p.out), b"whole\npartial\n")
        self.assertRegex(p.text(), r"connection 1 \(127\.0\.0\.1:\d+\) closed")


if __name__ == "__main__":
    base.main(sys.modules[__name__])
