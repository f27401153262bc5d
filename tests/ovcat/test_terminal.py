#!/usr/bin/env python3
"""ovcat as a terminal: ovcat runs in a shell in a tmux pane of the test's own tmux server, tmux
types the keys and reads the screen, and a pseudo-terminal pair stands in for the device (its
master side is what the device reads and writes). The pane's terminal settings (stty -g) before
ovcat and after it must be the same, whichever way ovcat ended. The shell is dash: bash puts back
the terminal settings of a job that stopped or died of a signal itself, which would hide a raw
terminal ovcat left behind."""

import calendar
import math
import os
import re
import shutil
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
from test_ovcat import OvcatCase, read_pty  # noqa: E402

# Bounds only a hang reaches.
WAIT = 10.0


class TerminalCase(OvcatCase):
    """A tmux server of the test's own with one pane running a shell, and a pty as the device."""

    # Whether the class also runs ovcat.exe under Wine, in Wine's console on the pane's terminal.
    WINE_TOO = False

    def setUp(self):
        super().setUp()
        if base.WINE and not self.WINE_TOO:
            self.skipTest("a POSIX terminal's settings, a pty device, job control")
        if shutil.which("tmux") is None:
            self.skipTest("tmux is not installed")
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        tty.setraw(self.master)
        self.device = os.ttyname(self.slave)
        self.server = "ovcat-test-%d-%d" % (os.getpid(), id(self))
        env = dict(os.environ, PS1="$ ", TERM="xterm")
        env.pop("NO_COLOR", None)
        env.pop("TMUX", None)  # a tmux server of its own, also when the tests run inside one
        subprocess.run(["tmux", "-L", self.server, "-f", "/dev/null", "new-session", "-d",
                        "-x", "120", "-y", "30", "-s", "t",
                        "env PS1='$ ' TERM=xterm ENV= dash -i"], check=True,
                       env=env)
        self.addCleanup(self.kill_server)
        self.wait_screen(r"\$ $")

    def kill_server(self):
        subprocess.run(["tmux", "-L", self.server, "kill-server"], stderr=subprocess.DEVNULL)

    def tearDown(self):
        super().tearDown()
        os.close(self.master)
        os.close(self.slave)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.server] + list(args), check=True,
                              stdout=subprocess.PIPE).stdout.decode("utf-8", "replace")

    def keys(self, *keys):
        """Keys as tmux names them: C-t, Enter, ..."""
        self.tmux("send-keys", "-t", "t", *keys)

    def type(self, text):
        self.tmux("send-keys", "-t", "t", "-l", text)

    def screen(self):
        return self.tmux("capture-pane", "-p", "-J", "-t", "t", "-S", "-100")

    def wait_screen(self, pattern, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = self.screen()
            if re.search(pattern, text, re.M):
                return text
            time.sleep(0.05)
        self.fail("not on the screen: %r\n%s" % (pattern, self.screen()))

    def run_in_pane(self, *args, ready=r"\[ovcat\] com:\S+: open at ", greeting=True):
        """Starts ovcat in the pane's shell after an stty -g; waits for its greeting."""
        self.before = os.path.join(self.dir, "before")
        self.after = os.path.join(self.dir, "after")
        for name in (self.before, self.after):
            if os.path.exists(name):
                os.remove(name)
        # A fresh screen: what an earlier run in the pane said is not taken for this one's.
        self.shell("clear")
        self.tmux("clear-history", "-t", "t")
        self.shell("stty -g > %s" % self.before)
        self.type("%s; echo ended-$?" % " ".join(base.command(args)))
        self.keys("Enter")
        if greeting:
            # A bound for a hang: Wine may first make its prefix.
            self.wait_screen(r"\[ovcat\] .*a terminal; Ctrl-. \? lists the commands",
                             base.STEP)
        if ready:
            self.wait_screen(ready)

    def shell(self, line):
        """A command line for the pane's shell, run to its end."""
        done = os.path.join(self.dir, "done")
        if os.path.exists(done):
            os.remove(done)
        self.type("%s; : > %s" % (line, done))
        self.keys("Enter")
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and not os.path.exists(done):
            time.sleep(0.05)
        self.assertTrue(os.path.exists(done), self.screen())

    def ovcat_pid(self):
        shell = int(self.tmux("display-message", "-p", "-t", "t", "#{pane_pid}").strip())
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            out = subprocess.run(["ps", "-o", "pid=,comm=", "--ppid", str(shell)],
                                 stdout=subprocess.PIPE).stdout.decode()
            for line in out.splitlines():
                pid, name = line.split(None, 1)
                if name.strip() == "ovcat":
                    return int(pid)
            time.sleep(0.05)
        self.fail("ovcat is not running in the pane")

    def assertEnded(self, code):
        self.wait_screen(r"^(\^C)?ended-%d$" % code)  # ^C: a cooked terminal's echo
        self.assertSettingsKept()

    def assertSettingsKept(self):
        self.shell("stty -g > %s" % self.after)
        with open(self.before) as f, open(self.after) as g:
            self.assertEqual(f.read(), g.read(), "the terminal's settings changed")

    def device_reads(self, data):
        self.assertEqual(read_pty(self.master, len(data), WAIT), data)

    def quit(self):
        self.keys("C-t", "q")


class TerminalKeysTest(TerminalCase):
    def test_each_key_goes_at_once_and_the_escape_key_twice_sends_itself(self):
        self.run_in_pane("com:%s:115200" % self.device)
        self.type("AB")
        self.device_reads(b"AB")
        # Ctrl-C, Ctrl-D and Ctrl-\ are bytes for the device, and Enter is a CR.
        self.keys("C-c", "C-d", "C-\\", "Enter")
        self.device_reads(b"\x03\x04\x1c\r")
        self.keys("C-t", "C-t")
        self.device_reads(b"\x14")
        os.write(self.master, b"from the device\r\n")
        self.wait_screen(r"^from the device$")
        self.quit()
        self.assertEnded(0)

    def test_hex_input_sends_each_pair_once_it_is_whole(self):
        self.run_in_pane("com:%s:115200" % self.device)
        self.keys("C-t", "h")
        self.wait_screen(r"hex input on")
        self.type("41 4")
        self.device_reads(b"A")
        self.assertEqual(read_pty(self.master, 1, 0.3), b"", "half a pair was sent")
        self.type("2ff00")
        self.device_reads(b"B\xff\x00")
        self.keys("C-t", "h")
        self.wait_screen(r"hex input off")
        self.type("41")
        self.device_reads(b"41")
        self.quit()
        self.assertEnded(0)

    def test_another_escape_key_and_an_unknown_command(self):
        self.run_in_pane("--escape", "ctrl-a", "com:%s:115200" % self.device)
        self.keys("C-t")
        self.device_reads(b"\x14")
        self.keys("C-a", "z")
        self.wait_screen(r"no command Ctrl-A z; Ctrl-A \? lists them")
        self.keys("C-a", "?")
        self.wait_screen(r"Ctrl-A then: q quit, b break")
        self.keys("C-a", "q")
        self.assertEnded(0)


class TerminalLinesTest(TerminalCase):
    CASES = [
        (["--lines", "crlf"], b"ab\r\n"),
        (["--lines", "lf"], b"ab\n"),
        (["--map", "send:cr-to-lf"], b"ab\n"),
        (["--map", "send:cr-to-crlf"], b"ab\r\n"),
        ([], b"ab\r"),
    ]

    def test_enter_sends_the_line_end_asked_for(self):
        for args, sent in self.CASES:
            with self.subTest(args=args):
                self.run_in_pane(*(args + ["com:%s:115200" % self.device]))
                self.type("ab")
                self.keys("Enter")
                self.device_reads(sent)
                self.quit()
                self.assertEnded(0)

    def test_received_lines_are_shown_whole_and_line_ends_mapped(self):
        self.run_in_pane("--lines", "lf", "--local-echo", "com:%s:115200" % self.device)
        os.write(self.master, b"first ")
        time.sleep(0.3)
        self.assertNotIn("first", self.screen())
        os.write(self.master, b"line\n")
        self.wait_screen(r"^first line$")
        self.quit()
        self.assertEnded(0)
        # A bare LF shown as a new line from its start, and a local echo.
        self.run_in_pane("--map", "show:lf-to-crlf", "--local-echo", "com:%s:115200" % self.device)
        os.write(self.master, b"one\ntwo\n")
        self.wait_screen(r"^one\ntwo$")
        self.type("typed")
        self.device_reads(b"typed")
        self.wait_screen(r"^typed")
        self.keys("C-t", "m")
        self.wait_screen(r"shown line ends: cr-to-crlf")
        os.write(self.master, b"three\rfour\r")
        self.wait_screen(r"^three\nfour$")
        self.keys("C-t", "m")
        self.wait_screen(r"shown line ends: none")
        self.quit()
        self.assertEnded(0)
        # As the bytes came: a bare LF goes down without going back. Without --map a received
        # LF is a new line, as in a cooked terminal.
        for args, shown in ((["--map", "show:none"], r"^one\n   two$"), ([], r"^one\ntwo$")):
            self.run_in_pane(*(args + ["com:%s:115200" % self.device]))
            os.write(self.master, b"one\ntwo\n")
            self.wait_screen(shown)
            self.quit()
            self.assertEnded(0)


class TerminalLineControlTest(TerminalCase):
    def test_the_rate_changes_on_the_device(self):
        self.run_in_pane("com:%s:115200" % self.device)
        self.keys("C-t", "B")
        self.wait_screen(r"new rate, Enter to set it, Esc to keep 115200")
        self.type("9600")
        self.keys("Enter")
        self.wait_screen(r"\[ovcat\] rate 9600$")
        attributes = termios.tcgetattr(self.slave)
        self.assertEqual((attributes[4], attributes[5]), (termios.B9600, termios.B9600))
        self.keys("C-t", "B", "Escape")
        self.wait_screen(r"rate kept")
        self.quit()
        self.assertEnded(0)

    def test_what_a_pty_has_no_lines_for_is_said_refused(self):
        # A pseudo-terminal has no modem lines: the library refuses DTR, RTS and a break (50).
        self.run_in_pane("com:%s:115200" % self.device)
        for key, said in (("d", r"DTR off: the channel refused it"),
                          ("r", r"RTS off: the channel refused it"),
                          # A pty takes a break (TIOCSBRK) and shows nothing of it.
                          ("b", r"\[ovcat\] break for 250 ms"),
                          ("l", r"modem lines: the channel cannot read them")):
            self.keys("C-t", key)
            self.wait_screen(said)
        self.wait_screen(r"115200 8N1, flow none")
        self.quit()
        self.assertEnded(0)

    def test_a_socket_has_no_line(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        self.addCleanup(listener.close)
        self.run_in_pane("tcp:127.0.0.1:%d" % listener.getsockname()[1], ready=None)
        conn, _ = listener.accept()
        self.addCleanup(conn.close)
        self.keys("C-t", "b")
        self.wait_screen(r"break: tcp:127\.0\.0\.1:\d+ has no serial line to do it on")
        self.type("hi")
        conn.settimeout(WAIT)
        self.assertEqual(conn.recv(10), b"hi")
        conn.sendall(b"there\r\n")
        self.wait_screen(r"^there$")
        # The device hangs up: said, and the run ends.
        conn.close()
        self.assertEnded(0)


class TerminalRestoredTest(TerminalCase):
    def test_stopped_with_ctrl_z_and_going_on_with_fg(self):
        self.run_in_pane("com:%s:115200" % self.device)
        self.keys("C-z")
        self.wait_screen(r"Stopped")
        self.wait_screen(r"^ended-147$")  # 128 + SIGSTOP: ovcat stops itself once it restored the terminal
        # While it is stopped, the shell has the terminal as it was.
        self.assertSettingsKept()
        self.type("fg; echo fg-ended-$?")
        self.keys("Enter")
        self.wait_screen(r"^\$ fg; echo")
        # Raw again: the key goes at once.
        self.type("X")
        got = read_pty(self.master, 1, WAIT)
        self.assertEqual(got, b"X", self.screen())
        self.quit()
        self.wait_screen(r"^fg-ended-0$")
        self.assertSettingsKept()

    def test_sigterm(self):
        self.run_in_pane("com:%s:115200" % self.device)
        os.kill(self.ovcat_pid(), signal.SIGTERM)
        self.assertEnded(0)

    def test_the_device_hangs_up(self):
        self.run_in_pane("com:%s:115200" % self.device)
        os.close(self.master)
        self.master = os.open(os.devnull, os.O_RDONLY)  # closed again in tearDown
        self.assertEnded(1)


class TerminalFaultsTest(TerminalCase):
    def test_a_crash_ovcat_can_catch_gives_the_terminal_back(self):
        for sig, code in ((signal.SIGSEGV, 139), (signal.SIGABRT, 134)):
            with self.subTest(signal=sig):
                self.run_in_pane("com:%s:115200" % self.device)
                os.kill(self.ovcat_pid(), sig)
                self.assertEnded(code)

    def test_the_peer_goes_and_comes_back_with_reconnect(self):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        self.addCleanup(listener.close)
        self.run_in_pane("--reconnect", "1", "tcp:127.0.0.1:%d" % listener.getsockname()[1],
                         ready=r"\[ovcat\] tcp:\S+: connected$")
        conn, _ = listener.accept()
        conn.close()
        self.wait_screen(r"\[ovcat\] tcp:\S+: .*; reconnecting")
        conn, _ = listener.accept()
        self.addCleanup(conn.close)
        self.wait_screen(r"\[ovcat\] tcp:\S+: connected again")
        self.type("after")
        conn.settimeout(WAIT)
        self.assertEqual(conn.recv(10), b"after")
        self.quit()
        self.assertEnded(0)

    def test_no_interactive_sends_what_the_terminal_gives_a_line_at_a_time(self):
        self.run_in_pane("--no-interactive", "com:%s:115200" % self.device,
                         ready=r"^com:\S+: open at ", greeting=False)
        self.type("ab")
        self.assertEqual(read_pty(self.master, 1, 0.5), b"", "sent before Enter")
        self.keys("Enter")
        self.device_reads(b"ab\n")
        self.keys("C-c")
        self.assertEnded(0)


class TerminalConsoleTest(TerminalCase):
    """Natively and under Wine, whose console on a POSIX terminal takes the console's raw mode as
    far as keys and escape commands go (Ctrl-C there stays an interrupt)."""

    WINE_TOO = True

    def test_keys_at_once_hex_input_and_quit(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        self.addCleanup(listener.close)
        self.run_in_pane("-i", "tcp:127.0.0.1:%d" % listener.getsockname()[1],
                         ready=r"\[ovcat\] tcp:\S+: connected$")
        conn, _ = listener.accept()
        self.addCleanup(conn.close)
        conn.settimeout(WAIT)
        self.type("ab")
        self.assertEqual(conn.recv(10), b"ab")
        self.keys("C-d", "Enter")
        self.assertEqual(conn.recv(10), b"\x04\r")
        self.keys("C-t", "h")
        self.wait_screen(r"hex input on")
        self.type("4142")
        self.assertEqual(conn.recv(10), b"AB")
        conn.sendall(b"shown\r\n")
        self.wait_screen(r"^shown$")
        self.quit()
        self.assertEnded(0)


class TerminalRecordTest(TerminalCase):
    def test_what_comes_while_recording_is_in_the_file_exactly(self):
        path = os.path.join(self.dir, "part.rec")
        self.run_in_pane("com:%s:115200" % self.device)
        os.write(self.master, b"before\r\n")
        self.wait_screen(r"^before$")
        self.keys("C-t", "R")
        self.wait_screen(r"record what is received to the file")
        self.type(path)
        self.keys("Enter")
        self.wait_screen(r"recording what is received to \S+part\.rec, its timing to "
                         r"\S+part\.timing; Ctrl-T R stops")
        data = b"during\r\n\x00\xff\n"
        os.write(self.master, data)
        self.wait_screen(r"^during")
        self.keys("C-t", "R")
        self.wait_screen(r"recorded %d bytes to \S+part\.rec" % len(data))
        os.write(self.master, b"after\r\n")
        self.wait_screen(r"^after$")
        self.quit()
        self.assertEnded(0)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), data)

    """Without a terminal (pipes, as every other test runs ovcat), a terminal's options are
    refused and the run is today's."""

    def test_a_terminals_options_need_one(self):
        self.assertUsageErrors([
            (["-i", "tcp:127.0.0.1:1"], "--interactive needs a terminal on standard input"),
            (["--escape", "^A", "tcp:127.0.0.1:1"], "--escape goes with a terminal"),
            (["--map", "send:cr-to-lf", "tcp:127.0.0.1:1"], "--map goes with a terminal"),
            (["--local-echo", "tcp:127.0.0.1:1"], "--local-echo goes with a terminal"),
            (["-i", "--serve", "x.rec", "tcp-listen:1"],
             "--interactive goes with one channel, without --serve"),
        ], "ovcat: ")



# A local zone of 5 h 30 min east of UTC as a POSIX rule (no zone files needed), so that a local
# time differs from UTC; Wine takes TZ too.
ZONE, ZONE_OFFSET = "<+0530>-5:30", 19800
# The stamps of each style: the seconds of a delta, the local time of day, the local date and
# time with the offset.
STAMP_FORMS = {
    "delta": rb"\[ *\+(\d+\.\d{6})\] ",
    "wall": rb"\[(\d\d):(\d\d):(\d\d)\.(\d{3})\] ",
    "iso": rb"\[(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})([+-])(\d\d):(\d\d)\] ",
}


class StampsTest(base.OvcatCase):
    """--timestamps=STYLE on real runs: one channel, a served run and a bridge. The peers send in
    lock step with what ovcat prints: a unit goes out only once the one before was seen stamped
    on standard output, GAP later, so that each stamp lies between the test's clock readings
    around it (the wall styles) and each delta spans at least the time between them."""

    GAP = 0.15
    UNITS = 4

    def setUp(self):
        super().setUp()
        old = os.environ.get("TZ")
        os.environ["TZ"] = ZONE  # for ovcat only: this script reads clocks in UTC
        self.addCleanup(lambda: os.environ.__setitem__("TZ", old) if old is not None
                        else os.environ.pop("TZ"))

    def lock_step(self, p, senders, style):
        """Sends unit i with senders[i % len(senders)], waits for it stamped on p's standard
        output; returns [(stamp groups, monotonic and wall time before the send, after it was
        seen)]."""
        units = []
        for i in range(self.UNITS):
            if i > 0:
                time.sleep(self.GAP)
            pattern = re.compile(rb"^" + STAMP_FORMS[style] + rb".*\bunit %d$" % i, re.M)
            before = (time.monotonic(), time.time())
            senders[i % len(senders)](b"unit %d\n" % i)
            self.assertTrue(p._wait(lambda: pattern.search(bytes(p.out)) is not None, WAIT),
                            bytes(p.out))
            after = (time.monotonic(), time.time())
            units.append((pattern.search(bytes(p.out)).groups(), before, after))
        return units

    def assertWallBetween(self, units, iso):
        for groups, before, after in units:
            if iso:
                numbers = [int(g) for g in groups[:7]]
                offset = (int(groups[8]) * 3600 + int(groups[9]) * 60) * (
                    -1 if groups[7] == b"-" else 1)
                self.assertEqual(offset, ZONE_OFFSET, groups)
                local = calendar.timegm(tuple(numbers[:6]) + (0, 0, 0)) + numbers[6] / 1000.0
                stamp = local - offset
            else:
                # The time of day put on the local day of the reading before it.
                h, m, sec, ms = (int(g) for g in groups)
                day = (before[1] + ZONE_OFFSET) // 86400 * 86400
                stamp = day + h * 3600 + m * 60 + sec + ms / 1000.0 - ZONE_OFFSET
                if stamp < before[1] - 43200:
                    stamp += 86400  # past midnight
            # Milliseconds are cut, not rounded.
            self.assertGreaterEqual(stamp, math.floor(before[1] * 1000) / 1000.0 - 1e-6, groups)
            self.assertLessEqual(stamp, after[1] + 1e-6, groups)

    def test_delta_on_one_channel(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        self.addCleanup(listener.close)
        spawned = time.monotonic()
        p = self.start("--timestamps=delta", "--lines", "lf",
                       "tcp:127.0.0.1:%d" % listener.getsockname()[1], stdin=subprocess.DEVNULL)
        listener.settimeout(base.STEP)
        conn, _ = listener.accept()
        accepted = time.monotonic()
        with conn:
            units = self.lock_step(p, [conn.sendall], "delta")
        self.assertExit(p.finish(), 0, p)
        total = 0.0
        for i, (groups, before, after) in enumerate(units):
            delta = float(groups[0])
            total += delta
            # The stamps began before the connection; each delta counts from the unit before.
            self.assertGreaterEqual(total, before[0] - accepted - 1e-6 * (i + 1), units)
            self.assertLessEqual(total, after[0] - spawned + 1e-6 * (i + 1), units)
            if i > 0:
                self.assertGreaterEqual(delta, before[0] - units[i - 1][2][0] - 1e-6, units)
                self.assertGreaterEqual(delta, self.GAP - 1e-6, units)

    def test_wall_in_a_served_run(self):
        # Played long after the test: the client's connection stays while it sends.
        self.put("hello.rec", b"hello\n")
        self.put("hello.timing", b"%d 6\n" % base.RUN)
        p, port = self.listening("--timestamps=wall", "--lines", "lf", "--serve", "hello.rec",
                                 "--timing", "hello.timing", "tcp-listen")
        client = base.connect_with_retry(port)
        with client:
            units = self.lock_step(p, [client.sendall], "wall")
        self.assertExit(p.stop(), 0, p)
        self.assertWallBetween(units, False)
        # Each names its sender after the stamp.
        self.assertRegex(bytes(p.out), rb"\] 127\.0\.0\.1:\d+ unit 0\n")

    def test_iso_in_a_bridge_both_ways(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        self.addCleanup(listener.close)
        p, port = self.listening("--timestamps=iso",
                                 "tcp:127.0.0.1:%d" % listener.getsockname()[1], "tcp-listen")
        listener.settimeout(base.STEP)
        device, _ = listener.accept()
        client = base.connect_with_retry(port)
        with device, client:
            self.assertTrue(p.wait_status(r"connection 1 \(127\.0\.0\.1:\d+\) accepted"),
                            p.text())
            units = self.lock_step(p, [device.sendall, client.sendall], "iso")
            # Ended while both peers are there: a device that goes with what the bridge sent it
            # unread resets the connection, and that is a failure of the run.
            self.assertExit(p.stop(), 0, p)
        self.assertWallBetween(units, True)
        out = bytes(p.out)
        self.assertRegex(out, rb"\] A>B unit 0\n")
        self.assertRegex(out, rb"\] B connection 1 \(127\.0\.0\.1:\d+\)>A unit 1\n")


class TerminalStampsTest(TerminalCase):
    # (the option, the stamp's form on the screen, what t says when it turns them on)
    CASES = [
        ([], rb"\[ *\d+\.\d{6}\] ", "seconds since the start"),
        (["--timestamps=delta"], STAMP_FORMS["delta"], "seconds since the one before"),
        (["--timestamps=wall"], STAMP_FORMS["wall"], "the local time of day"),
        (["--timestamps=iso"], STAMP_FORMS["iso"], "the local date and time"),
    ]

    def test_t_turns_the_stamps_of_the_style_asked_for_on_and_off(self):
        for args, form, said in self.CASES:
            with self.subTest(args=args):
                stamp = form.decode()
                self.run_in_pane(*(args + ["com:%s:115200" % self.device]))
                if args:  # given, they are on from the start
                    os.write(self.master, b"one\r\n")
                    self.wait_screen("^" + stamp + "one$")
                    self.keys("C-t", "t")
                    self.wait_screen(r"\[ovcat\] timestamps off$")
                os.write(self.master, b"two\r\n")
                self.wait_screen(r"^two$")
                self.keys("C-t", "t")
                self.wait_screen(r"\[ovcat\] timestamps on: %s$" % said)
                os.write(self.master, b"three\r\n")
                self.wait_screen("^" + stamp + "three$")
                self.quit()
                self.assertEnded(0)


def timing_entries(text):
    """(delay, length) of each line of a two-column timing file."""
    return [(float(d), int(n)) for d, n in (line.split() for line in text.splitlines())]


class TerminalRecordTimingTest(TerminalCase):
    """With --timing, R writes when each chunk came beside what it records; the device answers
    each key in lock step with the screen, GAP after the answer before was shown, so that each
    recorded delay between answers spans at least GAP."""

    GAP = 0.3

    def record(self, name, said):
        self.keys("C-t", "R")
        self.wait_screen(r"record what is received to the file \(its timing to its name with "
                         r"\.timing for its extension\), Enter to start")
        self.type(os.path.join(self.dir, name))
        self.keys("Enter")
        self.wait_screen(said)

    def test_r_records_the_timing_beside_and_the_replay_keeps_its_delays(self):
        path, timing = (os.path.join(self.dir, n) for n in ("part.rec", "part.timing"))
        run_record = os.path.join(self.dir, "all.rec")
        self.run_in_pane("--record", run_record, "--timing", os.path.join(self.dir, "all.timing"),
                         "com:%s:115200" % self.device)
        os.write(self.master, b"before\r\n")
        self.wait_screen(r"^before$")
        # Files the run itself writes are not R's to start again.
        for name, refusal in (("all.rec", r"all\.rec is --record's file"),
                              # The same file named otherwise.
                              ("./all.rec", r"all\.rec is --record's file"),
                              ("all.timing", r"all\.timing is --timing's file"),
                              ("x.timing", r"its timing would go to \S+x\.timing, the recording "
                                           r"itself")):
            self.record(name, r"not recording: \S*%s; name the file otherwise" % refusal)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "x.timing")))
        self.record("part.rec", r"recording what is received to \S+part\.rec, its timing to "
                                r"\S+part\.timing; Ctrl-T R stops")
        answers = []
        for i, key in enumerate("abc"):
            if i > 0:
                time.sleep(self.GAP)
            self.type(key)
            self.device_reads(key.encode())
            answers.append(b"got %s %d\r\n" % (key.encode(), i))
            os.write(self.master, answers[-1])
            self.wait_screen(r"^got %s %d$" % (key, i))
        data = b"".join(answers)
        self.keys("C-t", "R")
        self.wait_screen(r"recorded %d bytes to \S+part\.rec, their timing to \S+part\.timing"
                         % len(data))
        # Another recording would write over that timing.
        self.record("part.log", r"not recording: its timing would go to \S+part\.timing, the "
                                r"timing of \S+part\.rec; name the file otherwise")
        self.quit()
        self.assertEnded(0)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), data)
        with open(run_record, "rb") as f:
            self.assertEqual(f.read(), b"before\r\n" + data)
        with open(timing) as f:
            entries = timing_entries(f.read())
        self.assertEqual(sum(n for _, n in entries), len(data), entries)
        # Each answer after the first begins a chunk of its own, GAP or more after the one before.
        starts = {}
        offset = 0
        for delay, n in entries:
            starts[offset] = delay
            offset += n
        offset = 0
        for i, answer in enumerate(answers):
            self.assertIn(offset, starts, entries)
            if i > 0:
                self.assertGreaterEqual(starts[offset], self.GAP - 1e-6, entries)
            offset += len(answer)
        # ovcat's replay plays the bytes and never shortens a recorded delay.
        spawned = time.monotonic()
        p = self.start("-n", "--timing", timing, "file:" + path)
        self.assertExit(p.finish(), 0, p)
        self.assertGreaterEqual(time.monotonic() - spawned, sum(d for d, _ in entries))
        self.assertEqual(bytes(p.out), data)
        # scriptreplay takes the timing file; it skips the first line of a recording (where
        # script writes its header) and ends with a line end of its own.
        if shutil.which("scriptreplay"):
            played = subprocess.run(["scriptreplay", "--timing", timing, "--divisor", "100", path],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=WAIT)
            self.assertEqual(played.returncode, 0, played.stderr)
            self.assertEqual(played.stdout, data[len(answers[0]):] + b"\n")

    def test_a_recording_beside_a_conversation_has_a_timing_of_its_own(self):
        log, t, rec = (os.path.join(self.dir, n) for n in ("c.log", "c.t", "dev.rec"))
        self.run_in_pane("--conversation", log, "--timing", t, "--record", rec,
                         "com:%s:115200" % self.device)
        self.type("hi")
        self.device_reads(b"hi")
        os.write(self.master, b"there\r\n")
        self.wait_screen(r"^there$")
        self.quit()
        self.assertEnded(0)
        with open(os.path.join(self.dir, "dev.timing")) as f:
            self.assertEqual(sum(n for _, n in timing_entries(f.read())), 7)
        code, out, err = self.run_ovcat("--show", log, "--timing", t)
        self.assertExit(code, 0, err)
        self.assertRegex(out.decode(), r"(?m) in +2  hi$")
        self.assertRegex(out.decode(), r"(?m) out +7  there\\r\\n$")


