#!/usr/bin/env python3
"""pty:[PATH], a pseudo-terminal ovcat makes for another program to open as a serial port, with
real programs on its slave side: pyserial (Debian's python3-serial) and stty. Runs with Debian's
/usr/bin/python3 so that its modules are found.

    test_pty.py --ovcat PATH --recordings DIR [--wine WINE_RUN BUILD_DIR] -- [unittest args]

The process helpers and the command line are test_ovcat.py's.
"""

import os
import select
import signal
import socket
import subprocess
import sys
import termios
import time
import tty
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_ovcat as base  # noqa: E402
from test_ovcat import OvcatCase, read_pty, STEP  # noqa: E402
from test_conversation import conversation_files  # noqa: E402

try:
    import serial
except ImportError:
    serial = None

WAITING = r"waiting for a program to open it"
OPENED = r"a program opened it"
CLOSED = r"the program closed it; waiting for the next one"


def read_exactly(port, length, timeout=STEP):
    """Reads length bytes from a pyserial port, or what came within timeout."""
    got = bytearray()
    deadline = time.monotonic() + timeout
    while len(got) < length and time.monotonic() < deadline:
        got += port.read(length - len(got))
    return bytes(got)


class PtyCase(OvcatCase):
    """ovcat's pty: linked at self.link; with a pty pair as the device on a bridge's com: side
    when device() is called."""

    def setUp(self):
        super().setUp()
        if base.WINE:
            self.skipTest("pty: is for Linux")
        if serial is None:
            self.skipTest("pyserial is missing (Debian: python3-serial)")
        self.link = os.path.join(self.dir, "ttyV")
        self.ports = []
        self.fds = []

    def tearDown(self):
        for port in self.ports:
            port.close()
        super().tearDown()
        for fd in self.fds:
            os.close(fd)

    def device(self):
        """A pty pair as the serial device: the test holds the master, ovcat's com: the slave."""
        master, slave = os.openpty()
        tty.setraw(master)
        tty.setraw(slave)
        self.fds += [master, slave]
        self.master = master
        return "com:%s:115200" % os.ttyname(slave)

    def open_port(self, p, name=None, **settings):
        """Opens the pty as a program does and waits until ovcat has seen it opened."""
        opened = p.text().count("a program opened it")
        port = serial.Serial(name or self.link, settings.pop("baudrate", 115200), timeout=0.5,
                             **settings)
        self.ports.append(port)
        deadline = time.monotonic() + STEP
        while p.text().count("a program opened it") <= opened and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertGreater(p.text().count("a program opened it"), opened, p.text())
        return port

    def close_port(self, p, port):
        closed = p.text().count("the program closed it")
        port.close()
        self.ports.remove(port)
        deadline = time.monotonic() + STEP
        while p.text().count("the program closed it") <= closed and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertGreater(p.text().count("the program closed it"), closed, p.text())

    def bridged(self, *extra):
        """ovcat bridging the device to the pty; returns the process."""
        p = self.start(*(extra + (self.device(), "pty:" + self.link)),
                       stdin=subprocess.DEVNULL)
        self.assertTrue(p.wait_status(WAITING), p.text())
        return p


