#!/usr/bin/env python3
"""ovcat's rfc2217-listen: (a remote serial port, Telnet's com-port control) against a real
client, pyserial's rfc2217://, and against a plain socket that speaks Telnet byte by byte, with a
pseudo-terminal as the serial device.

    test_rfc2217.py --ovcat PATH --recordings DIR [--wine WINE_RUN BUILD_DIR] -- [unittest args]

Run with Debian's /usr/bin/python3, whose python3-serial has the client. A pseudo-terminal
keeps the rate but only 8-bit characters without parity, and it has no modem lines (DTR, RTS,
CTS, DSR...): what only real hardware shows is not tested here.
"""

import fcntl
import os
import re
import select
import socket
import struct
import subprocess
import sys
import termios
import time
import tty
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_ovcat as base  # noqa: E402
from test_ovcat import OvcatCase, free_port, read_pty, STEP  # noqa: E402
from test_conversation import (conversation_files, merged_chunks, need_scriptreplay,  # noqa: E402
                               scriptreplay, Host)

try:
    import serial  # Debian: python3-serial
except ImportError:
    serial = None

IAC, SE, SB, WILL, WONT, DO, DONT = 255, 240, 250, 251, 252, 253, 254
BINARY, ECHO, SGA, COM_PORT = 0, 1, 3, 44


# What pyserial raises when the server answers with another value than the one asked: a
# ValueError when it sees the answer while it still waits, a SerialException after.
REJECTED = (ValueError, serial.SerialException) if serial else ()


def sb(*payload):
    """A com-port subnegotiation with payload, 0xFF doubled."""
    body = bytes(payload).replace(b"\xff", b"\xff\xff")
    return bytes([IAC, SB, COM_PORT]) + body + bytes([IAC, SE])


def every_byte():
    return bytes(range(256)) * 4 + b"\xff" * 1000 + b"\x00\xff\xff\x00"


@unittest.skipIf(serial is None, "no pyserial here (Debian: python3-serial, run /usr/bin/python3)")
class Rfc2217Case(OvcatCase):
    """A pty as the device behind rfc2217-listen:; the test holds both of its ends."""

    def setUp(self):
        super().setUp()
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        tty.setraw(self.master)
        name = os.ttyname(self.slave)
        self.com = ("com:%d" % base.wine_com_port(self, 20, 20, name) if base.WINE
                    else "com:" + name)

    def tearDown(self):
        super().tearDown()
        os.close(self.master)
        os.close(self.slave)

    def serve(self, *args, baud=9600):
        """Starts ovcat COM rfc2217-listen:127.0.0.1:PORT; returns (process, port)."""
        for _ in range(5):
            port = free_port()
            p = self.start(*(args + ("%s:%d" % (self.com, baud),
                                     "rfc2217-listen:127.0.0.1:%d" % port)),
                           stdin=subprocess.DEVNULL)
            if p.wait_status(r"rfc2217-listen:127\.0\.0\.1:%d: listening" % port):
                self.assertTrue(p.wait_status(r"open at"), p.text())
                return p, port
            p.kill()
            self.procs.remove(p)
            if "10048" not in p.text():
                self.fail("ovcat did not listen: " + p.text())
        self.fail("no free port")

    def client(self, port, options="", **settings):
        c = serial.serial_for_url("rfc2217://127.0.0.1:%d%s" % (port, options), timeout=STEP,
                                  **settings)
        self.addCleanup(c.close)
        return c

    def device(self):
        """The pty's settings as the device's side has them: (rate, data bits, parity, two
        stop bits)."""
        attrs = termios.tcgetattr(self.slave)
        cflag = attrs[2]
        size = {termios.CS5: 5, termios.CS6: 6, termios.CS7: 7, termios.CS8: 8}[
            cflag & termios.CSIZE]
        parity = "N" if not cflag & termios.PARENB else ("O" if cflag & termios.PARODD else "E")
        return attrs[4], size, parity, bool(cflag & termios.CSTOPB)

    def unread(self):
        """Bytes written to the pty's master that the device's reader has not read yet."""
        return struct.unpack("i", fcntl.ioctl(self.slave, termios.FIONREAD, b"\0" * 4))[0]

    def said(self, p, pattern):
        return len(re.findall(pattern, p.text()))


