#!/usr/bin/env python3
"""ovcat bridging a device to an MQTT broker: a real mosquitto on 127.0.0.1 with a
configuration of each test's own, checked with mosquitto_sub and mosquitto_pub.

    test_mqtt.py --ovcat PATH --recordings DIR [--wine WINE_RUN BUILD_DIR] -- [unittest args]

The process helpers and the command line are test_ovcat.py's. A subscriber is a persistent
session made before ovcat starts and read once ovcat is done (or while it runs), so that nothing
published in between is missed and no test waits for a subscription to be in place.
"""

import getpass
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_ovcat as base  # noqa: E402
from test_ovcat import OvcatCase, free_port, STEP  # noqa: E402
from test_bridge import Device, recv_exactly  # noqa: E402

TOOLS = ("mosquitto", "mosquitto_sub", "mosquitto_pub", "mosquitto_passwd")


def find_tool(name):
    return shutil.which(name) or shutil.which(name, path="/usr/sbin:/usr/bin:/sbin")


class Broker:
    """mosquitto on 127.0.0.1:port with the lines given; stopped by its PID."""

    def __init__(self, directory, lines=(), port=None, name="broker"):
        self.dir = directory
        self.name = name
        self.lines = list(lines)
        self.port = port
        self.proc = None
        self.start()

    def start(self):
        for _ in range(5):
            port = self.port or free_port()
            conf = os.path.join(self.dir, self.name + ".conf")
            with open(conf, "w") as f:
                f.write("listener %d 127.0.0.1\n" % port)
                # Started as root, mosquitto would become the user mosquitto, who cannot
                # write the test's folder.
                f.write("user %s\n" % getpass.getuser())
                f.write("persistence_location %s/\n" % self.dir)
                f.write("max_queued_messages 1000000\n")
                for line in self.lines:
                    f.write(line + "\n")
            self.log = open(os.path.join(self.dir, self.name + ".log"), "ab")
            self.proc = subprocess.Popen([find_tool("mosquitto"), "-c", conf],
                                         stdout=self.log, stderr=subprocess.STDOUT)
            if self._listens(port):
                self.port = port
                return
            self.kill()
            if self.port:
                break
        raise AssertionError("mosquitto did not start: " + self.text())

    def _listens(self, port):
        deadline = time.monotonic() + STEP
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.02)
        return False

    def text(self):
        with open(os.path.join(self.dir, self.name + ".log"), "rb") as f:
            return f.read().decode("latin-1")

    def stop(self):
        """SIGTERM by PID: the broker saves its persistent sessions and ends."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(STEP)
        self.log.close()

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if not self.log.closed:
            self.log.close()

    def restart(self):
        self.stop()
        self.start()


class Subscriber:
    """mosquitto_sub printing "topic payload" lines, collected on a thread."""

    def __init__(self, broker, topic, client_id=None, extra=()):
        args = [find_tool("mosquitto_sub"), "-h", "127.0.0.1", "-p", str(broker.port), "-q",
                "1", "-v", "-t", topic] + list(extra)
        if client_id:
            args += ["-c", "-i", client_id]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = bytearray()
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._collect, daemon=True)
        self.reader.start()

    def _collect(self):
        while True:
            data = os.read(self.proc.stdout.fileno(), 65536)
            with self.changed:
                if not data:
                    self.changed.notify_all()
                    return
                self.out += data
                self.changed.notify_all()

    def lines(self):
        with self.changed:
            return bytes(self.out).split(b"\n")[:-1]

    def wait(self, done, timeout=STEP):
        deadline = time.monotonic() + timeout
        with self.changed:
            while not done(bytes(self.out).split(b"\n")[:-1]):
                left = deadline - time.monotonic()
                if left <= 0 or not self.reader.is_alive():
                    return False
                self.changed.wait(min(left, 0.1))
            return True

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(STEP)
        self.reader.join(STEP)
        self.proc.stdout.close()
        self.proc.stderr.close()


def make_session(broker, topic, client_id):
    """A persistent session subscribed to topic: what is published later waits for it."""
    subprocess.run([find_tool("mosquitto_sub"), "-h", "127.0.0.1", "-p", str(broker.port), "-q",
                    "1", "-c", "-i", client_id, "-t", topic, "-E"], check=True, timeout=STEP)


def retained(broker, topic, extra=()):
    """The retained payload of topic, or None."""
    r = subprocess.run([find_tool("mosquitto_sub"), "-h", "127.0.0.1", "-p", str(broker.port),
                        "-t", topic, "-C", "1", "-W", "2"] + list(extra),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=STEP)
    return r.stdout.rstrip(b"\n") if r.returncode == 0 else None


def publish(broker, topic, message, extra=()):
    subprocess.run([find_tool("mosquitto_pub"), "-h", "127.0.0.1", "-p", str(broker.port),
                    "-q", "1", "-t", topic, "-m", message] + list(extra), check=True,
                   timeout=STEP)


def without_repeats(items):
    """items with runs of one value made one: what at-least-once delivery may repeat."""
    out = []
    for item in items:
        if not out or out[-1] != item:
            out.append(item)
    return out


def built_with_mqtt():
    r = subprocess.run(base.command(["mqtt://127.0.0.1/t"]), stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=RUN_LIMIT)
    return b"built without MQTT" not in r.stderr


RUN_LIMIT = 90


class MqttCase(OvcatCase):
    def setUp(self):
        super().setUp()
        if base.WINE:
            self.skipTest("ovcat.exe is built without MQTT (MqttBuildTest checks it says so)")
        missing = [t for t in TOOLS if not find_tool(t)]
        if missing:
            self.skipTest("not installed: " + ", ".join(missing) +
                          " (Debian: mosquitto mosquitto-clients)")
        if not built_with_mqtt():
            self.skipTest("this ovcat was built without MQTT")
        self.brokers = []
        self.subs = []

    def tearDown(self):
        for s in self.subs:
            s.close()
        for p in self.procs:
            p.kill()
        for b in self.brokers:
            b.kill()
        super().tearDown()

    def broker(self, *lines, **kwargs):
        b = Broker(self.dir, lines=("allow_anonymous true",) + lines, **kwargs)
        self.brokers.append(b)
        return b

    def subscribe(self, broker, topic, client_id=None, extra=()):
        s = Subscriber(broker, topic, client_id, extra)
        self.subs.append(s)
        return s

    def url(self, broker, topic, scheme="mqtt", user=""):
        return "%s://%s127.0.0.1:%d/%s" % (scheme, user + "@" if user else "", broker.port,
                                          topic)


class MqttTest(MqttCase):
    def test_replayed_lines_arrive_in_order_and_status_says_offline_at_the_end(self):
        # At QoS 2 a broker takes only so many messages in flight; past them it drops them.
        for qos in ("1", "2"):
            with self.subTest(qos=qos):
                b = self.broker()
                make_session(b, "demo/gps/#", "sub")
                code, out, err = self.run_ovcat("--lines", "crlf", "--qos", qos, "file:" +
                                                os.path.join(base.RECORDINGS, base.GPS),
                                                self.url(b, "demo/gps"))
                self.assertExit(code, 0, err)
                lines = [l for l in base.sample(base.GPS).split(b"\r\n") if l]
                s = self.subscribe(b, "demo/gps/#", "sub")
                expected = [b"demo/gps/status online"] + \
                    [b"demo/gps/rx " + l for l in lines] + [b"demo/gps/status offline"]
                # Subscribing again, the session gets the retained status too: maybe a second
                # "offline".
                self.assertTrue(s.wait(lambda got: len(without_repeats(got)) >= len(expected)),
                                s.lines())
                self.assertEqual(without_repeats(s.lines()), expected)
                self.assertEqual(retained(b, "demo/gps/status"), b"offline")
                self.assertEqual(out, b"")
                s.close()
                self.subs.remove(s)
                b.kill()

    def test_more_messages_than_message_ids(self):
        # MQTT's message ids wrap at 65535: every message is still seen through to its
        # acknowledgement, and the run ends.
        total = 70000
        b = self.broker()
        make_session(b, "many/rx", "sub")
        self.put("many.txt", b"".join(b"%d\n" % i for i in range(total)))
        code, out, err = self.run_ovcat("--lines", "lf", "file:many.txt", self.url(b, "many"))
        self.assertExit(code, 0, err)
        s = self.subscribe(b, "many/rx", "sub")
        self.assertTrue(s.wait(lambda got: len(got) >= total), len(s.lines()))
        self.assertEqual(first_arrivals(s.lines(), b"many/rx "), list(range(total)))

    def test_units_by_chunk_and_by_frame_gap(self):
        # The device writes bursts of two pieces 5 ms apart, then is silent for 400 ms.
        bursts = [(b"AB", b"CD"), (b"\x00\x01", b"\xff"), (b"end", b"!")]
        for args, expect in ((["--frame-gap", "150"], [b"".join(x) for x in bursts]),
                             ([], None)):
            with self.subTest(args=args):
                b = self.broker()
                make_session(b, "dev/rx", "sub")
                device = Device()
                p = self.start(*(args + ["--no-input", "tcp:127.0.0.1:%d" % device.port,
                                         self.url(b, "dev")]))
                conn = device.accept()
                self.assertTrue(p.wait_status(r"connected; dev/tx goes to the device"), p.text())
                for first, second in bursts:
                    conn.sendall(first)
                    time.sleep(0.005 if expect else 0.2)
                    conn.sendall(second)
                    time.sleep(0.4)
                conn.close()
                self.assertExit(p.finish(), 0, p)
                s = self.subscribe(b, "dev/rx", "sub")
                want = expect or [piece for burst in bursts for piece in burst]
                # Binary payloads: mosquitto_sub prints them as they are.
                joined = b"\n".join(b"dev/rx " + w for w in want)
                self.assertTrue(s.wait(lambda got: len(b"\n".join(got)) >= len(joined)),
                                s.lines())
                self.assertEqual(b"\n".join(s.lines()), joined)
                s.close()
                self.subs.remove(s)
                device.close()

    def test_commands_on_tx_reach_the_device_in_order_with_the_line_end(self):
        b = self.broker()
        device = Device()
        p = self.start("--lines", "crlf", "--no-input", "tcp:127.0.0.1:%d" % device.port,
                       self.url(b, "plant1/scale7"))
        conn = device.accept()
        self.assertTrue(p.wait_status(r"plant1/scale7/tx goes to the device"), p.text())
        for i in range(20):
            publish(b, "plant1/scale7/tx", "W%02d" % i)
        want = b"".join(b"W%02d\r\n" % i for i in range(20))
        self.assertEqual(recv_exactly(conn, len(want)), want)
        self.assertEqual(retained(b, "plant1/scale7/status"), b"online")
        # Killed, ovcat cannot say goodbye: the broker's last will says it.
        p.proc.send_signal(signal.SIGKILL)
        p.proc.wait()
        deadline = time.monotonic() + STEP
        while retained(b, "plant1/scale7/status") != b"offline" and \
                time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(retained(b, "plant1/scale7/status"), b"offline")
        conn.close()
        device.close()

    def test_interrupted_it_says_offline_itself(self):
        b = self.broker()
        device = Device()
        p = self.start("--no-input", "tcp:127.0.0.1:%d" % device.port, self.url(b, "t"))
        conn = device.accept()
        self.assertTrue(p.wait_status(r"t/tx goes to the device"), p.text())
        self.assertEqual(retained(b, "t/status"), b"online")
        self.assertExit(p.stop(), 0, p)
        self.assertEqual(retained(b, "t/status"), b"offline")
        # A clean DISCONNECT, not a connection dropped.
        self.assertRegex(b.text(), r"Client ovcat-\S+ disconnected")
        self.assertNotRegex(b.text(), r"Client ovcat-\S+ closed its connection")
        conn.close()
        device.close()

    def test_usage(self):
        cases = [
            (["mqtt://127.0.0.1/t"], "a broker goes second"),
            (["mqtt://127.0.0.1/t", "tcp:127.0.0.1:1"],
             "mqtt://127.0.0.1/t: a broker goes second, after the device: ovcat DEVICE "
             "mqtt://127.0.0.1/t"),
            (["tcp:127.0.0.1:1", "mqtt://127.0.0.1"], "expected mqtt://[USER@]HOST[:PORT]/TOPIC"),
            (["tcp:127.0.0.1:1", "mqtt://127.0.0.1/a/#"], "no wildcards"),
            (["tcp:127.0.0.1:1", "mqtt://127.0.0.1:0/t"], "the port must be a number"),
            (["tcp:127.0.0.1:1", "mqtt://127.0.0.1/"], "the topic is empty"),
            (["--lines", "lf", "--frame-gap", "5", "tcp:127.0.0.1:1", "mqtt://127.0.0.1/t"],
             "--frame-gap and --lines"),
            (["--qos", "3", "tcp:127.0.0.1:1", "mqtt://127.0.0.1/t"], "--qos"),
            (["--qos", "1", "tcp:127.0.0.1:1", "tcp:127.0.0.1:2"], "--qos goes with"),
            (["--cafile", "ca.pem", "tcp:127.0.0.1:1", "mqtt://127.0.0.1/t"],
             "--cafile goes with mqtts://"),
            (["--spool", "0", "tcp:127.0.0.1:1", "mqtt://127.0.0.1/t"], "above 0"),
            (["--password-file", "nowhere", "tcp:127.0.0.1:1", "mqtt://u@127.0.0.1/t"],
             "--password-file nowhere: cannot be read"),
        ]
        self.assertUsageErrors(cases)
        code, out, err = self.run_ovcat("--help")
        self.assertExit(code, 0, err)
        self.assertIn(b"mqtt://[USER@]HOST[:PORT]/TOPIC", out)


def first_arrivals(lines, prefix):
    """The sequence numbers in "prefix N" lines, each at its first arrival."""
    seen, order = set(), []
    for line in lines:
        if not line.startswith(prefix):
            continue
        n = int(line[len(prefix):])
        if n not in seen:
            seen.add(n)
            order.append(n)
    return order


class MqttSpoolTest(MqttCase):
    def device_to_broker(self, topic, *options):
        """A broker that keeps sessions, a subscriber's session on TOPIC/rx, and ovcat taking
        a TCP device's lines to it; returns (broker, device, ovcat, device connection)."""
        b = self.broker("persistence true")
        make_session(b, topic + "/rx", "sub")
        device = Device()
        p = self.start("--lines", "lf", "--no-input", *options,
                       "tcp:127.0.0.1:%d" % device.port, self.url(b, topic))
        conn = device.accept()
        self.assertTrue(p.wait_status(r"%s/tx goes to the device" % topic), p.text())
        return b, device, p, conn

    def test_a_broker_restart_mid_stream_loses_nothing_and_keeps_the_order(self):
        b, device, p, conn = self.device_to_broker("line", "--record", "device.rec")
        total = 3000
        sent = threading.Event()

        def talk():
            for i in range(total):
                conn.sendall(b"%d\n" % i)
                time.sleep(0.001)
            sent.set()

        talker = threading.Thread(target=talk, daemon=True)
        talker.start()
        time.sleep(0.8)
        b.stop()
        self.assertTrue(p.wait_status(r"connection lost: .*; reconnecting"), p.text())
        time.sleep(2)
        b.start()
        self.assertTrue(sent.wait(STEP))
        talker.join(STEP)
        conn.close()
        self.assertExit(p.finish(), 0, p)
        self.assertRegex(p.text(), r"connected again; publishing the \d+ messages held")
        self.assertEqual(self.get("device.rec"), b"".join(b"%d\n" % i for i in range(total)))
        s = self.subscribe(b, "line/rx", "sub")
        self.assertTrue(s.wait(lambda got: b"line/rx %d" % (total - 1) in got), s.lines()[-5:])
        self.assertEqual(first_arrivals(s.lines(), b"line/rx "), list(range(total)))
        device.close()

    def test_a_full_spool_drops_the_oldest_and_counts_them(self):
        b, device, p, conn = self.device_to_broker("n", "--spool", "0.01")
        b.stop()
        self.assertTrue(p.wait_status(r"connection lost"), p.text())
        total = 2000
        # Messages of 18 bytes: 10485 bytes of spool hold 582 of them.
        conn.sendall(b"".join(b"%04d..............\n" % i for i in range(total)))
        self.assertTrue(p.wait_status(r"spool full \(10485 bytes\): \d+ messages"), p.text())
        b.start()
        conn.close()
        self.assertExit(p.finish(), 0, p)
        found = re.search(r"spool full: (\d+) messages \((\d+) bytes\) dropped in all", p.text())
        self.assertTrue(found, p.text())
        dropped = int(found.group(1))
        self.assertEqual(int(found.group(2)), dropped * 18)
        s = self.subscribe(b, "n/rx", "sub")
        last = b"n/rx %04d.............." % (total - 1)
        self.assertTrue(s.wait(lambda got: last in got), s.lines()[-5:])
        kept = first_arrivals([l.rstrip(b".") for l in s.lines()], b"n/rx ")
        # The newest that fit are kept, in order.
        self.assertEqual(len(kept), 10485 // 18)
        self.assertEqual(kept, list(range(total - len(kept), total)))
        self.assertEqual(dropped + len(kept), total)
        device.close()


SECRET = "s3cr3t-Pw"


class MqttAuthTest(MqttCase):
    def setUp(self):
        super().setUp()
        subprocess.run([find_tool("mosquitto_passwd"), "-c", "-b",
                        os.path.join(self.dir, "broker.passwd"), "gw", SECRET], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=STEP)
        self.b = Broker(self.dir, lines=("allow_anonymous false",
                                         "password_file %s/broker.passwd" % self.dir))
        self.brokers.append(self.b)
        self.login = ["-u", "gw", "-P", SECRET]
        self.put("pw", SECRET.encode() + b"\n")
        self.put("wrong", b"guess\n")

    def run_with(self, prefix, *args, accept=True):
        device = Device()
        self.addCleanup(device.close)
        p = self.start(*(list(args) + ["--no-input", "tcp:127.0.0.1:%d" % device.port,
                                       self.url(self.b, "site", user="gw")]), prefix=prefix)
        if not accept:
            # A refused login may end the run before the device's connection is made.
            return p, None
        conn = device.accept()
        self.addCleanup(conn.close)
        return p, conn

    def test_the_password_from_a_file_or_the_environment(self):
        for how, prefix, args in (("file", None, ["--password-file", "pw"]),
                                  ("environment", ["env", "OVCAT_MQTT_PASSWORD=" + SECRET], [])):
            with self.subTest(how):
                p, conn = self.run_with(prefix, *args)
                self.assertTrue(p.wait_status(r"site/tx goes to the device"), p.text())
                with open("/proc/%d/cmdline" % p.proc.pid, "rb") as f:
                    cmdline = f.read()
                self.assertIn(b"mqtt://gw@127.0.0.1", cmdline)
                self.assertNotIn(SECRET.encode(), cmdline)
                self.assertEqual(retained(self.b, "site/status", self.login), b"online")
                publish(self.b, "site/tx", "PING", self.login)
                self.assertEqual(recv_exactly(conn, 4), b"PING")
                self.assertExit(p.stop(), 0, p)
                self.assertNotIn(SECRET, p.text())
                self.assertEqual(retained(self.b, "site/status", self.login), b"offline")

    def test_a_wrong_or_missing_password_is_refused_clearly(self):
        for args, prefix in ((["--password-file", "wrong"], None),
                             ([], ["env", "OVCAT_MQTT_PASSWORD=guess"]), ([], None)):
            with self.subTest(args=args, prefix=prefix):
                p, _ = self.run_with(prefix, *args, accept=False)
                code = p.finish()
                self.assertIn("the broker refused the connection: ", p.text())
                self.assertIn("(check the user and the password)", p.text())
                self.assertNotIn("guess", p.text())
                self.assertExit(code, 1, p)
        # Without a user the broker is asked anonymously, and says so.
        device = Device()
        self.addCleanup(device.close)
        p = self.start("--no-input", "tcp:127.0.0.1:%d" % device.port, self.url(self.b, "site"))
        self.assertExit(p.finish(), 1, p)
        self.assertIn("the broker wants a user", p.text())

    def test_a_password_never_goes_on_the_command_line(self):
        code, out, err = self.run_ovcat("tcp:127.0.0.1:1",
                                        "mqtt://gw:%s@127.0.0.1:1/site" % SECRET)
        self.assertIn("mqtt://gw@127.0.0.1:1/site: a password does not go in the channel's "
                      "name", err)
        self.assertNotIn(SECRET, err)
        self.assertExit(code, 2, err)
        code, out, err = self.run_ovcat("--password-file", "pw", "tcp:127.0.0.1:1",
                                        "mqtt://127.0.0.1:1/site")
        self.assertIn("a password needs a user", err)
        self.assertNotIn(SECRET, err)
        self.assertExit(code, 2, err)


def openssl(directory, *args):
    subprocess.run(["openssl"] + list(args), cwd=directory, check=True, timeout=STEP,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class TlsCase(MqttCase):
    """Two authorities of the test's own and server certificates signed by the first."""

    def setUp(self):
        super().setUp()
        if not shutil.which("openssl"):
            self.skipTest("openssl is not installed")
        key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        for ca in ("ca", "other-ca"):
            openssl(self.dir, "req", "-x509", *key, "-keyout", ca + ".key", "-out",
                    ca + ".pem", "-days", "2", "-subj", "/CN=ovcat test " + ca)
        # One certificate that names 127.0.0.1, and one that names another host.
        for name, alt in (("server", "IP:127.0.0.1,DNS:localhost"),
                          ("elsewhere", "DNS:broker.invalid")):
            self.put(name + ".ext", b"subjectAltName=" + alt.encode() + b"\n")
            openssl(self.dir, "req", *key, "-keyout", name + ".key", "-out", name + ".csr",
                    "-subj", "/CN=" + name)
            openssl(self.dir, "x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey",
                    "ca.key", "-CAcreateserial", "-out", name + ".pem", "-days", "2",
                    "-extfile", name + ".ext")

    def tls_broker(self, cert):
        self.tls_port = free_port()
        return self.broker("listener %d 127.0.0.1" % self.tls_port,
                           "certfile %s/%s.pem" % (self.dir, cert),
                           "keyfile %s/%s.key" % (self.dir, cert))

    def tls_url(self, topic):
        return "mqtts://127.0.0.1:%d/%s" % (self.tls_port, topic)


class MqttTlsTest(TlsCase):
    def test_a_verified_broker_gets_the_lines(self):
        b = self.tls_broker("server")
        make_session(b, "secure/rx", "sub")
        self.put("lines.txt", b"one\ntwo\nthree\n")
        code, out, err = self.run_ovcat("--lines", "lf", "--cafile", "ca.pem", "file:lines.txt",
                                        self.tls_url("secure"))
        self.assertExit(code, 0, err)
        s = self.subscribe(b, "secure/rx", "sub")
        self.assertTrue(s.wait(lambda got: len(got) >= 3), s.lines())
        self.assertEqual(s.lines(), [b"secure/rx one", b"secure/rx two", b"secure/rx three"])

    def test_an_unverified_broker_is_refused(self):
        for cert, cafile in (("server", "other-ca.pem"), ("elsewhere", "ca.pem")):
            with self.subTest(cert=cert, cafile=cafile):
                b = self.tls_broker(cert)
                self.put("lines.txt", b"one\n")
                code, out, err = self.run_ovcat("--lines", "lf", "--cafile", cafile,
                                                "file:lines.txt", self.tls_url("secure"))
                self.assertIn("TLS failed", err)
                self.assertIn("certificate verify failed", err)
                self.assertExit(code, 1, err)
                b.kill()


class MqttSystemTrustTest(TlsCase):
    """mqtts:// without --cafile: the authorities the system trusts, found where OpenSSL looks
    (here a trust folder of the test's own, named by SSL_CERT_DIR, with SSL_CERT_FILE pointed
    away from the machine's bundle)."""

    def trusting(self, *cas):
        folder = os.path.join(self.dir, "trust-" + "-".join(cas or ("none",)))
        os.mkdir(folder)
        for ca in cas:
            shutil.copy(os.path.join(self.dir, ca + ".pem"), folder)
        openssl(self.dir, "rehash", folder)
        return ["env", "SSL_CERT_DIR=" + folder, "SSL_CERT_FILE=" + folder + "/none.pem"]

    def run_tls(self, prefix, topic):
        self.put("lines.txt", b"one\ntwo\n")
        p = self.start("--lines", "lf", "file:lines.txt", self.tls_url(topic), prefix=prefix)
        return p.finish(), p.text()

    def test_a_broker_signed_by_a_trusted_authority_gets_the_lines(self):
        b = self.tls_broker("server")
        make_session(b, "sys/rx", "sub")
        code, err = self.run_tls(self.trusting("other-ca", "ca"), "sys")
        self.assertExit(code, 0, err)
        self.assertNotIn("TLS could not be set up", err)
        s = self.subscribe(b, "sys/rx", "sub")
        self.assertTrue(s.wait(lambda got: len(got) >= 2), s.lines())
        self.assertEqual(s.lines(), [b"sys/rx one", b"sys/rx two"])

    def test_a_broker_no_trusted_authority_signed_is_refused(self):
        self.tls_broker("server")
        code, err = self.run_tls(self.trusting("other-ca"), "sys")
        self.assertIn("TLS failed", err)
        self.assertIn("certificate verify failed", err)
        self.assertIn("an authority the system trusts (or give --cafile)", err)
        self.assertExit(code, 1, err)


class MqttStartTest(MqttCase):
    """A broker that is not there or refuses: what was never delivered fails the run."""

    def test_no_broker_within_the_connect_timeout_fails_with_the_count(self):
        self.put("lines.txt", b"".join(b"%d\n" % i for i in range(120)))
        begun = time.monotonic()
        code, out, err = self.run_ovcat("--lines", "lf", "--connect-timeout", "1",
                                        "file:lines.txt", "mqtt://127.0.0.1:%d/t" % free_port())
        self.assertIn("no connection to the broker within --connect-timeout 1 s "
                      "(connect failed: connection refused)", err)
        self.assertIn("not acknowledged by the broker: 120 messages", err)
        self.assertExit(code, 1, err)
        self.assertGreaterEqual(time.monotonic() - begun, 1)

    def test_interrupted_with_messages_left_exits_1_and_says_how_many(self):
        device = Device()
        self.addCleanup(device.close)
        p = self.start("--lines", "lf", "--no-input", "tcp:127.0.0.1:%d" % device.port,
                       "mqtt://127.0.0.1:%d/t" % free_port())
        conn = device.accept()
        self.addCleanup(conn.close)
        self.assertTrue(p.wait_status(r"connect failed: connection refused; trying again"),
                        p.text())
        conn.sendall(b"".join(b"%d\n" % i for i in range(120)))
        # The device hangs up after its lines, so once ovcat has seen the end it has them all:
        # the broker is the only one who did not get them.
        conn.close()
        self.assertTrue(p.wait_status(r"connection closed by the peer"), p.text())
        code = p.stop()
        self.assertIn("not acknowledged by the broker: 120 messages", p.text())
        self.assertExit(code, 1, p)

    def test_a_broker_that_answers_in_time_is_used(self):
        b = self.broker()
        make_session(b, "in-time/rx", "sub")
        self.put("lines.txt", b"a\nb\n")
        code, out, err = self.run_ovcat("--lines", "lf", "--connect-timeout", "5",
                                        "file:lines.txt", self.url(b, "in-time"))
        self.assertExit(code, 0, err)
        s = self.subscribe(b, "in-time/rx", "sub")
        self.assertTrue(s.wait(lambda got: len(got) >= 2), s.lines())

    def test_a_refused_login_says_only_the_refusal(self):
        subprocess.run([find_tool("mosquitto_passwd"), "-c", "-b",
                        os.path.join(self.dir, "broker.passwd"), "gw", SECRET], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=STEP)
        b = Broker(self.dir, lines=("allow_anonymous false",
                                    "password_file %s/broker.passwd" % self.dir))
        self.brokers.append(b)
        self.put("wrong", b"guess\n")
        self.put("lines.txt", b"a\n")
        code, out, err = self.run_ovcat("--lines", "lf", "--password-file", "wrong",
                                        "file:lines.txt", self.url(b, "site", user="gw"))
        self.assertIn("the broker refused the connection: ", err)
        for word in ("reconnecting", "trying again", "connect failed"):
            self.assertNotIn(word, err)
        self.assertIn("not acknowledged by the broker: 1 message ", err)
        self.assertExit(code, 1, err)

    def test_connect_timeout_usage(self):
        for args, message in (
                (["--connect-timeout", "0", "tcp:127.0.0.1:1", "mqtt://127.0.0.1/t"],
                 "--connect-timeout: expected a number of seconds above 0, not '0'"),
                (["--connect-timeout", "x", "tcp:127.0.0.1:1", "mqtt://127.0.0.1/t"],
                 "not 'x'"),
                (["--connect-timeout", "1", "tcp:127.0.0.1:1", "tcp:127.0.0.1:2"],
                 "--connect-timeout goes with a second channel mqtt://"),
                (["--connect-timeout", "1", "tcp:127.0.0.1:1"],
                 "--connect-timeout goes with a second channel mqtt://")):
            with self.subTest(args=args):
                code, out, err = self.run_ovcat(*args)
                self.assertIn(message, err)
                self.assertExit(code, 2, err)


class MqttBuildTest(OvcatCase):
    def test_an_ovcat_without_mqtt_says_so(self):
        if not base.WINE and built_with_mqtt():
            self.skipTest("this ovcat is built with MQTT (MqttTest runs it)")
        for args in (["mqtt://127.0.0.1/t"], ["tcp:127.0.0.1:1", "mqtt://127.0.0.1/t"],
                     ["tcp:127.0.0.1:1", "mqtts://127.0.0.1/t"]):
            with self.subTest(args=args):
                code, out, err = self.run_ovcat(*args)
                self.assertIn("this ovcat was built without MQTT", err)
                self.assertExit(code, 2, err)


if __name__ == "__main__":
    base.main(sys.modules[__name__])
