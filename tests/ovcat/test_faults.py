#!/usr/bin/env python3
"""ovcat's fault log (--fault-log): each fault applied to a stream, checked against what the
stream's real peer received.

    test_faults.py --ovcat PATH --recordings DIR [--wine WINE_RUN BUILD_DIR] -- [unittest args]

The process helpers and the command line are test_ovcat.py's.
"""

import os
import re
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_ovcat as base  # noqa: E402
from test_ovcat import TcpPeer, connect_with_retry, free_port  # noqa: E402
from test_bridge import BridgeCase, pattern, recv_until_quiet  # noqa: E402

LINE = re.compile(r"^(\d+\.\d{6}) (\S+) (drop|flip|stall|split|merge|disconnect) chunk=(\d+) "
                  r"offset=(\d+)((?: \w+=[\d.]+)*)$")
TOTAL = re.compile(r"^total (\S+) chunks=(\d+) bytes=(\d+) drop=(\d+) flip=(\d+) stall=(\d+) "
                   r"split=(\d+) merge=(\d+) disconnect=(\d+)$")
KINDS = ("drop", "flip", "stall", "split", "merge", "disconnect")


def read_log(text):
    """(faults, totals, first line): faults as dicts, totals by client."""
    lines = text.splitlines()
    faults, totals = [], {}
    for line in lines[1:]:
        m = TOTAL.match(line)
        if m:
            numbers = [int(x) for x in m.groups()[1:]]
            totals[m.group(1)] = dict(zip(("chunks", "bytes") + KINDS, numbers))
            continue
        m = LINE.match(line)
        assert m, "not a fault line: %r" % line
        fault = {"time": float(m.group(1)), "client": m.group(2), "kind": m.group(3),
                 "chunk": int(m.group(4)), "offset": int(m.group(5))}
        for item in m.group(6).split():
            name, value = item.split("=")
            fault[name] = float(value) if "." in value else int(value)
        faults.append(fault)
    return faults, totals, lines[0] if lines else ""


def apply_log(clean, faults):
    """What the peer gets of clean when exactly the logged drops and flips happen."""
    data = bytearray(clean)
    keep = [True] * len(clean)
    for f in faults:
        if f["kind"] == "flip":
            data[f["offset"]] ^= 1 << f["bit"]
        elif f["kind"] == "drop":
            for i in range(f["offset"], f["offset"] + f["bytes"]):
                keep[i] = False
    return bytes(b for b, k in zip(data, keep) if k)