class PyserialTest(Rfc2217Case):
    def test_opens_at_once_and_sets_the_rate_framing_refused_as_in_force(self):
        p, port = self.serve()
        start = time.monotonic()
        c = self.client(port, baudrate=115200)
        self.assertLess(time.monotonic() - start, 1.0)
        self.assertEqual(self.device(), (termios.B115200, 8, "N", False))
        c.baudrate = 57600
        self.assertEqual(self.device()[0], termios.B57600)
        c.stopbits = serial.STOPBITS_TWO
        self.assertEqual(self.device(), (termios.B57600, 8, "N", True))
        c.stopbits = serial.STOPBITS_ONE
        self.assertEqual(self.device()[3], False)
        # A pty keeps 8-bit characters without parity only: what is in force is answered, and
        # the client says so.
        for setting, value, before in (("bytesize", serial.SEVENBITS, serial.EIGHTBITS),
                                       ("parity", serial.PARITY_EVEN, serial.PARITY_NONE)):
            with self.subTest(setting=setting):
                with self.assertRaisesRegex(REJECTED, "rejected value for option"):
                    setattr(c, setting, value)
                self.assertEqual(self.device(), (termios.B57600, 8, "N", False))
                setattr(c, setting, before)  # the client keeps what it asked for: asked again
        c.close()
        self.assertTrue(p.wait_status(r"connection 1 .* closed"), p.text())
        self.assertExit(p.stop(), 0, p)
        self.assertEqual(self.said(p, r"request not done on the device: framing"), 1, p.text())

    def test_lines_and_break_are_answered_as_asked_where_the_device_lacks_them(self):
        p, port = self.serve()
        c = self.client(port, baudrate=115200)
        for name, value in (("dtr", False), ("dtr", True), ("rts", False), ("rts", True),
                            ("dtr", False), ("rts", False)):
            with self.subTest(line=name, value=value):
                start = time.monotonic()
                setattr(c, name, value)  # raises unless the answer is the value asked
                self.assertLess(time.monotonic() - start, 0.5)
        start = time.monotonic()
        c.send_break(0.25)  # break on, then off: each answered as asked
        self.assertLess(time.monotonic() - start, 1.0)
        start = time.monotonic()
        c.reset_input_buffer()
        c.reset_output_buffer()
        self.assertLess(time.monotonic() - start, 1.0)
        c.close()
        self.assertExit(p.stop(), 0, p)
        # Said once each, however often they were asked for.
        for line in ("dtr", "rts"):
            self.assertEqual(
                self.said(p, r"request not done on the device: %s \d: 50 .*the value asked" % line),
                1, p.text())

    def test_modem_lines_are_known_at_once(self):
        p, port = self.serve()
        c = self.client(port)
        self.assertFalse(c.cts)  # a pty has none: all off, said at once
        self.assertFalse(c.dsr)
        c.close()
        polled = self.client(port, "?poll_modem")
        time.sleep(0.5)  # what was said at the open is out of date
        start = time.monotonic()
        self.assertFalse(polled.cts)
        self.assertLess(time.monotonic() - start, 0.2)
        polled.close()
        self.assertExit(p.stop(), 0, p)

    def test_every_byte_value_both_ways(self):
        p, port = self.serve()
        c = self.client(port, baudrate=115200)
        data = every_byte()
        c.write(data)
        self.assertEqual(read_pty(self.master, len(data)), data)
        os.write(self.master, data)
        self.assertEqual(c.read(len(data)), data)
        c.close()
        self.assertExit(p.stop(), 0, p)

    def test_writers_first_decides_who_changes_the_line(self):
        p, port = self.serve("--writers", "first")
        one = self.client(port, baudrate=9600)
        self.assertTrue(p.wait_status(r"connection 1 .* accepted"), p.text())
        two = self.client(port, baudrate=9600)  # asks for what is in force: answered so
        two.write(b"ignored")
        with self.assertRaisesRegex(REJECTED, "rejected value for option 'baudrate'"):
            two.baudrate = 57600
        self.assertEqual(self.device()[0], termios.B9600)
        one.baudrate = 57600
        self.assertEqual(self.device()[0], termios.B57600)
        one.write(b"kept")
        self.assertEqual(read_pty(self.master, 4), b"kept")
        # Both hear the device.
        os.write(self.master, b"\xffboth")
        self.assertEqual(one.read(5), b"\xffboth")
        self.assertEqual(two.read(5), b"\xffboth")
        one.close()
        two.close()
        self.assertExit(p.stop(), 0, p)
        self.assertIn("may write to A (--writers first)", p.text())


