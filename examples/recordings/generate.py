#!/usr/bin/env python3
"""Makes the sample recordings from two simulated devices.

gps-receiver.nmea   a GPS receiver on a serial-to-Ethernet converter: NMEA 0183 sentences
                    (GGA, GSA, RMC, VTG) once a second for 30 s while it moves slowly north-east
weighing-scale.txt  an industrial scale reporting five times a second: empty, a load placed
                    (unstable readings while it settles), the stable weight, the load taken off

Each comes with a .timing file (seconds since the previous chunk, byte count), the form
`ovcat --record --timing` writes and `ovcat --serve --timing` plays. Lines end in CR LF, as the
devices send them. The output is the same on every run: run it again after changing it and
commit the files it writes.
"""

import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))


def nmea(body):
    checksum = 0
    for c in body.encode("ascii"):
        checksum ^= c
    return "$%s*%02X\r\n" % (body, checksum)


def degrees_minutes(value, width):
    whole = int(value)
    minutes = (value - whole) * 60
    return "%0*d%07.4f" % (width, whole, minutes)


def gps(rng):
    chunks = []  # (delay, bytes)
    lat, lon = 48.1173, 11.5167
    speed_knots, course = 2.7, 41.0
    t = 12 * 3600 + 35 * 60 + 19
    for second in range(30):
        hh, mm, ss = t // 3600, t // 60 % 60, t % 60
        stamp = "%02d%02d%02d.00" % (hh, mm, ss)
        lat += 0.00001 * speed_knots * 0.74
        lon += 0.00001 * speed_knots * 0.97
        course += rng.uniform(-1.5, 1.5)
        speed = max(0.0, speed_knots + rng.uniform(-0.3, 0.3))
        sats = 8 + rng.randint(-1, 1)
        hdop = 0.9 + rng.random() * 0.3
        lat_text, lon_text = degrees_minutes(lat, 2), degrees_minutes(lon, 3)
        sentences = [
            nmea("GPGGA,%s,%s,N,%s,E,1,%02d,%.1f,545.4,M,46.9,M,," %
                 (stamp, lat_text, lon_text, sats, hdop)),
            nmea("GPGSA,A,3,04,05,09,12,17,24,25,29,,,,,1.8,%.1f,1.5" % hdop),
            nmea("GPRMC,%s,A,%s,N,%s,E,%05.1f,%05.1f,120624,003.1,E" %
                 (stamp, lat_text, lon_text, speed, course)),
            nmea("GPVTG,%05.1f,T,%05.1f,M,%05.1f,N,%05.1f,K" %
                 (course, course - 3.1, speed, speed * 1.852)),
        ]
        # The converter forwards what its UART gathered, every 20 to 100 ms: at 4800 baud, a
        # burst of sentences arrives in pieces, and a piece may end in the middle of a line.
        burst = "".join(sentences).encode("ascii")
        at = 0.25 + second + rng.uniform(-0.003, 0.003)
        while burst:
            piece = burst[:rng.randint(10, 48)]
            burst = burst[len(piece):]
            at += len(piece) / 480.0
            chunks.append((at, piece))
        t += 1
    return to_delays(chunks)


def to_delays(chunks):
    """(seconds since start, bytes) to (seconds since the previous chunk, bytes)."""
    previous = 0.0
    timed = []
    for at, piece in chunks:
        timed.append((round(at - previous, 6), piece))
        previous = at
    return timed


def scale(rng):
    lines = []
    target = 12.345
    readings = []
    readings += [("ST", 0.0)] * 10
    for step in range(12):  # the load lands and the platform settles
        overshoot = target * (1 - 0.6 ** (step + 1)) + rng.uniform(-0.08, 0.08) * 0.7 ** step
        readings.append(("US", overshoot))
    readings += [("ST", target)] * 25
    for step in range(6):  # the load comes off
        readings.append(("US", target * 0.5 ** (step + 1)))
    readings += [("ST", 0.0)] * 10
    for status, weight in readings:
        lines.append("%s,GS,%+09.3f kg\r\n" % (status, weight))
    chunks = []
    for number, line in enumerate(lines):
        data = line.encode("ascii")
        delay = 0.15 if number == 0 else 0.2
        # Now and then the converter flushes in the middle of a line.
        if rng.random() < 0.2:
            cut = rng.randint(3, len(data) - 3)
            chunks.append((delay, data[:cut]))
            chunks.append((0.004, data[cut:]))
        else:
            chunks.append((delay, data))
    return chunks


def write(name, chunks):
    with open(os.path.join(HERE, name), "wb") as data:
        for _, piece in chunks:
            data.write(piece)
    base = os.path.splitext(name)[0]
    with open(os.path.join(HERE, base + ".timing"), "w", newline="\n") as timing:
        for delay, piece in chunks:
            timing.write("%.6f %d\n" % (delay, len(piece)))


def main():
    write("gps-receiver.nmea", gps(random.Random(4800)))
    write("weighing-scale.txt", scale(random.Random(12345)))


if __name__ == "__main__":
    main()
