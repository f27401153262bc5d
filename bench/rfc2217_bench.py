#!/usr/bin/python3
"""rfc2217-listen: against plain tcp-listen: on the same pseudo-terminal, and its open time
against ser2net's, with pyserial's clients (Debian's python3-serial: run /usr/bin/python3).

  /usr/bin/python3 bench/rfc2217_bench.py --ovcat build/linux/bin/ovcat [--runs 7] [--mib 16]
      [--opens 10] [--ser2net /usr/sbin/ser2net]

Transfer: for each direction, SIZE bytes (every byte value, 0xFF included) through
  ovcat -q com:PTY:115200 tcp-listen:127.0.0.1:P      with serial_for_url("socket://...")
  ovcat -q com:PTY:115200 rfc2217-listen:127.0.0.1:P  with serial_for_url("rfc2217://...")
  the same rfc2217-listen: with a lean Telnet client (below)
a fresh ovcat and pty for each, the three in turn, their order rotated from run to run. "to
client": the bench writes the pty's master, the client reads; "to device": the client writes,
the bench reads the master. The device cannot be held back (a serial line is not), so the
writer of the device's side keeps at most WINDOW bytes ahead of what the client has read, in
every case alike, and nothing is dropped. Timed from the first write to the last byte read;
every byte is checked (CRC-32). CPU seconds: ovcat's (from /proc, over the transfer) and this
process's (the client and the pty's side; the pty's side is a few large writes or reads).

The lean client negotiates as pyserial does (WILL COM-PORT, BINARY and SGA both ways), then
reads with large recv calls and undoubles 0xFF with bytes.replace: what the server's path costs
without pyserial's reader, which takes each byte apart in Python.

Open time: the time serial_for_url("rfc2217://127.0.0.1:P") takes to return, against
  ovcat -q com:PTY1:9600 rfc2217-listen:127.0.0.1:P1
  ser2net -n -c CONFIG    (accepter telnet(rfc2217),tcp,127.0.0.1,P2; connector serialdev on
                           PTY2, 9600n81, local)
both started once, the opens alternating (ovcat, ser2net, ...), each closed before the next;
per run the median of OPENS opens of each, then min/median/max over the runs. ser2net on a pty
answers SET-CONTROL (DTR, RTS) with nothing, so pyserial's defaults wait for those answers
until their timeout; the same with ?ign_set_control=1 is shown too.

Prints medians, min and max over the runs and the ratios run by run (rfc2217 over tcp for the
transfer: 1.0 is as fast; ovcat over ser2net for the open time: below 1.0 is faster). Asserts
nothing about the times; exits 1 only when a transfer came back wrong.
"""
import argparse
import os
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import tty
import zlib

import serial  # Debian: python3-serial

IAC, SB, SE, WILL, DO = 255, 250, 240, 251, 253
BINARY, SGA, COM_PORT = 0, 3, 44
WINDOW = 256 << 10
CHUNK = 64 << 10  # what pyserial's clients are asked to read at once; the size divides it


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def ticks():
    return os.sysconf("SC_CLK_TCK")