class CyclesTest(Rfc2217Case):
    """Clients that come and go back to back: each one's bytes are its own. A class of its own,
    so that its twenty opens and closes run beside the other cases."""

    def test_a_new_connection_never_sees_an_earlier_ones_bytes(self):
        p, port = self.serve()
        for i in range(20):
            with self.subTest(cycle=i):
                c = serial.serial_for_url("rfc2217://127.0.0.1:%d" % port, timeout=STEP)
                try:
                    marker = b"<%d>" % i
                    os.write(self.master, marker)
                    self.assertEqual(c.read(len(marker)), marker)
                    # What comes next is for this connection alone: it is read from the device
                    # while it is open, and it leaves without reading it.
                    os.write(self.master, b"stale %d " % i * 200)
                    deadline = time.monotonic() + STEP
                    while self.unread() > 0 and time.monotonic() < deadline:
                        time.sleep(0.01)
                    c.write(b"from %d;" % i)
                    self.assertEqual(read_pty(self.master, len(b"from %d;" % i)), b"from %d;" % i)
                finally:
                    c.close()  # the next connects at once, the server may not have seen it go
        self.assertTrue(p.wait_status(r"connection 20 .* closed"), p.text())
        self.assertExit(p.stop(), 0, p)


class TelnetTest(Rfc2217Case):
    """A client that writes Telnet byte by byte: what the server says, and what it does not."""

    def connect(self, port):
        s = socket.create_connection(("127.0.0.1", port), timeout=STEP)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.addCleanup(s.close)
        return s

    def expect(self, s, wanted):
        got = b""
        s.settimeout(STEP)
        while len(got) < len(wanted):
            data = s.recv(len(wanted) - len(got))
            if not data:
                break
            got += data
        self.assertEqual(got, wanted)

    def quiet(self, s, seconds=0.3):
        """Nothing more comes: nothing is answered twice, no negotiation loops."""
        self.assertEqual(select.select([s], [], [], seconds)[0], [])

    def send_split(self, s, data):
        for i in range(len(data)):
            s.sendall(data[i:i + 1])
            time.sleep(0.002)

    def test_negotiation_answers_each_change_once_and_splits_anywhere(self):
        p, port = self.serve(baud=115200)
        s = self.connect(port)
        self.quiet(s)  # the server asks for nothing
        # Each request agreed to once, a byte at a time; ECHO asked for and refused.
        self.send_split(s, bytes([IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DO, SGA, IAC, WILL,
                                  SGA, IAC, DO, ECHO]))
        self.expect(s, bytes([IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA, IAC, DO, SGA,
                              IAC, WONT, ECHO]))
        self.quiet(s)
        self.send_split(s, bytes([IAC, WILL, COM_PORT]))
        self.expect(s, bytes([IAC, DO, COM_PORT]) + sb(107, 0))  # the modem lines, at once
        # Asked again: no answer.
        self.send_split(s, bytes([IAC, WILL, COM_PORT, IAC, WILL, BINARY, IAC, WONT, ECHO]))
        self.quiet(s)
        # A rate whose bytes hold 0xFF, split anywhere; the answer is what is in force.
        self.send_split(s, sb(1, 0, 0, 0, 0))
        self.expect(s, sb(101, 0, 1, 0xc2, 0))
        self.send_split(s, sb(11, 0xff))
        self.expect(s, sb(111, 0xff))
        self.send_split(s, sb(7))
        self.expect(s, sb(107, 0))
        self.send_split(s, sb(12, 3))
        self.expect(s, sb(112, 3))
        self.send_split(s, sb(0))
        self.expect(s, sb(100, *b"ovcat"))
        # Data with IAC IAC reaches the device as one 0xFF, a NOP in it as nothing.
        self.send_split(s, b"a\xff\xff\xff\xf1b\xff\xff")
        self.assertEqual(read_pty(self.master, 4), b"a\xffb\xff")
        # The device's 0xFF comes doubled.
        os.write(self.master, b"\xff\xffz")
        self.expect(s, b"\xff\xff\xff\xffz")
        self.quiet(s)
        s.close()
        self.assertExit(p.stop(), 0, p)

    def test_a_suspended_client_gets_what_was_held_on_resume(self):
        p, port = self.serve()
        s = self.connect(port)
        s.sendall(bytes([IAC, WILL, COM_PORT]))
        self.expect(s, bytes([IAC, DO, COM_PORT]) + sb(107, 0))
        s.sendall(sb(8))
        time.sleep(0.2)  # the suspension is read before the device's data
        os.write(self.master, b"held\xff")
        deadline = time.monotonic() + STEP
        while self.unread() > 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        self.quiet(s)
        s.sendall(sb(9))
        self.expect(s, b"held\xff\xff")
        s.close()
        self.assertExit(p.stop(), 0, p)


