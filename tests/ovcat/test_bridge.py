#!/usr/bin/env python3
"""ovcat bridges (two channels joined both ways, clients fanned out) and faults put in on
purpose, as real processes against real peers on 127.0.0.1 and pseudo-terminals.

    test_bridge.py --ovcat PATH --recordings DIR [--wine WINE_RUN BUILD_DIR] -- [unittest args]

The process helpers and the command line are test_ovcat.py's.
"""

import os
import re
import select
import shutil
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
from test_ovcat import OvcatCase, free_port, connect_with_retry, read_pty, STEP  # noqa: E402
from test_conversation import chunks_of  # noqa: E402


class Device:
    """A TCP device on 127.0.0.1 that the bridge's tcp: side connects to, accepted on a thread;
    accepts again after a hang-up, for --reconnect."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(STEP)
        self.port = self.sock.getsockname()[1]

    def accept(self):
        conn, _ = self.sock.accept()
        conn.settimeout(STEP)
        return conn

    def close(self):
        self.sock.close()


def recv_exactly(sock, length, timeout=STEP):
    sock.settimeout(timeout)
    got = bytearray()
    while len(got) < length:
        try:
            data = sock.recv(min(1 << 20, length - len(got)))
        except socket.timeout:
            break
        if not data:
            break
        got += data
    return bytes(got)


def recv_until_quiet(sock, quiet=1.0, timeout=STEP):
    """What arrives until nothing has come for quiet seconds (or the peer closed)."""
    got = bytearray()
    deadline = time.monotonic() + timeout
    sock.settimeout(quiet)
    while time.monotonic() < deadline:
        try:
            data = sock.recv(1 << 20)
        except socket.timeout:
            break
        except ConnectionError:
            break
        if not data:
            break
        got += data
    return bytes(got)


def pattern(length):
    """Bytes in which every 4-byte-aligned word says its own offset."""
    return b"".join((i * 4).to_bytes(4, "big") for i in range(length // 4))


class BridgeCase(OvcatCase):
    def bridge(self, *args, prefix=None):
        """Starts ovcat with the bridge's last argument a tcp-listen: side on a free port;
        returns (process, port) once it listens."""
        for _ in range(5):
            port = free_port()
            p = self.start(*(args + ("tcp-listen:%d" % port,)), stdin=subprocess.DEVNULL,
                           prefix=prefix)
            if p.wait_status(r"tcp-listen:%d: listening" % port):
                return p, port
            p.kill()
            self.procs.remove(p)
            if "10048" not in p.text():
                self.fail("ovcat did not listen: " + p.text())
        self.fail("no free port")

    def clients(self, p, port, count):
        socks = []
        for i in range(count):
            socks.append(connect_with_retry(port))
            self.assertTrue(p.wait_status(r"B connection %d \(127\.0\.0\.1:\d+\) accepted" %
                                          (i + 1)), p.text())
        return socks


class BridgeTest(BridgeCase):
    def test_recording_proxy_fans_out_and_monitors_both_ways(self):
        device = Device()
        p, port = self.bridge("--timestamps", "--conversation", "talk.log", "--timing",
                              "talk.t", "tcp:127.0.0.1:%d" % device.port)
        conn = device.accept()
        self.assertTrue(p.wait_status(r"connected"), p.text())
        one, two = self.clients(p, port, 2)
        conn.sendall(b"ST,GS,+0012.345 kg\r\n")
        for c in (one, two):
            self.assertEqual(recv_exactly(c, 20), b"ST,GS,+0012.345 kg\r\n")
        two.sendall(b"W\r\n")
        self.assertEqual(recv_exactly(conn, 3), b"W\r\n")
        # What one client sends goes to the device only, not to the other clients.
        conn.sendall(b"+0001.000 kg\r\n")
        self.assertEqual(recv_exactly(one, 14), b"+0001.000 kg\r\n")
        self.assertEqual(recv_exactly(two, 14), b"+0001.000 kg\r\n")
        one.close()
        two.close()
        code = p.stop()
        conn.close()
        device.close()
        self.assertExit(code, 0, p)
        out = bytes(p.out).decode("latin-1")
        self.assertRegex(out, r"\] A>B ST,GS,\+0012\.345 kg\r\n")
        self.assertRegex(out, r"\] B connection 2 \(127\.0\.0\.1:\d+\)>A W\r\n")
        self.assertEqual(chunks_of(self.get("talk.log"), self.get("talk.t")),
                         [("O", b"ST,GS,+0012.345 kg\r\n"), ("I", b"W\r\n"),
                          ("O", b"+0001.000 kg\r\n")])

    def test_a_stalled_client_loses_its_oldest_data_and_holds_back_nobody(self):
        # The device sends 8 MiB at about 40 MB/s (10 MB/s under Wine), which the fast client
        # reads with room to spare; the stalled client's receive buffer is kept small, so that
        # what the bridge cannot hand it piles up in its queue of 1 MiB.
        data = pattern(8 << 20)

        def paced(conn):
            for i in range(0, len(data), 1 << 18):
                conn.sendall(data[i:i + (1 << 18)])
                time.sleep(0.025 if base.WINE else 0.006)

        for policy in ("drop-oldest", "drop-client"):
            with self.subTest(policy=policy):
                device = Device()
                p, port = self.bridge("--queue", "1048576", "--slow-client", policy,
                                      "tcp:127.0.0.1:%d" % device.port)
                conn = device.accept()
                fast = connect_with_retry(port)
                self.assertTrue(p.wait_status(r"B connection 1 .* accepted"), p.text())
                stalled = socket.socket()
                stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                stalled.connect(("127.0.0.1", port))
                self.assertTrue(p.wait_status(r"B connection 2 .* accepted"), p.text())
                sender = threading.Thread(target=paced, args=(conn,))
                sender.start()
                started = time.monotonic()
                got = recv_exactly(fast, len(data), timeout=5)
                elapsed = time.monotonic() - started
                sender.join(STEP)
                self.assertEqual(len(got), len(data), p.text())
                self.assertTrue(got == data, "the fast client's copy differs")
                self.assertNotRegex(p.text(), r"connection 1 .*(cannot keep up|dropped)")
                late = recv_until_quiet(stalled)
                if policy == "drop-oldest":
                    stalled.close()
                    self.assertTrue(p.wait_status(
                        r"B connection 2 \(127\.0\.0\.1:\d+\): (\d+) bytes dropped in all"),
                        p.text())
                    lost = int(re.search(r"connection 2 \S+: (\d+) bytes dropped in all",
                                         p.text()).group(1))
                    self.assertGreater(lost, 0)
                    # Every byte either reached it or was counted, and the newest were kept.
                    self.assertEqual(len(late) + lost, len(data))
                    self.assertEqual(late[-4:], data[-4:])
                    self.assertIn("cannot keep up", p.text())
                else:
                    self.assertRegex(p.text(), r"B connection 2 \S+ dropped: it did not keep up")
                    self.assertLess(len(late), len(data))
                    self.assertTrue(data.startswith(late), "a dropped client got a gap")
                    stalled.close()
                fast.close()
                code = p.stop()
                conn.close()
                device.close()
                self.assertExit(code, 0, p)
                self.assertLess(elapsed, 20, "the stalled client held the others back")

    def test_writers(self):
        cases = [("all", [b"one\n", b"two\n"]), ("first", [b"one\n"]), ("none", [])]
        for writers, expected in cases:
            with self.subTest(writers=writers):
                device = Device()
                p, port = self.bridge("--writers", writers, "tcp:127.0.0.1:%d" % device.port)
                conn = device.accept()
                one, two = self.clients(p, port, 2)
                one.sendall(b"one\n")
                time.sleep(0.2)
                two.sendall(b"two\n")
                got = recv_until_quiet(conn, quiet=0.7)
                self.assertEqual(got, b"".join(expected))
                # Whoever may write, everyone hears the device.
                conn.sendall(b"ok\n")
                self.assertEqual(recv_exactly(one, 3), b"ok\n")
                self.assertEqual(recv_exactly(two, 3), b"ok\n")
                one.close()
                two.close()
                code = p.stop()
                conn.close()
                device.close()
                self.assertExit(code, 0, p)

    def test_udp_on_either_side(self):
        # udp-listen: as A: the datagrams' sender is the device; udp: as B, a UDP peer.
        peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        peer.bind(("127.0.0.1", 0))
        peer.settimeout(STEP)
        device = Device()
        for _ in range(5):
            udp_port = free_port(socket.SOCK_DGRAM)
            p = self.start("udp-listen:%d" % udp_port, "udp:127.0.0.1:%d" %
                           peer.getsockname()[1], stdin=subprocess.DEVNULL)
            if p.wait_status(r"listening"):
                break
            p.kill()
            self.procs.remove(p)
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sender.settimeout(STEP)
        sender.sendto(b"PING 1", ("127.0.0.1", udp_port))
        data, ovcat_addr = peer.recvfrom(65536)
        self.assertEqual(data, b"PING 1")
        peer.sendto(b"PONG 1", ovcat_addr)
        self.assertEqual(sender.recvfrom(65536)[0], b"PONG 1")
        code = p.stop()
        self.assertExit(code, 0, p)
        # tcp: to a device as A, udp-listen: as B.
        for _ in range(5):
            udp_port = free_port(socket.SOCK_DGRAM)
            p = self.start("tcp:127.0.0.1:%d" % device.port, "udp-listen:%d" % udp_port,
                           stdin=subprocess.DEVNULL)
            if p.wait_status(r"listening"):
                break
            p.kill()
            self.procs.remove(p)
        conn = device.accept()
        self.assertTrue(p.wait_status(r"connected"), p.text())
        sender.sendto(b"READ", ("127.0.0.1", udp_port))
        self.assertEqual(recv_exactly(conn, 4), b"READ")
        conn.sendall(b"42.0")
        self.assertEqual(sender.recvfrom(65536)[0], b"42.0")
        # The device hanging up ends the bridge.
        conn.close()
        self.assertExit(p.finish(), 0, p)
        self.assertIn("connection closed by the peer", p.text())
        device.close()
        peer.close()
        sender.close()

    def test_two_tcp_clients_relay_a_stream_whole_and_end_with_it(self):
        # The source sends at once, before the sink's connection is made, and hangs up: all of
        # it reaches the sink, and the run ends by itself.
        data = pattern(6 << 20)
        source, sink = Device(), Device()
        p = self.start("tcp:127.0.0.1:%d" % source.port, "tcp:127.0.0.1:%d" % sink.port,
                       stdin=subprocess.DEVNULL)
        conn = source.accept()
        sender = threading.Thread(target=lambda: (conn.sendall(data), conn.close()))
        sender.start()
        out = sink.accept()
        got = base.read_until_closed(out)
        sender.join(STEP)
        self.assertExit(p.finish(), 0, p)
        self.assertEqual(len(got), len(data))
        self.assertTrue(got == data, "the relayed stream differs")
        out.close()
        source.close()
        sink.close()

    def test_reconnect_a_device_that_hung_up(self):
        device = Device()
        p, port = self.bridge("--reconnect", "0.5", "tcp:127.0.0.1:%d" % device.port)
        conn = device.accept()
        (client,) = self.clients(p, port, 1)
        conn.sendall(b"before\n")
        self.assertEqual(recv_exactly(client, 7), b"before\n")
        conn.close()
        self.assertTrue(p.wait_status(r"closed by the peer; reconnecting"), p.text())
        conn = device.accept()
        self.assertTrue(p.wait_status(r"connected again"), p.text())
        conn.sendall(b"after\n")
        # The clients stay connected through the device's outage.
        self.assertEqual(recv_exactly(client, 6), b"after\n")
        client.sendall(b"R\n")
        self.assertEqual(recv_exactly(conn, 2), b"R\n")
        client.close()
        self.assertExit(p.stop(), 0, p)
        conn.close()
        device.close()

    def test_usage(self):
        cases = [
            (("file:x.rec", "tcp-listen:1"), "a bridge joins live channels"),
            (("--lines", "crlf", "tcp:127.0.0.1:1", "tcp-listen:1"), "--lines goes with one"),
            (("--seed", "3", "tcp:127.0.0.1:1", "tcp-listen:1"), "--seed in a bridge goes"),
            (("--fault", "drop=2", "tcp:127.0.0.1:1", "tcp-listen:1"), "'drop=2'"),
            (("--fault", "jam=1", "tcp:127.0.0.1:1", "tcp-listen:1"), "unknown fault 'jam'"),
            (("--writers", "some", "tcp:127.0.0.1:1", "tcp-listen:1"), "expected one of"),
        ]
        self.assertUsageErrors(cases)


class PtyCase(OvcatCase):
    """A pseudo-terminal as a serial device; nobody reads its other end unless a test does."""

    def setUp(self):
        super().setUp()
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        tty.setraw(self.master)
        name = os.ttyname(self.slave)
        if base.WINE:
            self.com = "com:%d:115200" % base.wine_com_port(self, 200, 50, name)
        else:
            self.com = "com:%s:115200" % name

    def tearDown(self):
        super().tearDown()
        os.close(self.master)
        os.close(self.slave)


class BridgeSerialTest(PtyCase, BridgeCase):
    def setUp(self):
        super().setUp()
        self.channel = self.com

    def test_a_serial_device_shared_with_network_clients(self):
        p, port = self.bridge("--hex", self.channel)
        self.assertTrue(p.wait_status(r"open"), p.text())
        one, two = self.clients(p, port, 2)
        from_device = b"$GPGGA,fix\r\n" + bytes(range(256))
        os.write(self.master, from_device)
        for c in (one, two):
            self.assertEqual(recv_exactly(c, len(from_device)), from_device)
        one.sendall(b"configure\r\n")
        self.assertEqual(read_pty(self.master, 11), b"configure\r\n")
        one.close()
        two.close()
        self.assertExit(p.stop(), 0, p)
        out = bytes(p.out).decode("latin-1")
        self.assertIn("A>B", out)
        self.assertRegex(out, r"B connection 1 \(127\.0\.0\.1:\d+\)>A 11 bytes")
        self.assertIn("00000000  24 47 50 47", out)

    def test_what_the_network_sent_last_reaches_the_device(self):
        # The tcp: side sends 16 KiB and hangs up, which ends the bridge. Closing the port
        # purges what the driver still holds, so the bridge must first give the line the time
        # it needs at 115200 baud (1.4 s); the device here reads at about twice that rate.
        device = Device()
        data = pattern(16384)
        p = self.start(self.channel, "tcp:127.0.0.1:%d" % device.port, stdin=subprocess.DEVNULL)
        conn = device.accept()
        conn.sendall(data)
        conn.close()
        got = bytearray()
        os.set_blocking(self.master, False)
        deadline = time.monotonic() + STEP
        try:
            while len(got) < len(data) and time.monotonic() < deadline:
                try:
                    got += os.read(self.master, 1024)
                except BlockingIOError:
                    if p.proc.poll() is not None:
                        break
                time.sleep(0.05)
        finally:
            os.set_blocking(self.master, True)
            device.close()
        self.assertExit(p.finish(base.STEP), 0, p)
        self.assertEqual(len(got), len(data))
        self.assertEqual(bytes(got), data)

    def outcome(self, p, opened):
        """What became of opening the port: 'open', or ovcat's error line and exit code."""
        self.assertTrue(p.wait_status(opened + "|ovcat: "), p.text())
        if re.search(opened, p.text()):
            self.assertExit(p.stop(), 0, p)
            return "open"
        code = p.finish(base.STEP)
        return re.search(r"ovcat: .*", p.text()).group(0), code

    def test_settings_the_port_refuses_end_the_run_as_for_one_channel(self):
        # A pseudo-terminal takes any rate; Wine's serial port refuses one it does not name,
        # and a device path. Whatever this system does, the bridge must do as one channel does.
        channels = [self.channel.replace(":115200", ":31250"), "com:/dev/ovcat-no-such-tty"]
        for channel in channels:
            with self.subTest(channel):
                alone = self.outcome(self.start("-n", channel), r"open at ")
                port = free_port()
                bridged = self.outcome(
                    self.start(channel, "tcp-listen:%d" % port, stdin=subprocess.DEVNULL),
                    r"%s: open at " % re.escape(channel))
                self.assertEqual(bridged, alone)
        if base.WINE:
            self.assertEqual(bridged[0], "ovcat: com:/dev/ovcat-no-such-tty: a device path "
                             "needs a POSIX system; on Windows name the port com:N")

    def test_the_console_opens_only_with_force(self):
        if base.WINE:
            self.skipTest("the console is found from Linux's /proc and sysfs")
        # OVCAT_SYSFS_ROOT makes this pty the kernel console of a made-up machine.
        root = os.path.join(self.dir, "machine")
        name = os.ttyname(self.slave)[5:]  # pts/N
        for path, text in (("dev/" + name, ""), ("proc/cmdline", "console=%s\n" % name),
                           ("sys/class/tty/console/active", "\n")):
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            self.put(os.path.join("machine", path), text.encode())
        env = ["env", "OVCAT_SYSFS_ROOT=" + root]
        refusal = "%s: open refused: /dev/%s is the kernel console (%s); --force opens it " \
                  "anyway" % (self.channel, name, name)
        for other in ("tcp-listen:%d" % free_port(), "mqtt://127.0.0.1:1/ovcat-test"):
            with self.subTest(other):
                p = self.start(self.channel, other, prefix=env, stdin=subprocess.DEVNULL)
                code = p.finish(base.STEP)
                if "built without MQTT" in p.text():
                    continue
                self.assertIn(refusal, p.text())
                self.assertExit(code, 1, p)
        p, port = self.bridge("--force", self.channel, prefix=env)
        (client,) = self.clients(p, port, 1)
        os.write(self.master, b"forced")
        self.assertEqual(recv_exactly(client, 6), b"forced")
        client.close()
        self.assertExit(p.stop(), 0, p)