class FaultLogTest(BridgeCase):
    def serve(self, clean, fault, clients=1, *extra):
        """Serves clean in chunks of 100 bytes through the faults to each client in turn;
        returns (what each got, the log's faults, its totals, its first line)."""
        self.put("dev.rec", clean)
        p, port = self.listening("--serve", "dev.rec", "--chunk", "100", "--fault", fault,
                                 "--seed", "11", "--fault-log", "faults.log", *extra,
                                 "tcp-listen")
        got = []
        for _ in range(clients):
            c = connect_with_retry(port)
            got.append(base.read_until_closed(c))
            c.close()
        self.assertExit(p.stop(), 0, p)
        faults, totals, first = read_log(self.get("faults.log").decode())
        return got, faults, totals, first

    def test_each_drop_and_flip_is_logged_where_it_happened(self):
        clean = pattern(20000)
        got, faults, totals, first = self.serve(clean, "drop=0.2,flip=0.002", 2)
        self.assertEqual(first, "# ovcat --fault drop=0.2,flip=0.002 --seed 11")
        for n, client in enumerate(("connection-1", "connection-2")):
            mine = [f for f in faults if f["client"] == client]
            kinds = [f["kind"] for f in mine]
            self.assertGreater(kinds.count("drop"), 0)
            self.assertGreater(kinds.count("flip"), 0)
            # The log says exactly what happened to the bytes the client received.
            self.assertEqual(apply_log(clean, mine), got[n])
            for f in mine:
                self.assertEqual(f["chunk"], f["offset"] // 100 + 1, f)
            t = totals[client]
            self.assertEqual((t["chunks"], t["bytes"]), (200, 20000))
            self.assertEqual((t["drop"], t["flip"]), (kinds.count("drop"), kinds.count("flip")))
        self.assertEqual(totals["all"]["drop"], totals["connection-1"]["drop"] * 2)

    def test_stall_split_merge_and_disconnect_are_logged(self):
        clean = pattern(4000)
        got, faults, totals, _ = self.serve(
            clean, "stall=0.2@1050,split=40,merge=3,disconnect=3000")
        self.assertEqual(got[0], clean[:3000])
        by_kind = {kind: [f for f in faults if f["kind"] == kind] for kind in KINDS}
        self.assertEqual([(f["chunk"], f["offset"], f["seconds"]) for f in by_kind["stall"]],
                         [(11, 1050, 0.2)])
        self.assertEqual(len(by_kind["disconnect"]), 1)
        self.assertEqual(by_kind["disconnect"][0]["sent"], 3000)
        self.assertGreater(len(by_kind["split"]), 0)
        for f in by_kind["split"]:
            # 100 bytes in pieces of at most 40; the stall cuts chunk 11 in two halves first.
            self.assertGreaterEqual(f["pieces"], 2 if f["chunk"] == 11 else 3, f)
        self.assertGreater(len(by_kind["merge"]), 0)
        for f in by_kind["merge"]:
            self.assertLessEqual(f["pieces"], 3)
        t = totals["-"] if "-" in totals else totals["connection-1"]
        for kind in KINDS:
            self.assertEqual(t[kind], len(by_kind[kind]), kind)

    def test_a_bridge_logs_the_stream_to_its_second_side(self):
        clean = pattern(8000)
        client_in = threading.Event()

        def device(conn):
            self.assertTrue(client_in.wait(base.STEP))
            for i in range(0, len(clean), 500):
                conn.sendall(clean[i:i + 500])
                time.sleep(0.01)

        peer = TcpPeer(device)
        p, port = self.bridge("--fault", "flip=0.002", "--seed", "5", "--fault-log", "f.log",
                              "tcp:127.0.0.1:%d" % peer.port)
        c = self.clients(p, port, 1)[0]
        client_in.set()
        got = recv_until_quiet(c)
        c.close()
        peer.join()
        self.assertExit(p.finish(), 0, p)
        faults, totals, _ = read_log(self.get("f.log").decode())
        self.assertGreater(len(faults), 0)
        self.assertEqual({f["client"] for f in faults}, {"B"})
        self.assertEqual(apply_log(clean, faults), got)
        self.assertEqual(totals["B"]["bytes"], len(clean))
        self.assertEqual(totals["B"]["flip"], len(faults))

    def test_usage_and_files(self):
        os.mkdir(os.path.join(self.dir, "d"))
        self.put("dev.rec", b"x")
        for args, message, code in (
                (("--fault-log", "f.log", "--serve", "dev.rec", "tcp-listen:%d" % free_port()),
                 "--fault-log goes with --fault", 2),
                (("--fault", "drop=0.5", "--fault-log", "d", "--serve", "dev.rec",
                  "tcp-listen:%d" % free_port()), "--fault-log d: is a directory", 1),
                (("--fault", "drop=0.5", "--fault-log", "no/such/f.log",
                  "tcp:127.0.0.1:1", "tcp-listen:%d" % free_port()),
                 "--fault-log no/such/f.log: open failed", 1)):
            with self.subTest(args=args):
                got, out, err = self.run_ovcat(*args)
                self.assertIn(message, err)
                self.assertNotIn("listening", err)
                self.assertExit(got, code, err)


if __name__ == "__main__":
    base.main(sys.modules[__name__])