class MonitorTest(Rfc2217Case):
    def test_line_changes_are_events_in_the_monitor_and_the_conversation(self):
        need_scriptreplay(self)
        p, port = self.serve("--hex", "--conversation", "c.log", "--timing", "c.t")
        c = self.client(port, baudrate=57600)
        c.dtr = False
        with self.assertRaisesRegex(REJECTED, "rejected value for option"):
            c.bytesize = serial.SEVENBITS
        c.bytesize = serial.EIGHTBITS
        c.write(b"hello")
        self.assertEqual(read_pty(self.master, 5), b"hello")
        os.write(self.master, b"world")
        self.assertEqual(c.read(5), b"world")
        c.close()
        self.assertExit(p.stop(), 0, p)
        who = r"B connection 1 \(127\.0\.0\.1:\d+\)"
        out = bytes(p.out).decode("latin-1")
        for event in (r"rate 57600", r"dtr off", r"data bits 7 \(in force 8\)"):
            with self.subTest(event=event):
                self.assertRegex(out, r"(?m)^%s -- line: (.*, )?%s" % (who, event))
                self.assertRegex(self.get("c.t").decode(),
                                 r"(?m)^H 0\.000000 LINE %s line: (.*, )?%s" % (who, event))
        # The data is as it was; scriptreplay and ovcat read the files.
        self.assertEqual(merged_chunks(self.get("c.log"), self.get("c.t")),
                         [("I", b"hello"), ("O", b"world")])
        self.assertEqual(scriptreplay(self.dir, "c.log", "c.t", "in"), b"hello")
        self.assertEqual(scriptreplay(self.dir, "c.log", "c.t", "out"), b"world")
        code, shown, err = self.run_ovcat("--show", "c.log", "--timing", "c.t")
        self.assertExit(code, 0, err)
        self.assertIn(b"hello", shown)


@unittest.skipIf(serial is None, "no pyserial here (Debian: python3-serial, run /usr/bin/python3)")
class ServeTest(OvcatCase):
    def test_a_served_recording_opens_and_its_line_is_answered_as_asked(self):
        name = self.put_sample(base.SCALE)
        for _ in range(5):
            port = free_port()
            p = self.start("--serve", name, "--timing", "weighing-scale.timing",
                           "rfc2217-listen:127.0.0.1:%d" % port, stdin=subprocess.DEVNULL)
            if p.wait_status(r"listening"):
                break
            p.kill()
            self.procs.remove(p)
        start = time.monotonic()
        c = serial.serial_for_url("rfc2217://127.0.0.1:%d" % port, baudrate=57600, timeout=STEP)
        self.addCleanup(c.close)
        self.assertLess(time.monotonic() - start, 1.0)
        # Nothing is applied, so nothing is refused: every value is answered as asked.
        c.bytesize = serial.SEVENBITS
        c.parity = serial.PARITY_EVEN
        c.stopbits = serial.STOPBITS_TWO
        c.dtr = False
        c.rts = False
        c.send_break(0.1)
        self.assertFalse(c.cts)
        recording = base.sample(base.SCALE)
        self.assertEqual(c.read(40), recording[:40])
        c.close()
        self.assertExit(p.stop(), 0, p)
        self.assertEqual(p.text().count("no serial line behind this server"), 1, p.text())