class FaultTest(BridgeCase):
    def faulty_run(self, fault, seed, datagrams):
        """Datagrams into a udp-listen: A, through the faults, to one TCP client of B; returns
        (what the client got, stderr, arrival times)."""
        return self.faulty_run_paced(fault, datagrams, 0.002, seed)

    def faulty_run_paced(self, fault, datagrams, pause, seed=1):
        for _ in range(5):
            udp_port = free_port(socket.SOCK_DGRAM)
            tcp_port = free_port()
            p = self.start("--fault", fault, "--seed", str(seed), "udp-listen:%d" % udp_port,
                           "tcp-listen:%d" % tcp_port, stdin=subprocess.DEVNULL)
            if p.wait_status(r"tcp-listen:%d: listening" % tcp_port) and \
                    p.wait_status(r"udp-listen:%d: listening" % udp_port):
                break
            p.kill()
            self.procs.remove(p)
        client = connect_with_retry(tcp_port)
        self.assertTrue(p.wait_status(r"accepted"), p.text())
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for d in datagrams:
            sender.sendto(d, ("127.0.0.1", udp_port))
            time.sleep(pause)
        got = bytearray()
        times = []
        client.settimeout(1.0)
        while True:
            try:
                data = client.recv(65536)
            except socket.timeout:
                break
            if not data:
                break
            got += data
            times.append((time.monotonic(), len(got)))
        client.close()
        sender.close()
        if p.proc.poll() is None:
            p.interrupt()
        self.assertExit(p.finish(), 0, p)
        return bytes(got), p.text(), times

    def test_the_same_seed_gives_the_same_faults(self):
        datagrams = [bytes([65 + i % 26]) * 40 + b"\n" for i in range(100)]
        clean = b"".join(datagrams)
        fault = "drop=0.2,flip=0.01,split=7,merge=3"
        first, err, _ = self.faulty_run(fault, 7, datagrams)
        second, _, _ = self.faulty_run(fault, 7, datagrams)
        other, _, _ = self.faulty_run(fault, 8, datagrams)
        self.assertEqual(err.count("faults: --fault "), 1)
        self.assertIn("faults: --fault drop=0.2,flip=0.01,split=7,merge=3 --seed 7", err)
        self.assertEqual(first, second)
        self.assertNotEqual(first, other)
        # About a fifth of the chunks gone, and some bits flipped in the rest.
        self.assertTrue(0.6 * len(clean) < len(first) < 0.95 * len(clean), len(first))
        self.assertTrue(any(b not in b"ABCDEFGHIJKLMNOPQRSTUVWXYZ\n" for b in first))

    def test_stall_and_disconnect(self):
        datagrams = [b"x" * 100 for _ in range(20)]
        got, err, times = self.faulty_run("stall=1@500,disconnect=1500", 1, datagrams)
        self.assertIn("faults: disconnecting", err)
        self.assertEqual(len(got), 1500)
        # Nothing past the first 500 bytes came within the stall.
        first_late = next(t for t, n in times if n > 500)
        last_early = max(t for t, n in times if n <= 500)
        self.assertGreater(first_late - last_early, 0.8)
        # A merge does not carry bytes past the stall: a group that began after it waits too.
        got, err, times = self.faulty_run("stall=1@300,merge=3", 1, datagrams)
        self.assertEqual(got, b"x" * 1800)  # the last two wait in the merge when ovcat stops
        early = [t for t, n in times if n <= 300]
        self.assertTrue(early, "bytes past the stall came with the first: %s" % times[:3])
        first_late = next(t for t, n in times if n > 300)
        self.assertGreater(first_late - max(early), 0.8)

    def test_disconnect_after_a_time(self):
        # Served: each client's time counts from its connection.
        clean = bytes(range(256)) * 16
        self.put("dev.rec", clean)
        p, port = self.listening("--serve", "dev.rec", "--rate", "1000", "--fault",
                                 "disconnect=1s", "tcp-listen")
        begun = time.monotonic()
        c = connect_with_retry(port)
        got = base.read_until_closed(c)
        took = time.monotonic() - begun
        c.close()
        self.assertExit(p.stop(), 0, p)
        self.assertGreaterEqual(took, 0.9)
        self.assertTrue(0 < len(got) < len(clean) and clean.startswith(got), len(got))
        # Bridged: the run ends that long after its start, with what went through before.
        datagrams = [bytes([65 + i % 26]) * 20 for i in range(100)]
        begun = time.monotonic()
        got, err, _ = self.faulty_run_paced("disconnect=2s", datagrams, 0.04)
        self.assertIn("faults: disconnecting", err)
        self.assertGreaterEqual(time.monotonic() - begun, 2.0)
        clean = b"".join(datagrams)
        self.assertTrue(0 < len(got) < len(clean) and clean.startswith(got), len(got))

    def test_what_the_faults_hold_goes_out_when_a_ends(self):
        # A device that sends its pieces apart and hangs up; everything the faults still hold
        # then (a merge short of its count, what waits out a stall) reaches the client before
        # the bridge ends, unless a hang-up fault comes first.
        data = pattern(1200)
        cases = [("merge=3", [100, 100, 100, 50], None),
                 ("stall=1@500", [400, 400], None),
                 ("split=7,stall=0.5@100,merge=4", [300, 300, 300], None),
                 ("stall=1@500,disconnect=700", [400, 400], 700)]
        for fault, pieces, cut in cases:
            with self.subTest(fault):
                sent = data[:sum(pieces)]
                device = Device()
                p, port = self.bridge("--fault", fault, "--seed", "5",
                                      "tcp:127.0.0.1:%d" % device.port)
                conn = device.accept()
                (client,) = self.clients(p, port, 1)
                base.send_in_pieces(conn, sent, pieces, pause=0.1)
                conn.close()
                got = base.read_until_closed(client)
                client.close()
                device.close()
                self.assertExit(p.finish(), 0, p)
                self.assertEqual(len(got), cut or len(sent), p.text())
                self.assertTrue(got == sent[:len(got)], "the client's copy differs")
                self.assertEqual("faults: disconnecting" in p.text(), cut is not None)

    def test_a_stall_holds_the_source_back(self):
        # What comes in during a stall waits in the faults only up to a bound, then in the
        # library's bounded queue, and then at the device: it cannot pile up without end.
        data = os.urandom(64 << 20)
        device = Device()
        # A client's queue large enough that the burst at the stall's end loses nothing.
        p, port = self.bridge("--fault", "stall=2@0", "--queue", str(len(data)),
                              "tcp:127.0.0.1:%d" % device.port)
        conn = device.accept()
        (client,) = self.clients(p, port, 1)
        pushed = [0]

        def send():
            conn.settimeout(base.RUN)
            for i in range(0, len(data), 1 << 16):
                conn.sendall(data[i:i + (1 << 16)])
                pushed[0] = i + (1 << 16)
            conn.close()

        sender = threading.Thread(target=send)
        sender.start()
        # The stall began with the first bytes ovcat took, after the sender began: it is still
        # on a second later.
        time.sleep(1.0)
        held = pushed[0]
        got = recv_exactly(client, len(data), timeout=base.RUN)
        sender.join(STEP)
        client.close()
        device.close()
        self.assertExit(p.finish(), 0, p)
        self.assertLess(held, len(data) // 2)
        self.assertEqual(len(got), len(data))
        self.assertTrue(got == data, "the client's copy differs")

    def datagrams_through(self, args, datagrams, pause=0.02):
        """Datagrams into a udp-listen: A, out of a udp: B to a peer here; returns what the peer
        got, datagram by datagram."""
        peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        peer.bind(("127.0.0.1", 0))
        for _ in range(5):
            udp_port = free_port(socket.SOCK_DGRAM)
            p = self.start(*(args + ("udp-listen:%d" % udp_port,
                                     "udp:127.0.0.1:%d" % peer.getsockname()[1])),
                           stdin=subprocess.DEVNULL)
            if p.wait_status(r"udp-listen:%d: listening" % udp_port):
                break
            p.kill()
            self.procs.remove(p)
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for d in datagrams:
            sender.sendto(d, ("127.0.0.1", udp_port))
            time.sleep(pause)
        got = []
        peer.settimeout(1.0)
        while True:
            try:
                got.append(peer.recv(65536))
            except socket.timeout:
                break
        peer.close()
        sender.close()
        self.assertExit(p.stop(), 0, p)
        return got

    def test_split_and_merge_change_the_chunking(self):
        datagrams = [bytes([65 + i]) * 10 for i in range(9)]
        clean = b"".join(datagrams)
        self.assertEqual(self.datagrams_through((), datagrams), datagrams)
        got = self.datagrams_through(("--fault", "merge=3"), datagrams)
        self.assertEqual(got, [clean[:30], clean[30:60], clean[60:]])
        got = self.datagrams_through(("--fault", "split=4", "--seed", "2"), datagrams)
        self.assertEqual(b"".join(got), clean)
        self.assertTrue(all(1 <= len(d) <= 4 for d in got), [len(d) for d in got])
        self.assertNotEqual(len(set(len(d) for d in got)), 1)
        # Served: what a merge holds at the end of the recording goes too.
        self.put("dev.rec", bytes(range(250)) + bytes(100))
        for fault, sizes in (("merge=3", [300, 50]), ("merge=5", [350])):
            with self.subTest(fault):
                p, port = self.listening("--serve", "dev.rec", "--chunk", "100", "--fault",
                                         fault, "udp-listen")
                sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                sock.settimeout(base.STEP)
                sock.sendto(b"go", ("127.0.0.1", port))
                got = [sock.recv(65536) for _ in sizes]
                sock.close()
                self.assertExit(p.stop(), 0, p)
                self.assertEqual([len(d) for d in got], sizes)
                self.assertEqual(b"".join(got), self.get("dev.rec"))

    def test_the_fault_line_shows_under_quiet(self):
        # It is what repeats a failing run: -q keeps it, and it comes once.
        self.put("dev.rec", bytes(range(256)))
        peer = base.TcpPeer(base.read_until_closed)
        code, _, err = self.run_ovcat("-q", "--serve", "dev.rec", "--fault", "drop=0.5",
                                      "--seed", "4", "tcp:127.0.0.1:%d" % peer.port)
        peer.join()
        self.assertExit(code, 0, err)
        self.assertEqual(err, "tcp:127.0.0.1:%d: faults: --fault drop=0.5 --seed 4\n" %
                         peer.port)
        source, sink = Device(), Device()
        p = self.start("-q", "--fault", "merge=2", "--seed", "9",
                       "tcp:127.0.0.1:%d" % source.port, "tcp:127.0.0.1:%d" % sink.port,
                       stdin=subprocess.DEVNULL)
        conn, out = source.accept(), sink.accept()
        conn.sendall(b"abc")
        conn.close()
        self.assertEqual(base.read_until_closed(out), b"abc")
        self.assertExit(p.finish(), 0, p)
        self.assertEqual(p.text(), "faults: --fault merge=2 --seed 9\n")
        out.close()
        source.close()
        sink.close()

    def test_served_faults_are_the_same_for_every_client(self):
        clean = bytes(range(256)) * 16
        self.put("dev.rec", clean)
        got = {}
        for fault in ("drop=0.3,flip=0.01,split=9", "disconnect=1000", "merge=3"):
            p, port = self.listening("--serve", "dev.rec", "--chunk", "100", "--fault", fault,
                                     "--seed", "3", "tcp-listen")
            for n in (1, 2):
                c = connect_with_retry(port)
                got[fault, n] = base.read_until_closed(c)
                c.close()
            self.assertExit(p.stop(), 0, p)
            self.assertEqual(p.text().count("faults: --fault "), 1)
        faulty = got["drop=0.3,flip=0.01,split=9", 1]
        self.assertEqual(faulty, got["drop=0.3,flip=0.01,split=9", 2])
        self.assertTrue(0.5 * len(clean) < len(faulty) < 0.9 * len(clean), len(faulty))
        self.assertEqual(got["disconnect=1000", 1], clean[:1000])
        self.assertEqual(got["disconnect=1000", 2], clean[:1000])
        # 41 chunks: the last two, short of a merge, go when the recording ends.
        self.assertEqual(got["merge=3", 1], clean)


CONVERSATION = (b"Script started on 2027-01-01 00:00:00+00:00 [COMMAND=\"ovcat\"]\n"
                b"READ\r\n12.5 kg\r\nREAD\r\n12.7 kg\r\n\nScript done on 2027-01-01\n")
CONVERSATION_TIMING = (b"H 0.000000 START_TIME x\nI 0.100000 6\nO 0.400000 9\nI 0.200000 6\n"
                       b"O 0.400000 9\n")
DEVICE_SIDE = b"12.5 kg\r\n12.7 kg\r\n"  # its last byte came 1.1 s after the start


class Collector(base.TcpPeer):
    """A TCP server that takes what ovcat sends until it hangs up, noting when the last byte
    came."""

    def __init__(self):
        self.got = bytearray()
        self.last = None
        super().__init__(self._collect)

    def _collect(self, conn):
        conn.settimeout(STEP)
        while True:
            data = conn.recv(65536)
            if not data:
                return
            self.got += data
            self.last = time.monotonic()


class PacedFileTest(BridgeCase):
    """A recording as a bridge's first side, played at the pace of its timing file (scaled by
    --speed), or a conversation's device side; a timing file that covers only part of its
    recording is said."""

    def test_a_recording_plays_into_a_bridge_at_its_pace(self):
        self.put("r.rec", b"aaaabbbbcccc")
        self.put("r.t", b"0.2 4\n0.4 4\n0.4 4\n")
        self.put("c.log", CONVERSATION)
        self.put("c.t", CONVERSATION_TIMING)
        cases = [
            (("--timing", "r.t", "file:r.rec"), b"aaaabbbbcccc", 1.0),
            (("--timing", "r.t", "--speed", "2", "file:r.rec"), b"aaaabbbbcccc", 0.5),
            (("--timing", "c.t", "file:c.log"), DEVICE_SIDE, 1.1),
        ]
        for args, expected, seconds in cases:
            with self.subTest(args=args):
                peer = Collector()
                started = time.monotonic()
                p = self.start(*(args + ("tcp:127.0.0.1:%d" % peer.port,)),
                               stdin=subprocess.DEVNULL)
                self.assertExit(p.finish(), 0, p)
                peer.join()
                self.assertEqual(bytes(peer.got), expected)
                # A recorded delay is a minimum: the last chunk never comes sooner.
                self.assertGreaterEqual(peer.last - started, seconds)
                self.assertIn("file:%s: replayed to the end" % args[-1][5:], p.text())

    def test_what_cannot_go_with_a_paced_file(self):
        self.put("r.rec", b"abc")
        self.put("r.t", b"0.1 3\n")
        cases = [
            (("file:r.rec", "tcp-listen:1"), "file:r.rec: a bridge joins live channels; with "
             "--timing T a file: plays into one at its recorded pace"),
            (("--timing", "r.t", "tcp:127.0.0.1:1", "file:r.rec"), "file:r.rec: a bridge joins "
             "live channels; a recording goes first: ovcat --timing T file:r.rec "
             "tcp:127.0.0.1:1"),
            (("--speed", "2", "tcp:127.0.0.1:1", "tcp-listen:1"),
             "--speed in a bridge goes with a file: side and its --timing"),
            (("--timing", "r.t", "--record", "x.rec", "file:r.rec", "tcp-listen:1"),
             "--timing with a file: side is its pace; --record and --conversation keep live "
             "channels"),
        ]
        self.assertUsageErrors(cases, "ovcat: ")

    def test_a_timing_that_covers_part_of_its_recording_is_said(self):
        self.put("r.rec", b"abcdefgh")
        self.put("r.t", b"0.1 2\n0.1 3\n")
        warning = ("--timing r.t: its 2 chunks cover 5 of the 8 bytes of r.rec; the other 3 "
                   "follow at once after the last chunk")
        for mode in ("file:", "--serve", "bridge"):
            with self.subTest(mode):
                if mode == "file:":
                    code, out, err = self.run_ovcat("--timing", "r.t", "file:r.rec")
                    self.assertExit(code, 0, err)
                    self.assertEqual(out, b"abcdefgh")
                else:
                    peer = Collector()
                    device = "tcp:127.0.0.1:%d" % peer.port
                    args = (("--serve", "r.rec", "--timing", "r.t", device) if mode == "--serve"
                            else ("--timing", "r.t", "file:r.rec", device))
                    p = self.start(*args, stdin=subprocess.DEVNULL)
                    code = p.finish()
                    err = p.text()
                    self.assertExit(code, 0, err)
                    peer.join()
                    self.assertEqual(bytes(peer.got), b"abcdefgh")
                self.assertEqual(err.count(warning), 1, err)


class SameWordsTest(BridgeCase):
    """An event of a device is said in the same words by a one-channel run and by a bridge."""

    def lines_of(self, p, channel):
        return [line for line in p.text().splitlines() if line.startswith(channel + ": ")]

    def test_a_tcp_device_that_refuses(self):
        channel = "tcp:127.0.0.1:%d" % free_port()
        said = []
        for args in (("-n", channel), (channel, "tcp-listen:%d" % free_port())):
            with self.subTest(args=args):
                p = self.start("--reconnect", "0.2", *args, stdin=subprocess.DEVNULL)
                self.assertTrue(p.wait_status(r"trying again"), p.text())
                self.assertExit(p.stop(), 0, p)
                said.append(self.lines_of(p, channel))
        self.assertEqual(said[0], [channel + ": connect failed: 10061 connection refused; "
                                   "trying again until it answers"])
        self.assertEqual(said[1], said[0])

    def test_a_serial_device_that_vanishes_and_returns(self):
        if not shutil.which("socat"):
            self.skipTest("needs socat for a pty that comes and goes")
        link = os.path.join(self.dir, "ttyDEV")
        channel = ("com:%d" % base.wine_com_port(self, 230, 20, link) if base.WINE
                   else "com:" + link)

        def device():
            d = subprocess.Popen(["socat", "-t", "0.1", "PTY,link=%s,rawer" % link, "STDIO"],
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
            deadline = time.monotonic() + STEP
            while not os.path.exists(link) and time.monotonic() < deadline:
                time.sleep(0.01)
            return d

        said = []
        for args in (("-n", channel), (channel, "tcp-listen:%d" % free_port())):
            with self.subTest(args=args):
                first = device()
                p = self.start("--reconnect", "0.2", *args, stdin=subprocess.DEVNULL)
                try:
                    self.assertTrue(p.wait_status("open at 9600 8N1"), p.text())
                    first.stdin.close()  # socat ends: the pty is gone, and its link with it
                    first.wait(STEP)
                    self.assertTrue(p.wait_status("waiting for it$|waiting for it\n"), p.text())
                    second = device()
                    try:
                        self.assertTrue(p.wait_status("open again"), p.text())
                        self.assertExit(p.stop(), 0, p)
                    finally:
                        second.stdin.close()
                        second.wait(STEP)
                finally:
                    if first.poll() is None:
                        first.kill()
                # Why a read failed may be said by the read or by the look at the line after it.
                said.append([re.sub(r"read failed: .*;", "read failed: ...;", line)
                             for line in self.lines_of(p, channel)])
        self.assertEqual(said[0], [
            channel + ": open at 9600 8N1",
            channel + ": read failed: ...; the device is gone, waiting for it to come back",
            channel + ": open failed: the port does not exist or is in use; waiting for it",
            channel + ": open again at 9600 8N1"])
        self.assertEqual(said[1], said[0])


class BridgeListenAddressTest(BridgeCase):
    """A bridge's listening side on one local address: tcp-listen:ADDR:PORT, or --bind ADDR."""

    def test_listener_side_on_one_address(self):
        self.need_second_loopback()
        for form in ("address", "--bind"):
            with self.subTest(form=form):
                device = Device()
                for _ in range(5):
                    port = free_port()
                    side = ("tcp-listen:127.0.0.1:%d" % port if form == "address"
                            else "tcp-listen:%d" % port)
                    extra = ("--bind", "127.0.0.1") if form == "--bind" else ()
                    p = self.start(*(extra + ("tcp:127.0.0.1:%d" % device.port, side)),
                                   stdin=subprocess.DEVNULL)
                    if p.wait_status(r"%s: listening on 127\.0\.0\.1" % re.escape(side)):
                        break
                    p.kill()
                    self.procs.remove(p)
                    self.assertIn("10048", p.text())
                conn = device.accept()
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.2", port), timeout=STEP).close()
                client = connect_with_retry(port)
                self.assertTrue(p.wait_status(r"B connection 1 \(127\.0\.0\.1:\d+\) accepted"),
                                p.text())
                client.sendall(b"ping")
                self.assertEqual(recv_exactly(conn, 4), b"ping")
                conn.sendall(b"pong")
                self.assertEqual(recv_exactly(client, 4), b"pong")
                client.close()
                self.assertExit(p.stop(), 0, p)
                conn.close()
                device.close()

    def test_udp_listener_side_and_conflicting_addresses(self):
        self.need_second_loopback()
        device = Device()
        port = free_port(socket.SOCK_DGRAM)
        p = self.start("tcp:127.0.0.1:%d" % device.port, "udp-listen:127.0.0.1:%d" % port,
                       stdin=subprocess.DEVNULL)
        self.assertTrue(p.wait_status(r"listening on 127\.0\.0\.1"), p.text())
        conn = device.accept()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(b"elsewhere", ("127.0.0.2", port))
            s.sendto(b"here", ("127.0.0.1", port))
            self.assertEqual(recv_exactly(conn, 4), b"here")
            self.assertEqual(recv_until_quiet(conn, quiet=0.3), b"")
        self.assertExit(p.stop(), 0, p)
        conn.close()
        device.close()
        code, out, err = self.run_ovcat("--bind", "127.0.0.1", "tcp:127.0.0.1:1",
                                        "tcp-listen:127.0.0.2:5000")
        self.assertIn("--bind 127.0.0.1 and tcp-listen:127.0.0.2:5000 name two addresses", err)
        self.assertExit(code, 2, err)
        code, out, err = self.run_ovcat("--bind", "127.0.0.1", "tcp:127.0.0.1:1",
                                        "tcp:127.0.0.1:2")
        self.assertIn("--bind goes with tcp-listen:, udp-listen: or rfc2217-listen:", err)
        self.assertExit(code, 2, err)


class DeviceAwayTest(BridgeCase):
    """While the bridge's first side is gone (--reconnect), what B sends is neither taken from a
    source that can wait nor written to a conversation, whose files stay as they were until A
    is open."""

    KEEP_LOG = b"an earlier conversation\n"
    KEEP_T = b"H 0.000000 START_TIME x\nO 0.100000 24\n"

    def test_a_client_is_held_back_until_the_device_comes(self):
        self.put("keep.log", self.KEEP_LOG)
        self.put("keep.t", self.KEEP_T)
        device_port = free_port()
        p, port = self.bridge("--reconnect", "5", "--conversation", "keep.log", "--timing",
                              "keep.t", "tcp:127.0.0.1:%d" % device_port)
        self.assertTrue(p.wait_status(r"trying again until it answers"), p.text())
        client = connect_with_retry(port)
        self.assertTrue(p.wait_status(r"B connection 1 .* accepted"), p.text())
        client.sendall(b"hello\n")
        time.sleep(0.5)
        # Nothing reached a device: the earlier conversation is untouched.
        self.assertEqual(self.get("keep.log"), self.KEEP_LOG)
        self.assertEqual(self.get("keep.t"), self.KEEP_T)
        device = socket.socket()
        device.bind(("127.0.0.1", device_port))
        device.listen(1)
        device.settimeout(STEP)
        conn, _ = device.accept()
        self.assertTrue(p.wait_status(r"connected"), p.text())
        # What the client sent while the device was gone waited for it.
        self.assertEqual(recv_exactly(conn, 6), b"hello\n")
        self.assertExit(p.stop(), 0, p)
        client.close()
        conn.close()
        device.close()
        timing = self.get("keep.t")
        self.assertIn(b"I ", timing)
        self.assertEqual(re.findall(rb"^I [0-9.]+ (\d+)$", timing, re.M), [b"6"])

    def test_an_interrupt_before_the_device_came_leaves_the_files(self):
        cases = [("tcp", b"hello\n"), ("udp", b"datagram")]
        for kind, data in cases:
            with self.subTest(kind=kind):
                self.put("keep.log", self.KEEP_LOG)
                self.put("keep.t", self.KEEP_T)
                args = ("--reconnect", "5", "--conversation", "keep.log", "--timing", "keep.t",
                        "tcp:127.0.0.1:%d" % free_port())
                if kind == "tcp":
                    p, port = self.bridge(*args)
                    self.assertTrue(p.wait_status(r"trying again until it answers"), p.text())
                    client = connect_with_retry(port)
                    self.assertTrue(p.wait_status(r"accepted"), p.text())
                    client.sendall(data)
                else:
                    port = free_port(socket.SOCK_DGRAM)
                    p = self.start(*(args + ("udp-listen:127.0.0.1:%d" % port,)),
                                   stdin=subprocess.DEVNULL)
                    self.assertTrue(p.wait_status(r"trying again until it answers"), p.text())
                    self.assertTrue(p.wait_status(r"listening"), p.text())
                    client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    client.sendto(data, ("127.0.0.1", port))
                    # Datagrams cannot wait: they are dropped, and that is said.
                    self.assertTrue(p.wait_status(r"is dropped while it is gone"), p.text())
                time.sleep(0.5)
                self.assertExit(p.stop(), 0, p)
                client.close()
                self.assertEqual(self.get("keep.log"), self.KEEP_LOG)
                self.assertEqual(self.get("keep.t"), self.KEEP_T)
                if kind == "udp":
                    self.assertIn("%d bytes dropped in all" % len(data), p.text())


class PacedFileOpenTest(BridgeCase):
    """A bridge's file: side that cannot be opened says why, as one channel's replay does."""

    def test_a_missing_file_or_a_directory_is_refused_with_its_reason(self):
        from test_mqtt import built_with_mqtt
        self.put("r.t", b"0.1 3\n")
        os.mkdir(os.path.join(self.dir, "sub"))
        missing = "file:missing.rec: open failed: 2 the system cannot find the file specified"
        directory = "file:sub: open failed: is a directory"
        cases = [
            (("--timing", "r.t", "file:missing.rec", "tcp-listen:%d" % free_port()), missing),
            (("--timing", "r.t", "file:sub", "tcp-listen:%d" % free_port()), directory),
            (("--timing", "r.t", "file:sub", "tcp:127.0.0.1:1"), directory),
        ]
        if not base.WINE and built_with_mqtt():
            cases += [
                (("file:sub", "mqtt://127.0.0.1:1/t"), directory),
                (("file:missing.rec", "mqtt://127.0.0.1:1/t"), missing),
            ]
        for args, expected in cases:
            with self.subTest(args=args):
                code, out, err = self.run_ovcat(*args)
                self.assertIn(expected, err)
                self.assertNotIn("replayed to the end", err)
                self.assertExit(code, 1, err)


class InterruptInFlushTest(BridgeCase):
    """The first Ctrl-C ends a bridge whose first side has ended while a client that does not
    read still has data queued: the wait for that client's queue to go out is cut short."""

    def test_an_interrupt_while_a_stalled_client_is_flushed(self):
        # More than the kernel's buffers on both ends take.
        chunk = 65536
        count = 160
        self.put("r.rec", pattern(chunk * count))
        # The first chunk waits for the client to be accepted; everything fits in --queue, so
        # the replay ends at once after it and the run then waits for the client.
        self.put("r.t", b"1.5 %d\n" % chunk + b"0.001 %d\n" % chunk * (count - 1))
        p, port = self.bridge("--queue", "16777216", "--timing", "r.t", "file:r.rec")
        client = socket.socket()
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        client.settimeout(STEP)
        client.connect(("127.0.0.1", port))
        self.assertTrue(p.wait_status(r"B connection 1 .* accepted"), p.text())
        self.assertTrue(p.wait_status(r"replayed to the end"), p.text())
        interrupted = time.monotonic()
        p.interrupt()
        code = p.finish()
        # The queue drains for up to 2 s when nobody stops the run; a stop ends it within about
        # a second (the sending thread gets half a second to end).
        self.assertLess(time.monotonic() - interrupted, 1.5, p.text())
        self.assertIn("bytes still queued for B connection 1", p.text())
        self.assertExit(code, 0, p)
        client.close()


class SendFailedTest(BridgeCase):
    """A TCP device that can no longer be sent to ends a bridge as it ends one channel's run: as
    a failure."""

    def test_what_cannot_reach_the_device_fails_the_run(self):
        device = Device()
        self.addCleanup(device.close)
        p, port = self.bridge("tcp:127.0.0.1:%d" % device.port)
        conn = device.accept()
        client = socket.socket()
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        client.settimeout(STEP)
        self.addCleanup(client.close)
        client.connect(("127.0.0.1", port))
        # The device sends until nothing more goes: the client reads nothing, so the bridge
        # holds the device back, and what the device sent waits unread in ovcat.
        conn.setblocking(False)
        quiet = 2.0 if base.WINE else 1.0
        block = b"d" * 65536
        deadline = time.monotonic() + STEP
        while time.monotonic() < deadline:
            if not select.select([], [conn], [], quiet)[1]:
                break
            try:
                conn.send(block)
            except BlockingIOError:
                pass
        else:
            self.fail("the device could send on: " + p.text())
        # The device resets the connection, which ovcat sees only when it sends to it.
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
        client.sendall(b"for the device")
        time.sleep(0.5)
        # The client reads again: what the device sent before it went reaches it, and the run
        # ends.
        try:
            base.read_until_closed(client, timeout=STEP)
        except ConnectionError:
            pass
        code = p.finish()
        # Why, as the send said it.
        self.assertRegex(p.text(), r"tcp:127\.0\.0\.1:%d: send failed: 100\d\d [a-z]" % device.port)
        self.assertExit(code, 1, p)


class BridgeUdpSendersTest(BridgeCase):
    """A bridge's udp-listen: side names each sender once, when it is first heard, as one
    channel's run does, and answers the latest one."""

    def test_each_sender_is_named_once_and_the_latest_answered(self):
        device = Device()
        self.addCleanup(device.close)
        for _ in range(5):
            udp_port = free_port(socket.SOCK_DGRAM)
            p = self.start("tcp:127.0.0.1:%d" % device.port, "udp-listen:%d" % udp_port,
                           stdin=subprocess.DEVNULL)
            if p.wait_status(r"listening"):
                break
            p.kill()
            self.procs.remove(p)
        conn = device.accept()
        self.addCleanup(conn.close)
        self.assertTrue(p.wait_status(r"connected"), p.text())
        senders = []
        for _ in range(2):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            s.settimeout(STEP)
            self.addCleanup(s.close)
            senders.append(s)
        a, b = senders
        for s, text in ((a, b"a1"), (a, b"a2"), (b, b"b1"), (a, b"a3")):
            s.sendto(text, ("127.0.0.1", udp_port))
            self.assertEqual(recv_exactly(conn, 2), text)
        conn.sendall(b"to a")
        self.assertEqual(a.recvfrom(65536)[0], b"to a")
        self.assertExit(p.stop(), 0, p)
        for s in senders:
            self.assertEqual(p.text().count("udp-listen:%d: datagrams from 127.0.0.1:%d\n" %
                                            (udp_port, s.getsockname()[1])), 1, p.text())


class VanishedDeviceTest(BridgeCase):
    """A serial device that goes away without --reconnect fails the run: an error, said alike
    by a one-channel run and by a bridge (shown under --quiet too), and exit code 1."""

    def test_a_serial_device_that_vanishes_fails_the_run(self):
        if not shutil.which("socat"):
            self.skipTest("needs socat for a pty that goes away")
        link = os.path.join(self.dir, "ttyGONE")
        channel = ("com:%d" % base.wine_com_port(self, 230, 20, link) if base.WINE
                   else "com:" + link)
        said = []
        for args in (("-n", channel), (channel, "tcp-listen:%d" % free_port())):
            with self.subTest(args=args):
                device = subprocess.Popen(["socat", "-t", "0.1", "PTY,link=%s,rawer" % link,
                                           "STDIO"], stdin=subprocess.PIPE,
                                          stdout=subprocess.DEVNULL)
                try:
                    deadline = time.monotonic() + STEP
                    while not os.path.exists(link) and time.monotonic() < deadline:
                        time.sleep(0.01)
                    p = self.start(*args, stdin=subprocess.DEVNULL)
                    self.assertTrue(p.wait_status("open at 9600 8N1"), p.text())
                    device.stdin.close()  # socat ends: the pty is gone
                    device.wait(STEP)
                    code = p.finish(base.STEP)
                finally:
                    if device.poll() is None:
                        device.kill()
                self.assertExit(code, 1, p)
                # Why a read failed may be said by the read or by the look at the line after it.
                said.append([re.sub(r"read failed: .*", "read failed: ...", line)
                             for line in p.text().splitlines() if "read failed" in line])
        self.assertEqual(said[0], ["ovcat: " + channel + ": read failed: ..."])
        self.assertEqual(said[1], said[0])


if __name__ == "__main__":
    base.main(sys.modules[__name__])