class TerminalStampedScreenTest(TerminalCase):
    def test_a_stamp_starts_its_line_and_only_what_was_shown_has_one(self):
        stamp = r"\[ *\d+\.\d{6}\] "
        self.run_in_pane("-t", "--local-echo", "com:%s:115200" % self.device)
        os.write(self.master, b"abc")
        self.wait_screen("^" + stamp + "abc$")
        # A status line ends the line: the next stamp follows it without an empty line.
        self.keys("C-t", "z")
        self.wait_screen(r"no command Ctrl-T z; Ctrl-T \? lists them$")
        os.write(self.master, b"def\r\n")
        self.wait_screen(r"no command Ctrl-T z; Ctrl-T \? lists them\n" + stamp + "def$")
        self.type("k")
        self.device_reads(b"k")
        self.wait_screen("^" + stamp + "k$")
        # The keys of a command are no unit: no stamp for them, before or after.
        self.keys("C-t", "e")
        self.wait_screen(r"\[ovcat\] local echo off$")
        self.keys("C-t", "e")
        self.wait_screen(r"\[ovcat\] local echo on$")
        self.assertNotRegex(self.screen(), "(?m)^" + stamp + "$")
        self.quit()
        self.assertEnded(0)


class TerminalCommandsTest(TerminalCase):
    def test_hex_display_local_echo_and_clear(self):
        self.run_in_pane("com:%s:115200" % self.device)
        # Shown with its LF as CR LF: the dump still counts the 4 bytes received.
        os.write(self.master, b"old\n")
        self.wait_screen(r"^old$")
        self.keys("C-t", "x")
        self.wait_screen(r"\[ovcat\] hex display on$")
        os.write(self.master, b"AB")
        self.wait_screen(r"^00000004  41 42 +\|AB\|$")
        self.keys("C-t", "x")
        self.wait_screen(r"\[ovcat\] hex display off$")
        os.write(self.master, b"CD\r\n")
        self.wait_screen(r"^CD$")
        self.keys("C-t", "e")
        self.wait_screen(r"\[ovcat\] local echo on$")
        self.type("k")
        self.device_reads(b"k")
        self.keys("C-t", "e")
        # Shown where it was typed, before the status line; j is not.
        self.wait_screen(r"^k\n\[ovcat\] local echo off$")
        self.type("j")
        self.device_reads(b"j")
        os.write(self.master, b"Z\r\n")
        self.wait_screen(r"^\[ovcat\] local echo off\nZ$")
        self.keys("C-t", "c")
        self.wait_screen(r"\[ovcat\] cleared$")
        shown = self.tmux("capture-pane", "-p", "-t", "t")  # the screen, not its history
        self.assertTrue(shown.startswith("[ovcat] cleared\n"), shown)
        self.assertNotIn("old", shown)
        self.quit()
        self.assertEnded(0)

    def test_status_lines_in_colour_unless_no_color(self):
        for no_color in (False, True):
            with self.subTest(no_color=no_color):
                if no_color:
                    self.shell("export NO_COLOR=1")
                self.run_in_pane("com:%s:115200" % self.device)
                self.keys("C-t", "z")
                self.wait_screen(r"no command Ctrl-T z")
                shown = self.tmux("capture-pane", "-p", "-e", "-t", "t")
                if no_color:
                    self.assertNotIn("\x1b[", shown)
                else:
                    # Information in cyan, an error or a refusal in red.
                    info = re.search(r"\x1b\[[\d;]*36m(?:\x1b\[[\d;]*m)*\[ovcat\] \S+: a terminal",
                                     shown)
                    error = re.search(r"\x1b\[[\d;]*31m(?:\x1b\[[\d;]*m)*\[ovcat\] no command",
                                      shown)
                    self.assertTrue(info and error, repr(shown))
                self.quit()
                self.assertEnded(0)