@unittest.skipIf(serial is None, "no pyserial here (Debian: python3-serial, run /usr/bin/python3)")
class ServeLogTest(OvcatCase):
    """--serve-log: a served device's run as a conversation, with what its clients asked of the
    line."""

    WHO = r"connection 1 \(127\.0\.0\.1:\d+\)"

    def entries(self, timing):
        return re.findall(r"(?m)^H 0\.000000 LINE %s line: (.*) \(served: not applied\)$"
                          % self.WHO, timing.decode())

    def test_a_served_recording_logs_the_clients_line_requests_and_both_directions(self):
        need_scriptreplay(self)
        name = self.put_sample(base.SCALE)
        p, port = self.listening("--hex", "--serve", name, "--timing", "weighing-scale.timing",
                                 "--serve-log", "talk.log", "rfc2217-listen:127.0.0.1")
        self.assertIn("--serve-log talk.log: its timing goes to talk.timing", p.text())
        c = serial.serial_for_url("rfc2217://127.0.0.1:%d" % port, baudrate=57600, timeout=STEP)
        self.addCleanup(c.close)
        c.baudrate = 2400
        c.dtr = False
        c.send_break(0.1)
        c.write(b"W\r\n")
        recording = base.sample(base.SCALE)
        self.assertEqual(c.read(40), recording[:40])
        c.close()
        self.assertTrue(p.wait_status(r"connection 1 .* closed"), p.text())
        self.assertExit(p.stop(), 0, p)
        timing = self.get("talk.timing")
        asked = self.entries(timing)
        for event in ("rate 57600", "rate 2400", "dtr off", "break on", "break off",
                      "purge received"):
            with self.subTest(event=event):
                self.assertIn(event, asked, timing.decode())
        self.assertLess(asked.index("rate 57600"), asked.index("rate 2400"))
        self.assertLess(asked.index("break on"), asked.index("break off"))
        # The dump shows them as events of the client, as it labels the client's data.
        out = bytes(p.out).decode("latin-1")
        for event in ("rate 2400", "dtr off", "break on"):
            with self.subTest(shown=event):
                self.assertRegex(out, r"(?m)^127\.0\.0\.1:\d+ -- line: %s \(served: not "
                                 r"applied\)$" % event)
        self.assertRegex(out, r"(?m)^127\.0\.0\.1:\d+ 3 bytes$")
        # Nothing else is an information entry of the line, and the data is as it went: what
        # was served came from the device, what the client wrote went to it.
        self.assertEqual(len(re.findall(rb"(?m)^H 0\.000000 LINE ", timing)), len(asked))
        chunks = merged_chunks(self.get("talk.log"), timing)
        served = b"".join(piece for kind, piece in chunks if kind == "O")
        self.assertEqual([piece for kind, piece in chunks if kind == "I"], [b"W\r\n"])
        self.assertGreaterEqual(len(served), 40)
        self.assertEqual(served, recording[:len(served)])
        self.assertEqual(scriptreplay(self.dir, "talk.log", "talk.timing", "out"), served)
        code, shown, err = self.run_ovcat("--show", "talk.log", "--timing", "talk.timing")
        self.assertExit(code, 0, err)
        self.assertRegex(shown, rb"(?m) in +3  W\\r\\n$")

    def test_a_conversation_served_in_turns_is_logged_and_the_log_serves_again(self):
        # Its end would hang up on the client: it waits for a last request that never comes.
        data, timing = conversation_files([("I", 0.1, b"W\r\n"), ("O", 0.05, b"+0012.345 kg\r\n"),
                                           ("I", 0.1, b"Q\r\n")])
        self.put("dev.log", data)
        self.put("dev.t", timing)
        p, port = self.listening("--serve", "--conversation", "dev.log", "--timing", "dev.t",
                                 "--serve-log", "talk.log", "rfc2217-listen:127.0.0.1")
        c = serial.serial_for_url("rfc2217://127.0.0.1:%d" % port, baudrate=19200, timeout=STEP)
        self.addCleanup(c.close)
        c.rts = False
        c.write(b"W\r\n")
        self.assertEqual(c.read(14), b"+0012.345 kg\r\n")
        c.close()
        self.assertTrue(p.wait_status(r"connection 1 .* closed"), p.text())
        self.assertExit(p.stop(), 0, p)
        asked = self.entries(self.get("talk.timing"))
        self.assertIn("rate 19200", asked)
        self.assertIn("rts off", asked)
        self.assertEqual(merged_chunks(self.get("talk.log"), self.get("talk.timing")),
                         [("I", b"W\r\n"), ("O", b"+0012.345 kg\r\n")])
        # The log is a conversation ovcat serves as the device again.
        p, port = self.listening("--serve", "--conversation", "talk.log", "--timing",
                                 "talk.timing", "tcp-listen:127.0.0.1")
        host = Host(self, port)
        host.sock.sendall(b"W\r\n")
        host.expect(b"+0012.345 kg\r\n")
        host.sock.close()
        self.assertExit(p.stop(), 0, p)

    def test_a_served_pty_logs_the_settings_its_program_makes(self):
        if base.WINE:  # known once the arguments are read, after the classes are made
            self.skipTest("pty: is Linux's")
        name = self.put_sample(base.SCALE)
        link = os.path.join(self.dir, "ttyServed")
        p = self.start("--serve", name, "--timing", "weighing-scale.timing", "--serve-log",
                       "talk.log", "pty:" + link, stdin=subprocess.DEVNULL)
        self.assertTrue(p.wait_status(r"waiting for a program to open it"), p.text())
        fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
        try:
            tty.setraw(fd)
            attrs = termios.tcgetattr(fd)
            attrs[4] = attrs[5] = termios.B57600
            termios.tcsetattr(fd, termios.TCSANOW, attrs)
            self.assertTrue(p.wait_status(r"the program set 57600 8N1"), p.text())
            attrs[2] |= termios.CSTOPB
            termios.tcsetattr(fd, termios.TCSANOW, attrs)
            self.assertTrue(p.wait_status(r"the program set 57600 8N2"), p.text())
        finally:
            os.close(fd)
        self.assertExit(p.stop(), 0, p)
        timing = self.get("talk.timing").decode()
        # The only peer of a pty has no name: the entry starts with the event.
        for event in ("rate 57600", "stop bits 2"):
            with self.subTest(event=event):
                self.assertRegex(timing, r"(?m)^H 0\.000000 LINE line: (.*, )?%s "
                                 r"\(served: not applied\)$" % event)

    def test_usage(self):
        self.put_sample(base.SCALE)
        for args, message in (
                (("--serve-log", "talk.log", "tcp-listen:1"), "--serve-log needs --serve"),
                (("--serve-log", "weighing-scale.txt", "--serve", "weighing-scale.txt",
                  "tcp-listen:1"), "--serve-log weighing-scale.txt: its files"),
                (("--serve-log", "weighing-scale.log", "--serve", "weighing-scale.txt",
                  "--timing", "weighing-scale.timing", "tcp-listen:1"),
                 "--serve-log weighing-scale.log: its files"),
                (("--serve-log", "talk.timing", "--serve", "weighing-scale.txt", "tcp-listen:1"),
                 "--serve-log talk.timing: its timing would be the file itself")):
            with self.subTest(args=args):
                code, _, err = self.run_ovcat(*args)
                self.assertExit(code, 2, err)
                self.assertIn("ovcat: " + message, err)
        # What cannot be written is said with the option that named it.
        code, _, err = self.run_ovcat("--serve-log", "missing/talk.log", "--serve",
                                      "weighing-scale.txt", "tcp-listen:127.0.0.1:1")
        self.assertExit(code, 1, err)
        self.assertIn("ovcat: --serve-log missing/talk.log: open failed", err)