class PtyBridgeTest(PtyCase):
    """ovcat com:DEVICE pty:LINK: a second name for a device."""

    def exchange(self, port):
        """All 256 byte values both ways between the program and the device."""
        from_device = bytes(range(256)) * 4
        os.write(self.master, from_device)
        self.assertEqual(read_exactly(port, len(from_device)), from_device)
        to_device = bytes(range(255, -1, -1)) * 4
        port.write(to_device)
        self.assertEqual(read_pty(self.master, len(to_device)), to_device)

    def test_every_byte_value_both_ways_and_the_next_program(self):
        p = self.bridged()
        self.assertEqual(os.readlink(self.link)[:9], "/dev/pts/")
        port = self.open_port(p)
        self.exchange(port)
        # Closing it ends nothing; what the device says meanwhile is lost, as on a port
        # nobody has open, and never reaches the next program.
        self.close_port(p, port)
        os.write(self.master, b"meanwhile")
        self.assertTrue(p.wait_status(r"is dropped while it is gone"), p.text())
        # A plain open (pyserial discards what waits as it opens).
        fd = os.open(self.link, os.O_RDWR | os.O_NOCTTY)
        self.fds.append(fd)
        self.assertTrue(p.wait_status(r"(?s)closed it.*a program opened it"), p.text())
        os.write(self.master, b"fresh")
        self.assertEqual(read_pty(fd, 5), b"fresh")
        self.assertFalse(select.select([fd], [], [], 0.1)[0])
        os.close(fd)
        self.fds.remove(fd)
        self.assertTrue(p.wait_status(r"(?s)(closed it.*){2}"), p.text())
        port = self.open_port(p)
        self.exchange(port)
        self.assertExit(p.stop(), 0, p)
        self.assertFalse(os.path.lexists(self.link))

    def test_the_programs_settings_reach_the_device(self):
        # Linux keeps a pty's rate, stop bits and flow as a program sets them, and forces 8
        # data bits without parity: those two never change, so they cannot be passed on.
        p = self.bridged()
        cases = [
            (["19200"], lambda a: a[4] == termios.B19200 and a[5] == termios.B19200),
            (["cstopb"], lambda a: a[2] & termios.CSTOPB != 0),
            (["crtscts"], lambda a: a[2] & termios.CRTSCTS != 0),
            (["-crtscts", "ixon"], lambda a: a[2] & termios.CRTSCTS == 0 and
             a[0] & termios.IXON != 0),
        ]
        for args, applied in cases:
            with self.subTest(stty=args):
                subprocess.run(["stty", "-F", self.link] + args, check=True, timeout=STEP)
                deadline = time.monotonic() + STEP
                while not applied(termios.tcgetattr(self.master)) and \
                        time.monotonic() < deadline:
                    time.sleep(0.01)
                self.assertTrue(applied(termios.tcgetattr(self.master)), p.text())
        self.assertIn("the program set 19200 8N1, flow none", p.text())
        # ovcat looks at the pty every few ms, so it may still take the last stty for a program
        # that holds it; pyserial's open is told apart once that one is seen gone.
        deadline = time.monotonic() + STEP
        while p.text().count("a program opened it") > p.text().count("the program closed it") \
                and time.monotonic() < deadline:
            time.sleep(0.01)
        # And pyserial's, as it opens.
        port = self.open_port(p, baudrate=57600)
        deadline = time.monotonic() + STEP
        while termios.tcgetattr(self.master)[4] != termios.B57600 and \
                time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(termios.tcgetattr(self.master)[4], termios.B57600)
        self.exchange(port)
        self.assertExit(p.stop(), 0, p)


    def test_a_tcp_device_waits_for_the_program(self):
        # tcp: can wait: what the device says before a program opens the pty reaches the
        # program once one does; the device's hang-up ends the run.
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            listener.settimeout(STEP)
            p = self.start("tcp:127.0.0.1:%d" % listener.getsockname()[1], "pty:" + self.link,
                           stdin=subprocess.DEVNULL)
            conn, _ = listener.accept()
        with conn:
            conn.settimeout(STEP)
            self.assertTrue(p.wait_status(WAITING), p.text())
            conn.sendall(b"HELLO\r\n")
            time.sleep(0.2)  # so that it is there before the program
            port = self.open_port(p)
            self.assertEqual(read_exactly(port, 7), b"HELLO\r\n")
            port.write(bytes(range(256)))
            got = bytearray()
            while len(got) < 256:
                data = conn.recv(256)
                if not data:
                    break
                got += data
            self.assertEqual(bytes(got), bytes(range(256)))
        self.assertExit(p.finish(), 0, p)
        self.assertFalse(os.path.lexists(self.link))