class TerminalReplayTest(TerminalCase):
    def test_a_file_plays_at_its_pace_and_what_is_typed_is_said_to_go_nowhere(self):
        path = os.path.join(self.dir, "r.rec")
        with open(path, "wb") as f:
            f.write(b"line one\r\nline two\r\n")
        with open(path + ".t", "wb") as f:
            f.write(b"0 10\n%d 10\n" % WAIT)  # the second line after the test
        self.run_in_pane("--timing", path + ".t", "file:" + path, ready=r"^line one$")
        self.type("ab")
        self.wait_screen(r"\[ovcat\] what is typed goes nowhere: file:\S+ plays a recording$")
        self.type("c")
        self.keys("C-t", "b")
        self.wait_screen(r"break: file:\S+ has no serial line to do it on$")
        self.assertEqual(self.screen().count("goes nowhere"), 1, self.screen())
        self.assertNotIn("line two", self.screen())
        self.quit()
        self.assertEnded(0)


class TerminalRecordAlwaysTimedTest(TerminalCase):
    """R writes when each chunk came beside its recording also in a run without --timing, so that
    a recording made from the terminal replays with its delays."""

    GAP = 0.3

    def test_r_without_timing_writes_the_timing_beside(self):
        path, timing = (os.path.join(self.dir, n) for n in ("dev.rec", "dev.timing"))
        self.run_in_pane("com:%s:115200" % self.device)
        # A .timing name would be its own timing, with --timing or without.
        for name, said in (("x.timing", r"not recording: its timing would go to \S+x\.timing, "
                                        r"the recording itself; name the file otherwise"),
                           ("dev.rec", r"recording what is received to \S+dev\.rec, its timing "
                                       r"to \S+dev\.timing; Ctrl-T R stops")):
            self.keys("C-t", "R")
            self.wait_screen(r"record what is received to the file \(its timing to its name "
                             r"with \.timing for its extension\), Enter to start")
            self.type(os.path.join(self.dir, name))
            self.keys("Enter")
            self.wait_screen(said)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "x.timing")))
        answers = [b"first\r\n", b"second\r\n"]
        os.write(self.master, answers[0])
        self.wait_screen(r"^first$")
        time.sleep(self.GAP)
        os.write(self.master, answers[1])
        self.wait_screen(r"^second$")
        self.keys("C-t", "R")
        self.wait_screen(r"recorded 15 bytes to \S+dev\.rec, their timing to \S+dev\.timing")
        self.quit()
        self.assertEnded(0)
        with open(timing) as f:
            entries = timing_entries(f.read())
        self.assertEqual(sum(n for _, n in entries), 15, entries)
        # The second answer begins a chunk of its own, GAP or more after the first.
        starts, offset = {}, 0
        for delay, n in entries:
            starts[offset] = delay
            offset += n
        self.assertIn(len(answers[0]), starts, entries)
        self.assertGreaterEqual(starts[len(answers[0])], self.GAP - 1e-6, entries)
        spawned = time.monotonic()
        p = self.start("-n", "--timing", timing, "file:" + path)
        self.assertExit(p.finish(), 0, p)
        self.assertGreaterEqual(time.monotonic() - spawned, sum(d for d, _ in entries))
        self.assertEqual(bytes(p.out), b"".join(answers))