@unittest.skipIf(serial is None, "no pyserial here (Debian: python3-serial, run /usr/bin/python3)")
class LineStateTest(OvcatCase):
    """Two rfc2217-listen: sides bridged: a break one side's client starts is what the other
    side's port detects, told to each client whose line-state mask asks for it."""

    def telnet(self, port, mask=None):
        """A client that agrees to COM-PORT, with its line-state mask set when given."""
        s = socket.create_connection(("127.0.0.1", port), timeout=STEP)
        self.addCleanup(s.close)
        s.sendall(bytes([IAC, WILL, COM_PORT]))
        TelnetTest.expect(self, s, bytes([IAC, DO, COM_PORT]) + sb(107, 0))
        if mask is not None:
            s.sendall(sb(10, mask))
            TelnetTest.expect(self, s, sb(110, mask))  # kept, and answered as asked
        return s

    def test_a_break_is_told_through_each_clients_mask(self):
        for _ in range(5):
            one, two = free_port(), free_port()
            p = self.start("rfc2217-listen:127.0.0.1:%d" % one,
                           "rfc2217-listen:127.0.0.1:%d" % two, stdin=subprocess.DEVNULL)
            if p.wait_status(r":%d: listening" % one) and p.wait_status(r":%d: listening" % two):
                break
            p.kill()
            self.procs.remove(p)
        # Break detect is bit 4: the value told is that bit alone, whatever else a mask asks.
        told = [(self.telnet(two, mask), bit) for mask, bit in
                ((0x10, True), (0xff, True), (0xef, False), (None, False))]
        c = serial.serial_for_url("rfc2217://127.0.0.1:%d" % one, timeout=STEP)
        self.addCleanup(c.close)
        c.send_break(0.1)  # answered as asked: the other side has no line to set
        for s, bit in told:
            with self.subTest(bit=bit):
                if bit:
                    TelnetTest.expect(self, s, sb(106, 0x10))
                TelnetTest.quiet(self, s, 0.2)  # once, and nothing for the break's end
        c.close()
        self.assertExit(p.stop(), 0, p)