class PtyLinkTest(PtyCase):
    """Where the slave is linked, and what is left there."""

    def test_the_link_goes_at_an_interrupt_and_a_termination(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                p = self.start("pty:" + self.link, stdin=subprocess.DEVNULL)
                self.assertTrue(p.wait_status(WAITING), p.text())
                self.assertTrue(os.path.islink(self.link))
                p.proc.send_signal(sig)
                self.assertExit(p.finish(), 0, p)
                self.assertFalse(os.path.lexists(self.link))

    def test_what_is_at_the_path_already(self):
        # A link to a pty's slave is what a killed run leaves: it is replaced. Anything else
        # is the user's and stays as it was.
        other = os.path.join(self.dir, "notes.txt")
        with open(other, "wb") as f:
            f.write(b"keep me")
        cases = [
            ("a stale link", lambda: os.symlink("/dev/pts/4095", self.link), True),
            ("a file", lambda: os.rename(other, self.link), False),
            ("a directory", lambda: os.mkdir(self.link), False),
            ("a link elsewhere", lambda: os.symlink(other, self.link), False),
        ]
        for what, make, replaced in cases:
            with self.subTest(what=what):
                if what == "a link elsewhere":
                    with open(other, "wb") as f:
                        f.write(b"keep me too")
                make()
                p = self.start("pty:" + self.link, stdin=subprocess.DEVNULL)
                if replaced:
                    self.assertTrue(p.wait_status(WAITING), p.text())
                    self.assertNotEqual(os.readlink(self.link), "/dev/pts/4095")
                    self.assertExit(p.stop(), 0, p)
                    self.assertFalse(os.path.lexists(self.link))
                    continue
                self.assertExit(p.finish(), 1, p)
                self.assertIn("exists and is not a link to a pseudo-terminal", p.text())
                if what == "a file":
                    with open(self.link, "rb") as f:
                        self.assertEqual(f.read(), b"keep me")
                    os.remove(self.link)
                elif what == "a directory":
                    self.assertTrue(os.path.isdir(self.link))
                    os.rmdir(self.link)
                else:
                    self.assertEqual(os.readlink(self.link), other)
                    os.remove(self.link)

    def test_what_a_program_writes_as_it_closes_is_read(self):
        # A shell's redirection opens, writes and closes between two looks of ovcat's.
        p = self.start("pty:" + self.link, stdin=subprocess.DEVNULL)
        self.assertTrue(p.wait_status(WAITING), p.text())
        subprocess.run(["sh", "-c", 'echo one > "$0"; echo two > "$0"', self.link], check=True,
                       timeout=STEP)
        self.assertTrue(p.wait_output(8), p.text())
        self.assertEqual(bytes(p.out), b"one\ntwo\n")
        self.assertExit(p.stop(), 0, p)

    def test_without_a_path_its_name_is_said_and_input_reaches_it(self):
        p = self.start("--quiet", "pty:")
        self.assertTrue(p.wait_status(r"the pseudo-terminal is (/dev/pts/\d+)"), p.text())
        name = p.text().split("the pseudo-terminal is ")[1].split()[0]
        port = serial.Serial(name, 115200, timeout=0.5)
        self.ports.append(port)
        port.write(bytes(range(256)))
        self.assertTrue(p.wait_output(256), p.text())
        self.assertEqual(bytes(p.out), bytes(range(256)))
        p.send(b"typed\n")
        self.assertEqual(read_exactly(port, 6), b"typed\n")
        self.assertExit(p.stop(), 0, p)


class PtyServeTest(PtyCase):
    """--serve --conversation through pty:: a recorded device any program can open."""

    def test_a_conversation_answers_pyserial(self):
        data, timing = conversation_files([("I", 0.0, b"R\r"), ("O", 0.1, b"42\r"),
                                           ("I", 0.0, b"Q\r"), ("O", 0.0, b"BYE\r")])
        self.put("talk.log", data)
        self.put("talk.t", timing)
        p = self.start("--serve", "--conversation", "talk.log", "--timing", "talk.t",
                       "pty:" + self.link, stdin=subprocess.DEVNULL)
        self.assertTrue(p.wait_status(WAITING), p.text())
        # Each program that opens it is served from the start.
        port = self.open_port(p)
        port.write(b"R\r")
        self.assertEqual(read_exactly(port, 3), b"42\r")
        self.close_port(p, port)
        port = self.open_port(p)
        port.write(b"R\r")
        self.assertEqual(read_exactly(port, 3), b"42\r")
        port.write(b"Q\r")
        self.assertEqual(read_exactly(port, 4), b"BYE\r")
        self.assertExit(p.finish(), 0, p)  # the conversation is over
        self.assertFalse(os.path.lexists(self.link))


class PtyWindowsTest(OvcatCase):
    """ovcat.exe says that it has no pty: channel."""

    def test_windows_has_no_pty(self):
        if not base.WINE:
            self.skipTest("Windows only")
        code, _, err = self.run_ovcat("pty:ttyV")
        self.assertExit(code, 2, err)
        self.assertIn("pty: is for Linux", err)


if __name__ == "__main__":
    base.main(sys.modules[__name__])