def cpu_of(pid):
    """A process's user and system CPU seconds so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks()


def own_cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def wait_listening(p, port, deadline=5.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if p.poll() is not None:
            raise RuntimeError("the server ended: %s" % p.stderr.read().decode(errors="replace"))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("nothing listens on %d" % port)


class Pty:
    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        tty.setraw(self.slave)
        self.name = os.ttyname(self.slave)

    def close(self):
        os.close(self.master)
        os.close(self.slave)


class Ovcat:
    """ovcat com:PTY:BAUD KIND:127.0.0.1:PORT, its standard error kept in a file."""

    def __init__(self, binary, pty, kind, baud=115200):
        self.port = free_port()
        self.err = tempfile.TemporaryFile()
        self.p = subprocess.Popen(
            [binary, "-q", "-n", "com:%s:%d" % (pty.name, baud),
             "%s:127.0.0.1:%d" % (kind, self.port)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.err)
        # A connection made here is a client of its own: the listener is looked for by its
        # socket, not by connecting.
        end = time.monotonic() + 5
        while time.monotonic() < end and not self.listening():
            if self.p.poll() is not None:
                break
            time.sleep(0.02)
        if not self.listening():
            self.stop()
            self.err.seek(0)
            raise RuntimeError("ovcat did not listen: " + self.err.read().decode(errors="replace"))

    def listening(self):
        with open("/proc/net/tcp") as f:
            return (":%04X 00000000:0000 0A" % self.port) in f.read()

    def stop(self):
        self.p.terminate()
        try:
            self.p.wait(10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        self.err.close()


class Ser2net:
    """ser2net on the pty, its configuration in a temporary folder."""

    def __init__(self, binary, pty, baud):
        self.port = free_port()
        self.folder = tempfile.mkdtemp(prefix="rfc2217_bench")
        config = os.path.join(self.folder, "ser2net.yaml")
        with open(config, "w") as f:
            f.write(SER2NET_CONFIG % (self.port, pty.name, baud))
        self.p = subprocess.Popen([binary, "-n", "-u", "-c", config, "-P",
                                   os.path.join(self.folder, "pid")],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        wait_listening(self.p, self.port)
        time.sleep(0.2)  # the probe connection is gone

    def stop(self):
        self.p.terminate()
        try:
            self.p.wait(10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        for name in os.listdir(self.folder):
            os.remove(os.path.join(self.folder, name))
        os.rmdir(self.folder)


class Lean:
    """A Telnet com-port client that reads in large pieces."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.s.sendall(bytes([IAC, WILL, COM_PORT, IAC, WILL, BINARY, IAC, DO, BINARY,
                              IAC, WILL, SGA, IAC, DO, SGA]))
        self.s.settimeout(5)
        self.rest = b""
        self.sb = False

    def read_some(self):
        """The next data bytes, commands and subnegotiations taken out."""
        raw = self.rest + self.s.recv(1 << 20)
        if len(raw) == len(self.rest):
            raise EOFError
        self.rest = b""
        out = bytearray()
        i = 0
        while True:
            j = raw.find(b"\xff", i)
            if j < 0:
                if not self.sb:
                    out += raw[i:]
                break
            if not self.sb:
                out += raw[i:j]
            c = raw[j + 1] if j + 1 < len(raw) else None
            if c is None or (WILL <= c < IAC and j + 2 >= len(raw)):  # cut: the rest comes
                self.rest = raw[j:]
                break
            if c == IAC:
                if not self.sb:
                    out.append(IAC)
                i = j + 2
            elif c == SB:
                self.sb = True
                i = j + 2
            elif c == SE:
                self.sb = False
                i = j + 2
            elif WILL <= c < IAC:
                i = j + 3
            else:
                i = j + 2
        return bytes(out)

    def write(self, data):
        self.s.sendall(data.replace(b"\xff", b"\xff\xff"))

    def close(self):
        self.s.close()


def to_client(read, pty, data):
    """The device sends data; read() is the client's; returns (seconds, the bytes' CRC)."""
    total = len(data)
    got = [0]
    crc = [0]
    done = threading.Event()
    progress = threading.Condition()

    def reader():
        end = time.monotonic() + 120
        while got[0] < total and time.monotonic() < end:
            try:
                piece = read()
            except (EOFError, OSError, serial.SerialException):
                break
            if not piece:  # only Telnet commands, or nothing yet
                continue
            crc[0] = zlib.crc32(piece, crc[0])
            with progress:
                got[0] += len(piece)
                progress.notify()
        done.set()

    t = threading.Thread(target=reader, daemon=True)
    start = time.monotonic()
    t.start()
    view = memoryview(data)
    sent = 0
    while sent < total:
        with progress:
            while sent - got[0] >= WINDOW and not done.is_set():
                progress.wait(1)
        if done.is_set():
            break
        sent += os.write(pty.master, view[sent:min(total, got[0] + WINDOW, sent + 65536)])
    done.wait(60)
    return time.monotonic() - start, crc[0], got[0]


