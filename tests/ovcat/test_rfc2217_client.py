#!/usr/bin/env python3
"""ovcat's rfc2217: channel, a remote serial port, against real servers: Debian's ser2net with a
pseudo-terminal as its device, ovcat's own rfc2217-listen: (pyserial's client on its far side
where a bridge has one), and sockets that play a server byte by byte (one that never answers,
one that tells of modem lines).

    test_rfc2217_client.py --ovcat PATH --recordings DIR [--wine WINE_RUN BUILD_DIR] -- [args]

Run with Debian's /usr/bin/python3, whose python3-serial has pyserial. A pseudo-terminal keeps
8-bit characters without parity and has no modem lines: what is read back of it is the rate,
the stop bits and the hardware flow.
"""

import os
import re
import select
import signal
import socket
import subprocess
import sys
import termios
import threading
import time
import tty
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_ovcat as base  # noqa: E402
from test_ovcat import OvcatCase, TcpPeer, free_port, read_pty, STEP  # noqa: E402
from test_rfc2217 import (IAC, SB, SE, WILL, WONT, DO, DONT, BINARY, ECHO, SGA, COM_PORT,  # noqa: E402
                          REJECTED, Rfc2217Case, every_byte, sb)
from test_terminal import TerminalCase  # noqa: E402

try:
    import serial  # Debian: python3-serial
except ImportError:
    serial = None

SER2NET = "/usr/sbin/ser2net"
NOP = 241

# The client's requests once connected, in the order it sends them.
CLIENT_ASKS = bytes([IAC, WILL, COM_PORT, IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA,
                     IAC, DO, SGA])


def listening_inodes(port):
    """The sockets (their inodes) that listen on 127.0.0.1:port."""
    inodes = set()
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[3] == "0A" and fields[1] == "0100007F:%04X" % port:
                inodes.add(fields[9])
    return inodes


def socket_inodes(pid):
    """The sockets (their inodes) process pid holds."""
    found = set()
    folder = "/proc/%d/fd" % pid
    for fd in os.listdir(folder):
        try:
            m = re.fullmatch(r"socket:\[(\d+)\]", os.readlink(os.path.join(folder, fd)))
        except OSError:
            continue
        if m:
            found.add(m.group(1))
    return found


def read_exactly(port, length, timeout=STEP):
    """Reads length bytes from a pyserial port, or what came within timeout."""
    got = bytearray()
    deadline = time.monotonic() + timeout
    while len(got) < length and time.monotonic() < deadline:
        got += port.read(length - len(got))
    return bytes(got)


def wait_for(check, timeout=STEP):
    """check() until it is true, at most timeout: its last value."""
    deadline = time.monotonic() + timeout
    while not check() and time.monotonic() < deadline:
        time.sleep(0.02)
    return check()