class TerminalCrLfToLfTest(TerminalCase):
    """--map's crlf-to-lf: a CR LF pair as a LF, also when the CR came alone first (held until
    what comes after it says); a lone CR or LF as it is."""

    # Hex pairs typed, each group a send-keys of its own, and what the device reads after it
    # (b"": nothing yet, the CR waits for the pair after it).
    TYPED = [
        (["0d0a"], b"\n"),
        (["0d", "0a"], b"\n"),
        (["0d", "41"], b"\rA"),
        (["0a"], b"\n"),
        (["0d", "0d0a"], b"\r\n"),
    ]

    def test_sent(self):
        self.run_in_pane("--map", "send:crlf-to-lf", "com:%s:115200" % self.device)
        self.keys("C-t", "h")
        self.wait_screen(r"hex input on")
        for groups, sent in self.TYPED:
            with self.subTest(typed=groups):
                for group in groups[:-1]:
                    self.type(group)
                    # In hex input the pair after a CR decides, however long it takes.
                    self.assertEqual(read_pty(self.master, 1, 0.5), b"", "a CR went alone")
                self.type(groups[-1])
                self.device_reads(sent)
        self.keys("C-t", "h")
        self.wait_screen(r"hex input off")
        # Enter alone is a CR once no LF follows it; Ctrl-J alone a LF.
        self.keys("Enter")
        self.device_reads(b"\r")
        self.keys("C-j")
        self.device_reads(b"\n")
        # A --map the m command does not go through: its first step.
        self.keys("C-t", "m")
        self.wait_screen(r"shown line ends: lf-to-crlf, sent line ends: none$")
        self.keys("Enter")
        self.device_reads(b"\r")
        self.quit()
        self.assertEnded(0)

    def test_shown(self):
        self.run_in_pane("--map", "show:crlf-to-lf", "com:%s:115200" % self.device)
        # The CR ends the first write: the LF that starts the second makes the pair a LF, which
        # goes down a line without going back.
        os.write(self.master, b"a\r")
        self.wait_screen(r"^a$")
        os.write(self.master, b"\nb\r\r\ncd\rX\r\r\ne\nf")
        self.wait_screen(r"^a\n b\nXd\ne\n f$")
        self.quit()
        self.assertEnded(0)