def to_device(write, pty, data):
    """The client sends data; the bench reads the device; returns (seconds, CRC, bytes)."""
    total = len(data)
    got = 0
    crc = 0
    t = threading.Thread(target=lambda: [write(data[i:i + 65536])
                                         for i in range(0, total, 65536)], daemon=True)
    start = time.monotonic()
    t.start()
    while got < total:
        piece = os.read(pty.master, 1 << 20)
        crc = zlib.crc32(piece, crc)
        got += len(piece)
    t.join(60)
    return time.monotonic() - start, crc, got


def transfer(binary, ser2net, case, direction, data):
    """One transfer through a fresh server; returns (MiB/s, server CPU s, own CPU s, ok)."""
    pty = Pty()
    kind = "tcp-listen" if case == "tcp" else "rfc2217-listen"
    server = Ser2net(ser2net, pty, 115200) if case == "ser2net" else Ovcat(binary, pty, kind)
    try:
        if case == "ser2net":  # it answers no SET-CONTROL on a pty: pyserial is told to go on
            c = serial.serial_for_url("rfc2217://127.0.0.1:%d?ign_set_control" % server.port,
                                      baudrate=115200, timeout=5)
            read, write, close = (lambda: c.read(CHUNK)), c.write, c.close
        elif case == "tcp":
            c = serial.serial_for_url("socket://127.0.0.1:%d" % server.port, timeout=5)
            # read(n) returns once n bytes came: n is less than the device's side keeps ahead.
            read, write, close = (lambda: c.read(CHUNK)), c.write, c.close
        elif case == "rfc2217":
            c = serial.serial_for_url("rfc2217://127.0.0.1:%d" % server.port, baudrate=115200,
                                      timeout=5)
            read, write, close = (lambda: c.read(CHUNK)), c.write, c.close
        else:
            c = Lean(server.port)
            read, write, close = c.read_some, c.write, c.close
        time.sleep(0.2)  # the negotiation's answers are in
        ovcat_before, own_before = cpu_of(server.p.pid), own_cpu()
        move = to_client if direction == "to client" else to_device
        seconds, crc, got = move(read if direction == "to client" else write, pty, data)
        ovcat_cpu, cpu = cpu_of(server.p.pid) - ovcat_before, own_cpu() - own_before
        close()
    finally:
        server.stop()
        pty.close()
    ok = got == len(data) and crc == zlib.crc32(data)
    return len(data) / seconds / (1 << 20), ovcat_cpu, cpu, ok


def spread(values, fmt="%.2f"):
    return "%s [%s .. %s]" % (fmt % statistics.median(values), fmt % min(values),
                              fmt % max(values))