class Ser2net:
    """ser2net in the foreground on 127.0.0.1, its configuration written into the test's folder,
    a pseudo-terminal as its device (a pair of the test's own unless device names one; the test
    holds the master). Stopped by its PID."""

    def __init__(self, case, device=None):
        self.case = case
        self.proc = None
        self.port = None
        self.master = self.slave = None
        if device is None:
            self.master, self.slave = os.openpty()
            tty.setraw(self.master)
            tty.setraw(self.slave)
            device = os.ttyname(self.slave)
        self.device = device
        case.addCleanup(self.close)

    def start(self, port=None):
        """Starts it, on port when given (a restart: it must be free again), else a free one;
        returns once it listens there."""
        config = os.path.join(self.case.dir, "ser2net.yaml")
        for _ in range(5):
            self.port = port or free_port()
            with open(config, "w") as f:
                f.write("connection: &device\n"
                        "  accepter: telnet(rfc2217),tcp,127.0.0.1,%d\n"
                        "  connector: serialdev,%s,9600n81,local\n" % (self.port, self.device))
            self.proc = subprocess.Popen(
                [SER2NET, "-n", "-u", "-c", config, "-P", os.path.join(self.case.dir, "pid")],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # It says nothing when the port is taken: its own socket must be the one listening.
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self.proc.poll() is None:
                if listening_inodes(self.port) & socket_inodes(self.proc.pid):
                    return self.port
                time.sleep(0.02)
            self.stop()
        self.case.fail("ser2net did not listen")

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc = None

    def close(self):
        self.stop()
        for fd in (self.master, self.slave):
            if fd is not None:
                os.close(fd)
        self.master = self.slave = None

    def line(self):
        """The device's rate, whether it has two stop bits, whether it has hardware flow."""
        attrs = termios.tcgetattr(self.slave)
        return (attrs[4], bool(attrs[2] & termios.CSTOPB), bool(attrs[2] & termios.CRTSCTS))


class TelnetReader:
    """What a client sends, read as Telnet: ("option", verb, option), ("sb", payload) with
    0xFF undoubled, or ("data", bytes)."""

    def __init__(self, conn):
        self.conn = conn
        self.buffer = b""

    def _more(self):
        data = self.conn.recv(65536)
        if not data:
            raise EOFError
        self.buffer += data

    def next(self):
        while True:
            b = self.buffer
            if b and b[0] != IAC:
                end = b.find(bytes([IAC]))
                end = len(b) if end < 0 else end
                self.buffer = b[end:]
                return ("data", b[:end])
            if len(b) >= 2 and b[1] == IAC:
                self.buffer = b[2:]
                return ("data", b"\xff")
            if len(b) >= 3 and b[1] in (WILL, WONT, DO, DONT):
                self.buffer = b[3:]
                return ("option", b[1], b[2])
            if len(b) >= 2 and b[1] == SB:
                payload = bytearray()
                i = 3
                while i + 1 < len(b):
                    if b[i] == IAC and b[i + 1] == SE:
                        self.buffer = b[i + 2:]
                        return ("sb", bytes(payload))
                    payload.append(b[i])
                    i += 2 if b[i] == IAC else 1
            elif len(b) >= 2:
                self.buffer = b[2:]
                return ("command", b[1])
            self._more()


def expect(conn, wanted):
    """The next bytes the client sends are wanted."""
    got = b""
    conn.settimeout(STEP)
    while len(got) < len(wanted):
        data = conn.recv(len(wanted) - len(got))
        if not data:
            break
        got += data
    if got != wanted:
        raise AssertionError("the client sent %r, not %r" % (got, wanted))


def quiet(conn, seconds=0.3):
    """The client sends nothing more: nothing answered twice, no negotiation loops."""
    if select.select([conn], [], [], seconds)[0]:
        raise AssertionError("the client sent more: %r" % conn.recv(100))


def drain(conn):
    """Reads what the client sends until it hangs up."""
    conn.settimeout(STEP * 2)
    while conn.recv(65536):
        pass


@unittest.skipUnless(os.path.exists(SER2NET), "no ser2net here (Debian: ser2net)")
class ClientSer2netTest(OvcatCase):
    """ser2net 4 as the server, a pty as its device."""

    def open(self, *args):
        self.server = Ser2net(self)
        self.server.start()
        channel = args[-1].replace("PORT", str(self.server.port))
        return self.start(*(args[:-1] + (channel,)))

    def test_the_line_is_set_and_every_byte_goes_both_ways(self):
        p = self.open("--record", "dev.rec", "rfc2217:127.0.0.1:PORT:115200:8N2:rtscts")
        self.assertTrue(p.wait_status(r"open at 115200 8N2 rtscts"), p.text())
        self.assertEqual(self.server.line(), (termios.B115200, True, True))
        data = every_byte()
        p.send(data)
        self.assertEqual(read_pty(self.server.master, len(data)), data)
        os.write(self.server.master, data)
        self.assertTrue(p.wait_output(len(data)), p.text())
        self.assertEqual(bytes(p.out), data)
        self.assertExit(p.finish(), 0, p)
        self.assertNotIn("did not answer", p.text())
        # What is recorded is the device's data, not the Telnet that carried it.
        self.assertEqual(self.get("dev.rec"), data)

    def test_unanswered_lines_are_warned_of_and_a_break_answered_on_is_said(self):
        # On a pty ser2net answers DTR and RTS with nothing, and the end of a break as its start.
        p = self.open("--dtr", "off", "--rts", "on", "--break", "100", "rfc2217:127.0.0.1:PORT")
        self.assertTrue(p.wait_status(r"open at 9600 8N1"), p.text())
        for said in (r"dtr off: the server did not answer SET-CONTROL DTR OFF within 3 s; going "
                     r"on without it",
                     r"rts on: the server did not answer SET-CONTROL RTS ON within 3 s; going on "
                     r"without it",
                     r"break off: the server answered SET-CONTROL BREAK OFF with BREAK ON"):
            with self.subTest(said=said):
                self.assertRegex(p.text(), said)
        # The run goes on.
        p.send(b"after\xff")
        self.assertEqual(read_pty(self.server.master, 6), b"after\xff")
        self.assertExit(p.finish(), 0, p)

    def test_a_server_that_restarts_gets_the_line_set_again(self):
        p = self.open("--reconnect", "1", "rfc2217:127.0.0.1:PORT:115200")
        self.assertTrue(p.wait_status(r"open at 115200"), p.text())
        self.server.stop()
        self.assertTrue(p.wait_status(r"reconnecting"), p.text())
        # The device is at another rate meanwhile (ser2net opens it at 9600 too).
        attrs = termios.tcgetattr(self.server.slave)
        attrs[4] = attrs[5] = termios.B9600
        termios.tcsetattr(self.server.slave, termios.TCSANOW, attrs)
        self.server.start(self.server.port)
        self.assertTrue(p.wait_status(r"open again at 115200"), p.text())
        self.assertEqual(self.server.line()[0], termios.B115200)
        p.send(b"again")
        self.assertEqual(read_pty(self.server.master, 5), b"again")
        os.write(self.server.master, b"back")
        self.assertTrue(p.wait_output(4), p.text())
        self.assertEqual(bytes(p.out), b"back")
        self.assertExit(p.finish(), 0, p)


class ClientSilentServerTest(OvcatCase):
    """Servers that leave the client waiting: each wait ends after its 3 s, saying what was not
    answered, and the run fails."""

    def test_each_request_left_unanswered_is_named(self):
        def never_answers(conn):
            drain(conn)

        def refuses_com_port(conn):
            expect(conn, CLIENT_ASKS)
            conn.sendall(bytes([IAC, DONT, COM_PORT]))
            drain(conn)

        def answers_nothing_but_com_port(conn):
            expect(conn, CLIENT_ASKS)
            conn.sendall(bytes([IAC, DO, COM_PORT]))
            drain(conn)

        def hangs_up_on_the_settings(conn):
            expect(conn, CLIENT_ASKS)
            conn.sendall(bytes([IAC, DO, COM_PORT]))
            expect(conn, sb(1, 0, 0, 0x25, 0x80) + sb(2, 8) + sb(3, 1) + sb(4, 1))

        cases = [
            (never_answers, r"the server did not agree to com-port control \(WILL COM-PORT\) "
                            r"within 3 s", True),
            (answers_nothing_but_com_port,
             r"the server did not answer SET-BAUDRATE 9600 within 3 s", True),
            (refuses_com_port, r"the server refused com-port control", False),
            (hangs_up_on_the_settings, r"the server hung up before the line was set", False),
        ]
        if base.WINE:  # each start costs seconds there: the two waits
            cases = cases[:2]
        for script, said, waits in cases:
            with self.subTest(server=script.__name__):
                peer = TcpPeer(script)
                start = time.monotonic()
                p = self.start("rfc2217:127.0.0.1:%d" % peer.port, stdin=subprocess.DEVNULL)
                code = p.finish()
                elapsed = time.monotonic() - start
                peer.join()
                self.assertExit(code, 1, p)
                self.assertRegex(p.text(), said)
                if waits:
                    self.assertGreaterEqual(elapsed, 3.0)


class ClientTelnetTest(OvcatCase):
    """The client's Telnet, read byte by byte by a server of the test's own."""

    def test_negotiation_answers_each_change_once_and_0xff_is_doubled(self):
        def server(conn):
            expect(conn, CLIENT_ASKS)
            # The server's own requests cross the client's: taken as its answers, and ECHO and an
            # unknown option refused, each once.
            conn.sendall(bytes([IAC, DO, ECHO, IAC, WILL, ECHO, IAC, DO, COM_PORT, IAC, WILL,
                                BINARY, IAC, DO, BINARY, IAC, WILL, SGA, IAC, DO, SGA, IAC, DO,
                                COM_PORT, IAC, WONT, ECHO, IAC, DO, 99]))
            # The line's settings, sent once COM-PORT is agreed: a rate with 0xFF in it doubled.
            expect(conn, bytes([IAC, WONT, ECHO, IAC, DONT, ECHO]) +
                   sb(1, 0, 1, 0xc2, 0xff) + sb(2, 8) + sb(3, 1) + sb(4, 1) +
                   bytes([IAC, WONT, 99]))
            quiet(conn)
            for request in ((101, 0, 1, 0xc2, 0xff), (102, 8), (103, 1), (104, 1)):
                conn.sendall(sb(*request))
            expect(conn, b"a\xff\xffb")
            # 0xFF doubled and a NOP, each split across segments.
            for piece in (b"x\xff", b"\xffy", bytes([IAC]), bytes([NOP]), b"z"):
                conn.sendall(piece)
                time.sleep(0.02)
            drain(conn)

        peer = TcpPeer(server)
        p = self.start("--linger", "1", "rfc2217:127.0.0.1:%d:115455" % peer.port)
        self.assertTrue(p.wait_status(r"open at 115455 8N1"), p.text())
        p.send(b"a\xffb")
        self.assertTrue(p.wait_output(4), p.text())
        self.assertEqual(bytes(p.out), b"x\xffyz")
        self.assertExit(p.finish(), 0, p)
        peer.join()

    def test_a_break_at_the_start_comes_once_the_line_is_set_and_lasts_its_length(self):
        times = {}

        def server(conn):
            expect(conn, CLIENT_ASKS)
            times["agreed"] = time.monotonic()  # the client asks for the line after this
            conn.sendall(bytes([IAC, DO, COM_PORT]))
            expect(conn, sb(1, 0, 0, 0x25, 0x80) + sb(2, 8) + sb(3, 1) + sb(4, 1) + sb(5, 9))
            # DTR is left unanswered, as a server on a device without it does.
            for request in ((101, 0, 0, 0x25, 0x80), (102, 8), (103, 1), (104, 1)):
                conn.sendall(sb(*request))
            expect(conn, sb(5, 5))
            times["on"] = time.monotonic()
            conn.sendall(sb(105, 5))
            times["answered"] = time.monotonic()
            expect(conn, sb(5, 6))
            times["off"] = time.monotonic()
            conn.sendall(sb(105, 6))
            drain(conn)

        peer = TcpPeer(server)
        p = self.start("--dtr", "off", "--break", "300", "rfc2217:127.0.0.1:%d" % peer.port,
                       stdin=subprocess.DEVNULL)
        self.assertTrue(p.wait_status(r"open at 9600 8N1"), p.text())
        p.interrupt()
        self.assertExit(p.finish(), 0, p)
        peer.join()
        self.assertGreaterEqual(times["on"] - times["agreed"], 3.0)  # DTR's wait came first
        self.assertGreaterEqual(times["off"] - times["answered"], 0.3)
        self.assertIn("dtr off: the server did not answer SET-CONTROL DTR OFF", p.text())

    def test_what_is_sent_waits_while_the_server_suspends_the_flow(self):
        def server(conn):
            expect(conn, CLIENT_ASKS)
            conn.sendall(bytes([IAC, DO, COM_PORT]))
            expect(conn, sb(1, 0, 0, 0x25, 0x80) + sb(2, 8) + sb(3, 1) + sb(4, 1))
            for request in ((101, 0, 0, 0x25, 0x80), (102, 8), (103, 1), (104, 1)):
                conn.sendall(sb(*request))
            # The suspension, then data: once the data is shown the suspension was read.
            conn.sendall(sb(108) + b"S")
            suspended.wait(STEP)
            quiet(conn)
            conn.sendall(sb(109))
            expect(conn, b"held")
            drain(conn)

        suspended = threading.Event()
        peer = TcpPeer(server)
        p = self.start("rfc2217:127.0.0.1:%d" % peer.port)
        self.assertTrue(p.wait_output(1), p.text())
        self.assertEqual(bytes(p.out), b"S")
        p.send(b"held")
        suspended.set()
        self.assertExit(p.finish(), 0, p)
        peer.join()


class ModemServer:
    """A server of the test's own that agrees to what the client asks, answers each setting
    with the value asked, and tells of the modem lines the test sets."""

    def __init__(self, lines):
        self.lines = lines
        self.conn = None
        self.connected = threading.Event()
        self.peer = TcpPeer(self._serve)
        self.port = self.peer.port

    def _serve(self, conn):
        self.conn = conn
        self.connected.set()
        reader = TelnetReader(conn)
        try:
            while True:
                item = reader.next()
                if item[0] == "option" and item[1] in (WILL, DO):
                    answer = DO if item[1] == WILL else WILL
                    conn.sendall(bytes([IAC, answer, item[2]]))
                    if item[2] == COM_PORT:
                        conn.sendall(sb(107, self.lines))
                elif item[0] == "sb" and item[1] and 1 <= item[1][0] <= 12:
                    conn.sendall(sb(item[1][0] + 100, *item[1][1:]))
        except (EOFError, OSError):
            pass

    def tell(self, lines):
        self.conn.sendall(sb(107, lines))


@unittest.skipIf(serial is None, "no pyserial here (Debian: python3-serial, run /usr/bin/python3)")
class ClientModemTest(OvcatCase):
    def test_the_lines_the_server_tells_of_reach_a_client_of_the_other_side(self):
        cts_dsr = 0x30
        server = ModemServer(cts_dsr | 0x03)  # with the deltas, which are not lines
        p, port = self.listening("rfc2217:127.0.0.1:%d" % server.port, "rfc2217-listen:127.0.0.1")
        self.assertTrue(p.wait_status(r"open at 9600 8N1"), p.text())
        c = serial.serial_for_url("rfc2217://127.0.0.1:%d?poll_modem" % port, timeout=STEP)
        self.addCleanup(c.close)
        self.assertEqual((c.cts, c.dsr, c.ri, c.cd), (True, True, False, False))
        server.tell(0x03)  # CTS and DSR dropped
        self.assertTrue(wait_for(lambda: not c.cts), "CTS stayed on")
        self.assertFalse(c.dsr)
        c.close()
        self.assertExit(p.stop(), 0, p)
        server.conn.close()
        server.peer.join()


class OwnServerCase(Rfc2217Case):
    """ovcat's own rfc2217-listen: as the server, a pty of the test's as its device."""

    def setUp(self):
        super().setUp()
        self.far, self.far_port = self.serve()


class ClientOwnServerTest(OwnServerCase):
    def test_line_control_goes_end_to_end_through_a_bridge(self):
        # pyserial -> rfc2217-listen: -> rfc2217: -> the far rfc2217-listen: -> its pty.
        p, port = self.listening("rfc2217:127.0.0.1:%d" % self.far_port,
                                 "rfc2217-listen:127.0.0.1")
        self.assertTrue(p.wait_status(r"open at 9600 8N1"), p.text())
        c = self.client(port, baudrate=115200)
        self.assertEqual(self.device(), (termios.B115200, 8, "N", False))
        c.stopbits = serial.STOPBITS_TWO
        self.assertEqual(self.device(), (termios.B115200, 8, "N", True))
        # The far pty keeps no parity: what is in force there is answered all the way back.
        with self.assertRaisesRegex(REJECTED, "rejected value for option 'parity'"):
            c.parity = serial.PARITY_EVEN
        c.parity = serial.PARITY_NONE
        # The far device lacks the lines: its server answers as asked, and says so.
        c.dtr = False
        c.rts = False
        c.send_break(0.25)
        c.reset_input_buffer()
        c.reset_output_buffer()
        for line in ("dtr", "rts"):
            self.assertTrue(
                self.far.wait_status(r"request not done on the device: %s \d: 50 " % line),
                self.far.text())
        data = every_byte()
        c.write(data)
        self.assertEqual(read_pty(self.master, len(data)), data)
        os.write(self.master, data)
        self.assertEqual(c.read(len(data)), data)
        c.close()
        self.assertExit(p.stop(), 0, p)
        self.assertRegex(p.text(), r"parity E: the server answered SET-PARITY EVEN with NONE")
        self.assertExit(self.far.stop(), 0, self.far)

    def test_a_programs_settings_on_a_pty_reach_the_far_device(self):
        if base.WINE:
            self.skipTest("pty: is for Linux")
        link = os.path.join(self.dir, "ttyRemote")
        p = self.start("rfc2217:127.0.0.1:%d:115200" % self.far_port, "pty:" + link,
                       stdin=subprocess.DEVNULL)
        self.assertTrue(p.wait_status(r"open at 115200 8N1"), p.text())
        self.assertTrue(p.wait_status(r"waiting for a program to open it"), p.text())
        self.assertEqual(self.device()[0], termios.B115200)
        port = serial.Serial(link, 57600, stopbits=serial.STOPBITS_TWO, timeout=0.5)
        self.addCleanup(port.close)
        self.assertTrue(wait_for(lambda: self.device() == (termios.B57600, 8, "N", True)),
                        self.device())
        data = every_byte()
        port.write(data)
        self.assertEqual(read_pty(self.master, len(data)), data)
        os.write(self.master, data)
        self.assertEqual(read_exactly(port, len(data)), data)
        port.close()
        self.assertExit(p.stop(), 0, p)
        self.assertNotIn("not done on the other side", p.text())
        self.assertExit(self.far.stop(), 0, self.far)


@unittest.skipUnless(os.path.exists(SER2NET), "no ser2net here (Debian: ser2net)")
class ClientTerminalTest(TerminalCase):
    """ovcat as a terminal on a remote port: its line commands go to the server (ser2net on the
    test's pty)."""

    def test_the_line_commands_go_to_the_server(self):
        server = Ser2net(self, self.device)
        server.start()
        self.run_in_pane("rfc2217:127.0.0.1:%d:115200" % server.port,
                         ready=r"\[ovcat\] rfc2217:\S+: open at 115200 8N1")
        self.keys("C-t", "B")
        self.wait_screen(r"new rate, Enter to set it, Esc to keep 115200")
        self.type("57600")
        self.keys("Enter")
        self.wait_screen(r"\[ovcat\] rate 57600$")
        self.assertEqual(termios.tcgetattr(self.slave)[4], termios.B57600)
        for key, said in (
                ("d", r"DTR off: the channel refused it \(dtr off: the server did not answer "
                      r"SET-CONTROL DTR OFF within 3 s\)"),
                ("", r"^came meanwhile"),  # what the device sent during that wait
                ("b", r"\[ovcat\] break for 250 ms"),
                ("l", r"CTS off, DSR off, RI off, DCD off")):
            if key:
                self.keys("C-t", key)
            if key == "d":
                os.write(self.master, b"came meanwhile\r\n")
            self.wait_screen(said)
        self.wait_screen(r"57600 8N1, flow none")
        self.type("hi")
        self.assertEqual(read_pty(self.master, 2), b"hi")
        self.quit()
        self.assertEnded(0)


if __name__ == "__main__":
    base.main(sys.modules[__name__])