class TerminalMapCycleTest(TerminalCase):
    # Each m in turn from the default: what it says, what Enter sends then, and how a received
    # "u\nv\rw" is shown (CR as a new line; the bytes as they are, w over the space before v; LF
    # as a new line, w over v).
    STEPS = [
        ("cr-to-crlf", "none", b"\r", r"^u\n v\nw$"),
        ("none", "none", b"\r", r"^u\nwv$"),
        ("none", "cr-to-crlf", b"\r\n", r"^u\nwv$"),
        ("lf-to-crlf", "cr-to-lf", b"\n", r"^u\nw$"),
        ("lf-to-crlf", "none", b"\r", r"^u\nw$"),
        ("cr-to-crlf", "none", b"\r", r"^u\n v\nw$"),
    ]

    def test_m_cycles_both_directions(self):
        self.run_in_pane("com:%s:115200" % self.device)
        for show, send, sent, shown in self.STEPS:
            with self.subTest(show=show, send=send):
                # Only this step's lines on the screen and in its history.
                self.keys("C-t", "c")
                self.wait_screen(r"\[ovcat\] cleared$")
                self.tmux("clear-history", "-t", "t")
                self.keys("C-t", "m")
                self.wait_screen(r"\[ovcat\] shown line ends: %s, sent line ends: %s$"
                                 % (show, send))
                self.keys("Enter")
                self.device_reads(sent)
                os.write(self.master, b"u\nv\rw")
                self.wait_screen(shown)
        self.quit()
        self.assertEnded(0)


if __name__ == "__main__":
    base.main(sys.modules[__name__])
