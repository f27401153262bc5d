#!/usr/bin/env python3
"""ovcat against cat and socat, as whole processes: a file replayed to /dev/null, a TCP bulk
stream from a peer on 127.0.0.1 to /dev/null, and the run on a 1-byte file. Each pair runs in
turn (ovcat, the other, ovcat, ...) after one warm-up each; the figures are wall seconds and
CPU seconds (user + sys, from wait4) with min/median/max, and the ratio pair by pair.

  python3 bench/ovcat_bench.py --ovcat build/linux/bin/ovcat [--runs 7] [--file-mib 256]
      [--tcp-gib 4] [--only file,tcp,tiny]
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def run(argv):
    """Runs argv with standard output to /dev/null; returns (wall, cpu) seconds."""
    with open(os.devnull, "wb") as null, open(os.devnull, "rb") as empty:
        start = time.perf_counter()
        p = subprocess.Popen(argv, stdin=empty, stdout=null)
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.perf_counter() - start
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        sys.exit("%s exited with %d" % (" ".join(argv), p.returncode))
    return wall, usage.ru_utime + usage.ru_stime


def spread(values):
    return "%8.3f %8.3f %8.3f" % (min(values), statistics.median(values), max(values))


def pair(name, a, b, runs):
    run(a), run(b)  # warm-up: page cache, dynamic loader
    fa, fb = [], []
    for _ in range(runs):
        fa.append(run(a))
        fb.append(run(b))
    print("\n%s (%d runs each; min / median / max)" % (name, runs))
    print("  A = %s\n  B = %s" % (" ".join(a), " ".join(b)))
    for label, index in (("wall s", 0), ("cpu s", 1)):
        print("  A %-7s %s" % (label, spread([f[index] for f in fa])))
        print("  B %-7s %s" % (label, spread([f[index] for f in fb])))
    for label, index in (("wall", 0), ("cpu", 1)):
        ratios = [x[index] / y[index] for x, y in zip(fa, fb) if y[index] > 0]
        if ratios:
            print("  A/B %-5s %s" % (label, spread(ratios)))


def serve(size):
    """A peer on 127.0.0.1 that sends size zero bytes to each connection, then closes it."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    block = memoryview(bytes(1 << 20))

    def loop():
        while True:
            conn, _ = server.accept()
            left = size
            try:
                while left > 0:
                    n = min(left, len(block))
                    conn.sendall(block[:n])
                    left -= n
            except OSError:
                pass
            conn.close()

    threading.Thread(target=loop, daemon=True).start()
    return server.getsockname()[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ovcat", required=True)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--file-mib", type=int, default=256)
    parser.add_argument("--tcp-gib", type=float, default=4)
    parser.add_argument("--only", default="file,tcp,tiny")
    args = parser.parse_args()
    only = args.only.split(",")
    print(os.uname().nodename, "load:", " ".join("%.2f" % x for x in os.getloadavg()))
    with tempfile.TemporaryDirectory() as folder:
        if "file" in only:
            big = os.path.join(folder, "big.bin")
            with open(big, "wb") as f:
                for _ in range(args.file_mib):
                    f.write(os.urandom(1 << 20))
            pair("file: %d MiB to /dev/null" % args.file_mib,
                 [args.ovcat, "-q", "file:" + big], ["cat", big], args.runs)
        if "tcp" in only:
            if shutil.which("socat") is None:
                sys.exit("socat is needed for the TCP pair")
            port = serve(int(args.tcp_gib * (1 << 30)))
            pair("tcp: %g GiB from a peer on 127.0.0.1 to /dev/null" % args.tcp_gib,
                 [args.ovcat, "-q", "-n", "tcp:127.0.0.1:%d" % port],
                 ["socat", "-b", "65536", "-u", "TCP:127.0.0.1:%d" % port, "-"], args.runs)
        if "tiny" in only:
            one = os.path.join(folder, "one.bin")
            with open(one, "wb") as f:
                f.write(b"x")
            pair("a 1-byte file", [args.ovcat, "-q", "file:" + one], ["cat", one], args.runs)
    print("load:", " ".join("%.2f" % x for x in os.getloadavg()))


if __name__ == "__main__":
    main()
