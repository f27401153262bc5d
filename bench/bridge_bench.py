#!/usr/bin/env python3
"""ovcat as a bridge of two TCP channels against socat doing the same relay, as whole
processes in turn (ovcat, socat, ovcat, ...), timed as ovcat_bench.py times its pairs: wall and
CPU seconds (from wait4), min/median/max, and the ratio pair by pair.

A source on 127.0.0.1 sends each connection SIZE zero bytes and closes it; a sink on 127.0.0.1
takes each connection to its end and counts what came. Each relay connects to both and ends
when the source hangs up:
  A = ovcat -q tcp:127.0.0.1:SOURCE tcp:127.0.0.1:SINK
  B = socat -b 65536 -u TCP:127.0.0.1:SOURCE TCP:127.0.0.1:SINK

  python3 bench/bridge_bench.py --ovcat build/linux/bin/ovcat [--runs 7] [--mib 2048]
"""
import argparse
import os
import shutil
import socket
import sys
import threading

from ovcat_bench import pair, serve


def sink(counts):
    """A peer on 127.0.0.1 that reads each connection to its end and notes its byte count."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(8)

    def one(conn):
        buffer = bytearray(1 << 20)
        total = 0
        with conn:
            while True:
                n = conn.recv_into(buffer)
                if n == 0:
                    break
                total += n
        counts.append(total)

    def loop():
        while True:
            conn, _ = server.accept()
            threading.Thread(target=one, args=(conn,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return server.getsockname()[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ovcat", required=True)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--mib", type=int, default=2048)
    options = parser.parse_args()
    if shutil.which("socat") is None:
        sys.exit("socat is needed")
    size = options.mib << 20
    counts = []
    src = serve(size)
    dst = sink(counts)
    print("load:", " ".join("%.2f" % x for x in os.getloadavg()))
    pair("a %d MiB relay from a source to a sink on 127.0.0.1" % options.mib,
         [options.ovcat, "-q", "tcp:127.0.0.1:%d" % src, "tcp:127.0.0.1:%d" % dst],
         ["socat", "-b", "65536", "-u", "TCP:127.0.0.1:%d" % src, "TCP:127.0.0.1:%d" % dst],
         options.runs)
    print("load:", " ".join("%.2f" % x for x in os.getloadavg()))
    short = [c for c in counts if c != size]
    print("%d relays, %d of them short of %d bytes%s" %
          (len(counts), len(short), size, (": %s" % short) if short else ""))
    sys.exit(1 if short else 0)


if __name__ == "__main__":
    main()
