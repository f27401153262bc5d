#!/usr/bin/env python3
"""ovcat as a bridge of two TCP channels against socat doing the same relay, as whole
processes timed by farm-bench side by side (ovcat, socat, ovcat, ...; the ratio pair by pair).

A source on 127.0.0.1 sends each connection SIZE zero bytes and closes it; a sink on 127.0.0.1
takes each connection to its end and counts what came. Each relay connects to both and ends
when the source hangs up:
  A = ovcat -q tcp:127.0.0.1:SOURCE tcp:127.0.0.1:SINK
  B = socat -b 65536 -u TCP:127.0.0.1:SOURCE TCP:127.0.0.1:SINK

  python3 bench/bridge_bench.py --ovcat build/linux/bin/ovcat [--runs 7] [--mib 2048]
"""
import argparse
import shutil
import socket
import subprocess
import sys
import threading


def source(size):
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    block = bytes(1 << 20)

    def one(conn):
        with conn:
            left = size
            while left > 0:
                n = conn.send(block[:min(left, len(block))])
                left -= n

    def loop():
        while True:
            conn, _ = server.accept()
            threading.Thread(target=one, args=(conn,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return server.getsockname()[1]


def sink(counts):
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
    size = options.mib << 20
    counts = []
    src = source(size)
    dst = sink(counts)
    a = [options.ovcat, "-q", "tcp:127.0.0.1:%d" % src, "tcp:127.0.0.1:%d" % dst]
    b = "socat -b 65536 -u TCP:127.0.0.1:%d TCP:127.0.0.1:%d" % (src, dst)
    if shutil.which("farm-bench"):
        cmd = ["farm-bench", "-n", str(options.runs), "--timeout", "600", "--vs", b, "--"] + a
    else:
        sys.exit("farm-bench is not on PATH")
    code = subprocess.call(cmd)
    short = [c for c in counts if c != size]
    print("%d relays, %d of them short of %d bytes%s" %
          (len(counts), len(short), size, (": %s" % short) if short else ""))
    sys.exit(code or (1 if short else 0))


if __name__ == "__main__":
    main()
