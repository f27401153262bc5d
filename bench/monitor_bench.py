#!/usr/bin/env python3
"""ovcat's monitor, measured from outside: two benches, each in paired runs that alternate which
goes first, with the load average before and after.

throughput: a bridge relays SIZE bytes from a source to a sink on 127.0.0.1,
    A = ovcat -q tcp:127.0.0.1:SOURCE tcp:127.0.0.1:SINK
    B = the same with --monitor 0 and a browser following the page (headless Chromium through
        playwright-core, or with --reader sse a client that reads the event stream)
  The source sends once the run (and the browser) is ready; each run is timed from then until
  the sink has it all (ovcat closed its side: what the monitor does at its end is not timed). Printed: MiB/s of each, the ratio B/A pair by pair (median and range), ovcat's
  CPU seconds, and the units the browser was not shown (it fell behind: the run does not wait).

lines: a device sends RATE lines a second, each a datagram, for SECONDS to
    ovcat -q -n --lines lf --plot csv:2 --monitor 0 udp-listen:PORT
  with the page open in headless Chromium, against the same run without --monitor. Printed:
  ovcat's CPU microseconds per line of each (and their ratio), the page's JavaScript heap (after
  a collection) every few seconds, and the units the page keeps, which its history bounds.

  python3 bench/monitor_bench.py --ovcat build/linux/bin/ovcat [--only throughput,lines]
      [--runs 7] [--mib 2048] [--reader chromium|sse] [--rate 10000] [--seconds 60]
      [--line-runs 1]

Chromium is Debian's (chromium), driven by the playwright-core the build installs into
BUILD/tools/ovcat/monitor-npm (the build folder is found from --ovcat), through
tests/ovcat/monitor_page.js.
"""
import argparse
import json
import os
import queue
import re
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "..", "tests", "ovcat", "monitor_page.js")


def load():
    return "load: " + " ".join("%.2f" % x for x in os.getloadavg())


def spread(values, form="%.3f"):
    return " / ".join(form % v for v in (min(values), statistics.median(values), max(values)))


def cpu_seconds(pid):
    """User + system seconds of a running process, from /proc."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Ovcat:
    """ovcat running, its standard error collected; the monitor's port once it says it."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        self.err = b""
        self.said = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stderr:
            self.err += line
            if b"monitor: http://" in line:
                self.said.set()

    def port(self):
        if not self.said.wait(30):
            sys.exit("ovcat did not say its monitor's address: " + self.err.decode())
        return int(re.search(rb"monitor: http://[0-9.]+:(\d+)/", self.err).group(1))

    def wait(self):
        """Waits for the exit; returns ovcat's CPU seconds (from wait4)."""
        _, status, usage = os.wait4(self.proc.pid, 0)
        self.proc.returncode = os.waitstatus_to_exitcode(status)
        if self.proc.returncode != 0:
            sys.exit("ovcat exited with %d: %s" % (self.proc.returncode, self.err.decode()))
        return usage.ru_utime + usage.ru_stime