@unittest.skipIf(serial is None, "no pyserial here (Debian: python3-serial, run /usr/bin/python3)")
class ServedBytesTest(OvcatCase):
    def test_every_byte_value_both_ways_served_a_byte_at_a_time(self):
        data = every_byte()
        self.put("every.bin", data)
        # At a pace pyserial's reader keeps up with: it takes each byte apart in Python.
        p, port = self.listening("--serve", "every.bin", "--chunk", "1", "--rate", "4000",
                                 "--loop", "rfc2217-listen:127.0.0.1")
        c = serial.serial_for_url("rfc2217://127.0.0.1:%d" % port, timeout=STEP)
        self.addCleanup(c.close)
        # The client's open ends with a purge of what it received so far: what it reads next
        # goes on from somewhere in the recording, played again and again. Each 0xFF went out
        # doubled in a chunk of its own, and came as one byte.
        got = c.read(2 * len(data))
        self.assertEqual(len(got), 2 * len(data))
        self.assertIn(got, data * 3)
        c.write(data)
        self.assertTrue(p.wait_output(len(data)), p.text())
        c.close()
        self.assertExit(p.stop(), 0, p)
        self.assertEqual(bytes(p.out), data)


class RefusedRateTest(Rfc2217Case):
    def test_a_rate_the_request_cannot_carry_is_answered_with_the_rate_in_force(self):
        p, port = self.serve(baud=19200)
        c = self.client(port, baudrate=19200)
        # Above 2^31 - 1: no rate the device could take; what is in force is answered.
        with self.assertRaisesRegex(REJECTED, "rejected value for option 'baudrate'"):
            c.baudrate = 4000000000
        self.assertEqual(self.device()[0], termios.B19200)
        c.baudrate = 38400  # the connection goes on
        self.assertEqual(self.device()[0], termios.B38400)
        c.close()
        self.assertExit(p.stop(), 0, p)


@unittest.skipIf(serial is None, "no pyserial here (Debian: python3-serial, run /usr/bin/python3)")
class RecordTest(OvcatCase):
    """--record beside one rfc2217-listen: keeps what the clients sent, not the Telnet that
    carried it: its negotiation, its requests and every 0xFF it doubled."""

    def test_the_recording_holds_the_clients_data_only(self):
        data = every_byte() + b"\xff" * 64 + b"end"
        p, port = self.listening("--no-input", "--record", "dev.rec", "--timing", "dev.timing",
                                 "rfc2217-listen:127.0.0.1")
        c = serial.serial_for_url("rfc2217://127.0.0.1:%d" % port, 9600, timeout=STEP)
        self.addCleanup(c.close)
        c.baudrate = 19200  # a request amid the data
        c.write(data[:300])
        c.dtr = False
        c.write(data[300:])
        self.assertTrue(p.wait_output(len(data)), p.text())
        c.close()
        self.assertExit(p.stop(), 0, p)
        self.assertEqual(bytes(p.out), data)
        self.assertEqual(self.get("dev.rec"), data)
        # Its timing file covers the same bytes, no more.
        timed = sum(int(line.split()[1]) for line in
                    self.get("dev.timing").decode().splitlines() if line.strip())
        self.assertEqual(timed, len(data))


if __name__ == "__main__":
    base.main(sys.modules[__name__])