def bench_transfer(binary, ser2net, runs, mib):
    data = bytes(range(256)) * ((mib << 20) // 256)
    names = {"tcp": "tcp-listen: + socket://", "rfc2217": "rfc2217-listen: + rfc2217://",
             "lean": "rfc2217-listen: + lean client", "ser2net": "ser2net + rfc2217://"}
    bad = False
    for direction in ("to device", "to client"):
        cases = ["tcp", "rfc2217", "lean"]
        # What pyserial's client costs is seen with another server too.
        if direction == "to client" and ser2net:
            cases.append("ser2net")
        figures = {c: [] for c in cases}
        for run in range(runs):
            order = cases[run % len(cases):] + cases[:run % len(cases)]
            for case in order:
                rate, ovcat_cpu, cpu, ok = transfer(binary, ser2net, case, direction, data)
                bad = bad or not ok
                figures[case].append((rate, ovcat_cpu, cpu))
        print("\n%d MiB %s, %d runs: MiB/s median [min .. max]; CPU s median" %
              (mib, direction, runs))
        for case in cases:
            rates = [f[0] for f in figures[case]]
            print("  %-32s %s   server CPU %.2f  client CPU %.2f" % (
                names[case], spread(rates, "%.1f"),
                statistics.median(f[1] for f in figures[case]),
                statistics.median(f[2] for f in figures[case])))
        for case in cases[1:]:
            ratios = [a[0] / b[0] for a, b in zip(figures[case], figures["tcp"])]
            print("  ratio %-26s %s" % (names[case] + " / tcp", spread(ratios)))
    return bad


SER2NET_CONFIG = """\
connection: &bench
  accepter: telnet(rfc2217),tcp,127.0.0.1,%d
  connector: serialdev,%s,%dn81,local
"""


def open_time(url):
    """Seconds until the open returned, or None when it raised."""
    start = time.monotonic()
    try:
        c = serial.serial_for_url(url, timeout=1)
    except serial.SerialException as e:
        print("  %s: %s after %.2f s" % (url, e, time.monotonic() - start))
        return None
    seconds = time.monotonic() - start
    c.close()
    return seconds


def bench_open(binary, ser2net, runs, opens):
    ours_pty, theirs_pty = Pty(), Pty()
    ours = Ovcat(binary, ours_pty, "rfc2217-listen", baud=9600)
    folder = tempfile.mkdtemp(prefix="rfc2217_bench")
    config = os.path.join(folder, "ser2net.yaml")
    port = free_port()
    with open(config, "w") as f:
        f.write(SER2NET_CONFIG % (port, theirs_pty.name, 9600))
    theirs = subprocess.Popen([ser2net, "-n", "-u", "-c", config, "-P",
                               os.path.join(folder, "pid")],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE)
    try:
        wait_listening(theirs, port)
        time.sleep(0.2)  # the probe connection is gone
        for options in ("", "?ign_set_control"):
            print("\nopen time, rfc2217://127.0.0.1:P%s, %d runs of %d opens each: ms, the "
                  "runs' medians: median [min .. max]" % (options, runs, opens))
            medians = {"ovcat": [], "ser2net": []}
            failed = {"ovcat": 0, "ser2net": 0}
            for _ in range(runs):
                each = {"ovcat": [], "ser2net": []}
                for _ in range(opens):
                    for name, p in (("ovcat", ours.port), ("ser2net", port)):
                        # An open that fails once fails every time: it is not tried again.
                        if failed[name]:
                            continue
                        seconds = open_time("rfc2217://127.0.0.1:%d%s" % (p, options))
                        if seconds is None:
                            failed[name] += 1
                        else:
                            each[name].append(seconds)
                        time.sleep(0.05)  # the server has seen the close
                for name in medians:
                    if each[name]:
                        medians[name].append(statistics.median(each[name]))
            for name in ("ovcat", "ser2net"):
                print("  %-8s %s" % (name, spread([m * 1000 for m in medians[name]], "%.1f")
                                     if len(medians[name]) == runs else "the open fails"))
            if all(len(m) == runs for m in medians.values()):
                ratios = [a / b for a, b in zip(medians["ovcat"], medians["ser2net"])]
                print("  ratio ovcat / ser2net %s" % spread(ratios, "%.3f"))
    finally:
        theirs.terminate()
        theirs.wait(10)
        ours.stop()
        ours_pty.close()
        theirs_pty.close()
        for name in os.listdir(folder):
            os.remove(os.path.join(folder, name))
        os.rmdir(folder)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ovcat", required=True)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--mib", type=int, default=16)
    parser.add_argument("--opens", type=int, default=10)
    parser.add_argument("--ser2net", default="/usr/sbin/ser2net")
    parser.add_argument("--only", choices=("transfer", "open"))
    options = parser.parse_args()
    print("load:", " ".join("%.2f" % x for x in os.getloadavg()))
    bad = False
    ser2net = options.ser2net if os.access(options.ser2net, os.X_OK) else None
    if options.only != "open":
        bad = bench_transfer(options.ovcat, ser2net, options.runs, options.mib)
    print("\nload:", " ".join("%.2f" % x for x in os.getloadavg()))
    if options.only != "transfer":
        if os.access(options.ser2net, os.X_OK):
            bench_open(options.ovcat, options.ser2net, options.runs, options.opens)
        else:
            print("\nno ser2net at %s: open time not measured" % options.ser2net)
        print("\nload:", " ".join("%.2f" % x for x in os.getloadavg()))
    if bad:
        print("a transfer came back wrong")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