class Page:
    """The monitor's page in headless Chromium (monitor_page.js)."""

    def __init__(self, tools, url):
        node, driver, chromium = tools
        self.proc = subprocess.Popen([node, DRIVER, driver, chromium, url, "/tmp"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.answers = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self._answer()

    def _read(self):
        for line in self.proc.stdout:
            self.answers.put(json.loads(line))
        self.answers.put(None)

    def _answer(self):
        answer = self.answers.get(timeout=120)
        if answer is None or ("ok" in answer and not answer["ok"]):
            sys.exit("the browser failed: %s" % answer)
        return answer

    def step(self, **step):
        self.proc.stdin.write((json.dumps(step) + "\n").encode())
        self.proc.stdin.flush()
        return self._answer()["value"]

    def close(self):
        self.proc.stdin.close()
        self._answer()
        self.proc.wait(60)


class Reader:
    """A browser that only reads the event stream, and counts what it read."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
        self.read = 0
        self.rows = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while True:
            data = self.sock.recv(1 << 20)
            if not data:
                return
            self.read += len(data)
            if b"event: rows" in data:
                self.rows.set()

    def close(self):
        self.thread.join(30)
        self.sock.close()


def browser_tools(ovcat):
    build = os.path.dirname(os.path.dirname(os.path.abspath(ovcat)))
    driver = os.path.join(build, "tools", "ovcat", "monitor-npm", "node_modules",
                          "playwright-core")
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    node = shutil.which("node")
    if not (chromium and node and os.path.isdir(driver)):
        sys.exit("needs chromium, node and %s" % driver)
    return node, driver, chromium


def listener():
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    return server


def relay_once(options, size, monitored, tools):
    """One relay; returns (seconds from the start of the sending to the sink's end, CPU seconds,
    units the browser was not shown)."""
    source, sink = listener(), listener()
    counted = []

    def take():
        conn, _ = sink.accept()
        buffer = bytearray(1 << 20)
        total = 0
        with conn:
            while True:
                n = conn.recv_into(buffer)
                if n == 0:
                    break
                total += n
        counted.append(total)

    taker = threading.Thread(target=take)
    taker.start()
    argv = [options.ovcat, "-q"] + (["--monitor", "0"] if monitored else []) + [
        "tcp:127.0.0.1:%d" % source.getsockname()[1], "tcp:127.0.0.1:%d" % sink.getsockname()[1]]
    p = Ovcat(argv)
    conn, _ = source.accept()
    page = reader = None
    if monitored:
        port = p.port()
        if options.reader == "chromium":
            page = Page(tools, "http://127.0.0.1:%d/" % port)
            page.step(wait="window.ovcatMonitor.rows.length >= 2", timeout=60000)
        else:
            reader = Reader(port)
            reader.rows.wait(30)
    block = memoryview(bytes(1 << 20))
    start = time.perf_counter()
    left = size
    while left > 0:
        n = min(left, len(block))
        conn.sendall(block[:n])
        left -= n
    conn.close()
    taker.join()  # the sink has it all once ovcat closed the bridge's second side
    seconds = time.perf_counter() - start
    cpu = p.wait()
    lost = 0
    if page:
        lost = page.step(eval="window.ovcatMonitor.lost")
        page.close()
    if reader:
        reader.close()
    lost = max([lost] + [int(n) for n in re.findall(rb"fell behind: (\d+) units", p.err)])
    source.close()
    sink.close()
    if counted != [size]:
        sys.exit("the sink got %s of %d bytes" % (counted, size))
    return seconds, cpu, lost


def throughput(options, tools):
    size = options.mib << 20
    print("\nthroughput: a bridge relays %d MiB on 127.0.0.1; A without the monitor, B with it "
          "and a browser (%s); %d pairs, the order alternating" % (options.mib, options.reader,
                                                                  options.runs))
    print(load())
    relay_once(options, size, False, tools)  # warm-up
    a, b = [], []
    for i in range(options.runs):
        order = (False, True) if i % 2 == 0 else (True, False)
        for monitored in order:
            (b if monitored else a).append(relay_once(options, size, monitored, tools))
    print(load())
    mib = lambda runs: [options.mib / r[0] for r in runs]  # noqa: E731
    print("  A MiB/s   (min / median / max) %s" % spread(mib(a), "%.0f"))
    print("  B MiB/s   (min / median / max) %s" % spread(mib(b), "%.0f"))
    print("  B/A       (min / median / max) %s" %
          spread([y / x for x, y in zip(mib(a), mib(b))]))
    print("  A cpu s   (min / median / max) %s" % spread([r[1] for r in a]))
    print("  B cpu s   (min / median / max) %s" % spread([r[1] for r in b]))
    print("  B units not shown to the browser: %s" % [r[2] for r in b])


def lines_once(options, monitored, tools):
    """One run of the device's lines; returns (CPU microseconds per line, heap samples, units
    kept, units the page was not shown, datagrams ovcat dropped)."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    argv = [options.ovcat, "-q", "-n", "--lines", "lf"] + (
        ["--monitor", "0", "--plot", "csv:2"] if monitored else []) + [
        "udp-listen:127.0.0.1:%d" % port]
    p = Ovcat(argv)
    page = None
    if monitored:
        page = Page(tools, "http://127.0.0.1:%d/" % p.port())
        page.step(wait="window.ovcatMonitor.rows.length >= 1", timeout=60000)
    else:
        time.sleep(0.5)  # listening
    device = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    heap = []
    start = time.monotonic()
    cpu_start = cpu_seconds(p.proc.pid)
    sent = 0
    next_sample = start + options.sample
    while True:
        now = time.monotonic()
        if now - start >= options.seconds:
            break
        due = int((now - start) * options.rate)
        while sent < due:
            device.sendto(b"%d,%.2f\n" % (sent, (sent % 1000) / 10.0), ("127.0.0.1", port))
            sent += 1
        if page and now >= next_sample:
            next_sample += options.sample
            heap.append((round(now - start), page.step(heap=True),
                         page.step(eval="window.ovcatMonitor.history.length")))
        time.sleep(0.001)
    time.sleep(0.5)  # the last lines taken
    cpu = cpu_seconds(p.proc.pid) - cpu_start
    kept = lost = dropped = 0
    if page:
        kept = page.step(eval="window.ovcatMonitor.history.length")
        lost = page.step(eval="window.ovcatMonitor.lost")
        dropped = page.step(eval="window.ovcatMonitor.rows[0].intake_dropped")
        heap.append((round(time.monotonic() - start), page.step(heap=True), kept))
    p.proc.send_signal(2)
    p.wait()
    if page:
        page.close()
    device.close()
    return cpu / sent * 1e6, heap, kept, lost, dropped


def lines(options, tools):
    print("\nlines: a device sends %d lines a second, each a datagram, for %g s; A without the "
          "monitor, B with the page open (--plot csv:2); %d pairs" %
          (options.rate, options.seconds, options.line_runs))
    print(load())
    a, b = [], []
    for i in range(options.line_runs):
        order = (False, True) if i % 2 == 0 else (True, False)
        for monitored in order:
            (b if monitored else a).append(lines_once(options, monitored, tools))
    print(load())
    print("  A cpu us/line (min / median / max) %s" % spread([r[0] for r in a], "%.2f"))
    print("  B cpu us/line (min / median / max) %s" % spread([r[0] for r in b], "%.2f"))
    print("  B/A           (min / median / max) %s" %
          spread([y[0] / x[0] for x, y in zip(a, b)], "%.2f"))
    for n, run in enumerate(b, 1):
        print("  B run %d: units kept %d, not shown to the page %d, datagrams dropped %d" %
              (n, run[2], run[3], run[4]))
        print("    page heap MiB (seconds: heap, units kept): " +
              ", ".join("%d: %.1f %d" % (t, h / 1048576.0, k) for t, h, k in run[1]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ovcat", required=True)
    parser.add_argument("--only", default="throughput,lines")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--mib", type=int, default=2048)
    parser.add_argument("--reader", choices=["chromium", "sse"], default="chromium")
    parser.add_argument("--rate", type=int, default=10000)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--sample", type=float, default=10, help="seconds between heap samples")
    parser.add_argument("--line-runs", type=int, default=1)
    options = parser.parse_args()
    only = options.only.split(",")
    tools = browser_tools(options.ovcat)
    if "throughput" in only:
        throughput(options, tools)
    if "lines" in only:
        lines(options, tools)


if __name__ == "__main__":
    main()
