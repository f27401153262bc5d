#!/usr/bin/env python3
"""Lines a second from a recording through ovcat to a local mosquitto and out to a subscriber,
against mosquitto_pub -l publishing the same lines from the same file to the same broker.

    python3 bench/mqtt_bench.py --ovcat build/linux/bin/ovcat [--runs 7] [--lines 200000]
                                [--qos 1] [--source file|serve]

The recording holds LINES NMEA-like lines of 60 to 70 bytes. Each repetition times, for each
publisher in turn (the order alternating), from its start until a subscriber has every line:
  ovcat   ovcat -q --lines lf --qos Q file:REC mqtt://127.0.0.1:PORT/bench
          (--source serve: ovcat --serve REC tcp-listen:P served to
           ovcat -q --lines lf --qos Q tcp:127.0.0.1:P mqtt://...; the served copy's start is
           not timed)
  pub     mosquitto_pub -q Q -l -t bench/rx, REC written to its standard input, which is closed
          once the subscriber has every line (at the end of its input mosquitto_pub 2.0.11
          disconnects without sending what it still holds)
The subscriber is mosquitto_sub -q 1 -C LINES on a persistent session made before the publisher
starts, so that nothing published before it is back in place is lost. The broker is one
mosquitto for the whole run, on 127.0.0.1, with this script's configuration. Prints min, median
and max lines a second for each and the median of the per-repetition ratios ovcat / pub.
"""
import argparse
import getpass
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_listening(port, proc, limit=10):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ovcat", required=True)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--lines", type=int, default=200000)
    parser.add_argument("--qos", type=int, default=1, choices=(0, 1, 2))
    parser.add_argument("--source", default="file", choices=("file", "serve"))
    o = parser.parse_args()
    for tool in ("mosquitto", "mosquitto_sub", "mosquitto_pub"):
        if not shutil.which(tool):
            sys.exit(tool + " is not installed (Debian: mosquitto mosquitto-clients)")
    work = tempfile.mkdtemp(prefix="mqtt-bench-")
    rec = os.path.join(work, "bench.nmea")
    with open(rec, "wb") as f:
        for i in range(o.lines):
            f.write(b"$GPGGA,%06d.00,4807.0392,N,01131.0036,E,1,08,1.0,545.4,M,46.9,M,,*%02X\n"
                    % (i % 1000000, i % 256))
    port = free_port()
    conf = os.path.join(work, "broker.conf")
    with open(conf, "w") as f:
        f.write("listener %d 127.0.0.1\nallow_anonymous true\nuser %s\n"
                "max_queued_messages 100000000\npersistence false\n" % (port, getpass.getuser()))
    broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    served = None
    try:
        if not wait_listening(port, broker):
            sys.exit("mosquitto did not start")
        url = "mqtt://127.0.0.1:%d/bench" % port
        base = ["-h", "127.0.0.1", "-p", str(port)]

        def timed(name, rep):
            client = "bench-sub-%s-%d" % (name, rep)
            subprocess.run(["mosquitto_sub"] + base + ["-q", "1", "-c", "-i", client, "-t",
                                                       "bench/rx", "-E"], check=True)
            sub = subprocess.Popen(["mosquitto_sub"] + base + [
                "-q", "1", "-c", "-i", client, "-t", "bench/rx", "-C", str(o.lines)],
                stdout=subprocess.PIPE)
            # Read as it comes, so that the subscriber never waits for its pipe.
            received = {"lines": 0, "end": None}

            def count():
                while True:
                    data = os.read(sub.stdout.fileno(), 1 << 20)
                    if not data:
                        break
                    received["lines"] += data.count(b"\n")
                received["end"] = time.monotonic()

            counter = threading.Thread(target=count, daemon=True)
            counter.start()
            start = time.monotonic()
            if name == "pub":
                # mosquitto_pub -l ends at the end of its input without waiting for what it
                # still has queued, and loses it: its input stays open until the subscriber
                # has every line.
                pub = subprocess.Popen(["mosquitto_pub"] + base + [
                    "-q", str(o.qos), "-l", "-t", "bench/rx"], stdin=subprocess.PIPE)
                with open(rec, "rb") as f:
                    pub.stdin.write(f.read())
                pub.stdin.flush()
                counter.join(600)
                pub.stdin.close()
                pub.wait(60)
            elif o.source == "file":
                pub = subprocess.run([o.ovcat, "-q", "--lines", "lf", "--qos", str(o.qos),
                                      "file:" + rec, url], stdin=subprocess.DEVNULL)
            else:
                pub = subprocess.run([o.ovcat, "-q", "--lines", "lf", "--qos", str(o.qos),
                                      "tcp:127.0.0.1:%d" % serve_port, url],
                                     stdin=subprocess.DEVNULL)
            counter.join(600)
            sub.wait(60)
            sub.stdout.close()
            seconds = received["end"] - start
            got = received["lines"]
            if pub.returncode != 0 or got != o.lines:
                sys.exit("%s: exit %d, %d of %d lines" % (name, pub.returncode, got, o.lines))
            # The session goes, so that the broker does not hold it for the rest of the run.
            subprocess.run(["mosquitto_sub"] + base + ["-i", client, "-t", "bench/rx", "-E"],
                           check=True, stdout=subprocess.DEVNULL)
            return o.lines / seconds

        if o.source == "serve":
            serve_port = free_port()
            served = subprocess.Popen([o.ovcat, "-q", "--serve", rec,
                                       "tcp-listen:%d" % serve_port],
                                      stdin=subprocess.DEVNULL)
            if not wait_listening(serve_port, served):
                sys.exit("ovcat --serve did not listen")
            time.sleep(0.2)  # the probe connection is served and dropped first
        rates = {"ovcat": [], "pub": []}
        ratios = []
        timed("ovcat", -1)  # warm-up, untimed
        for rep in range(o.runs):
            order = ("ovcat", "pub") if rep % 2 == 0 else ("pub", "ovcat")
            got = {name: timed(name, rep) for name in order}
            for name in order:
                rates[name].append(got[name])
            ratios.append(got["ovcat"] / got["pub"])
            print("run %d: ovcat %.0f lines/s, mosquitto_pub %.0f lines/s, ratio %.2f" %
                  (rep + 1, got["ovcat"], got["pub"], ratios[-1]), flush=True)
        print("%d lines of %d bytes at QoS %d from %s, %d runs" %
              (o.lines, os.path.getsize(rec) // o.lines, o.qos,
               "a replayed file" if o.source == "file" else "a served recording", o.runs))
        for name in ("ovcat", "pub"):
            r = rates[name]
            print("%-6s lines/s: min %.0f  median %.0f  max %.0f" %
                  (name, min(r), statistics.median(r), max(r)))
        print("ratio ovcat / mosquitto_pub: median %.2f (min %.2f, max %.2f)" %
              (statistics.median(ratios), min(ratios), max(ratios)))
    finally:
        if served:
            served.terminate()
            served.wait()
        broker.terminate()
        broker.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
