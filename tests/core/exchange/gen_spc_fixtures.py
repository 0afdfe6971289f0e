#!/usr/bin/python3
"""SPC files written by a writer of their own, for the reader's tests.

Follows the published Thermo Galactic "SPC file format" description (the
SPCHDR main header of 512 bytes, the SUBHDR subfile header of 32 bytes, the
LOGSTC log block, new format 0x4B, little-endian) field by field with
Python's struct module; it shares no code or table with the program's own
writer. Each file comes with the x and y values it holds, as the reader must
give them back (in nm, ascending), in spc_fixtures/expected.json.

Run with /usr/bin/python3 from this folder; it rewrites spc_fixtures/.
"""
import json
import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "spc_fixtures")

# ftflgs
TSPREC, TCGRAM, TMULTI, TRANDM, TORDRD, TALABS, TXYXYS, TXVALS = 1, 2, 4, 8, 16, 32, 64, 128
# fxtype / fytype / fexper codes used here
XNMETR, XWAVEN, XRAMAN = 3, 1, 13
YARB, YCOUNT, YTRANS = 0, 4, 128
SPCGEN, SPCNIR, SPCUV, SPCRMN = 0, 5, 7, 11


def packed_date(year, month, day, hour, minute):
    # fdate: minutes in bits 0-5, hour 6-10, day 11-15, month 16-19, year 20-31.
    return minute | (hour << 6) | (day << 11) | (month << 16) | (year << 20)


def main_header(ftflgs, fexper, fexp, fnpts, ffirst, flast, fnsub, fxtype, fytype, comment, logoff=0):
    fields = (
        ("B", ftflgs), ("B", 0x4B), ("B", fexper), ("b", fexp), ("I", fnpts), ("d", ffirst), ("d", flast),
        ("I", fnsub), ("B", fxtype), ("B", fytype), ("B", 0), ("B", 0),
        ("I", packed_date(2024, 11, 5, 14, 30)), ("9s", b"1 nm"), ("9s", b"indep"), ("H", 0),
        ("8f", *([0.0] * 8)), ("130s", comment.encode("ascii")), ("30s", b""), ("I", logoff), ("I", 0),
        ("B", 0), ("B", 0), ("H", 0), ("f", 1.0), ("48s", b""), ("f", 0.0), ("I", 0), ("f", 0.0), ("B", 0),
        ("187s", b""),
    )
    fmt = "<" + "".join(f for f, *_ in fields)
    values = [v for _, *vs in fields for v in vs]
    data = struct.pack(fmt, *values)
    assert len(data) == 512, len(data)
    return data


def sub_header(subexp, index, npts=0, subnext=0.0):
    data = struct.pack("<BbHfffIIf4s", 0, subexp, index, 0.0, subnext, 0.0, npts, 0, 0.0, b"")
    assert len(data) == 32
    return data


def int_y(values, bits):
    """Integer ordinates with the exponent that fits the largest value:
    y = integer x 2^(exp - bits). Returns (exp, stored integers, y as read)."""
    top = max(abs(v) for v in values)
    exp = max(-127, math.frexp(top)[1] + 1) if top > 0 else 0
    scale = 2.0 ** (bits - exp)
    lim = 2 ** (bits - 1) - 1
    ints = [max(-lim, min(lim, int(round(v * scale)))) for v in values]
    return exp, ints, [i / scale for i in ints]


def f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


def lamp(x, centre, height, base):
    return [base + height * math.exp(-0.5 * ((v - centre) / 12.0) ** 2) for v in x]


def log_block(text):
    body = text.encode("ascii") + b"\0"
    head = struct.pack("<IIIII44s", 64 + len(body), 64 + len(body), 64, 0, 0, b"")
    assert len(head) == 64
    return head + body


def write(name, data, spectra, expected):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
    expected[name] = spectra


def main():
    os.makedirs(OUT, exist_ok=True)
    expected = {}

    # 1. Three spectra on one even axis, IEEE float ordinates (fexp = 0x80).
    n = 301
    first, last = 400.0, 700.0
    x = [first + (last - first) * i / (n - 1) for i in range(n)]
    data = main_header(TMULTI, SPCUV, -128, n, first, last, 3, XNMETR, YCOUNT, "three lamps")
    spectra = []
    for k in range(3):
        y = [f32(v) for v in lamp(x, 480.0 + 60 * k, 30000.0 - 5000 * k, 900.0)]
        data += sub_header(-128, k) + struct.pack("<%df" % n, *y)
        spectra.append({"x": x, "y": y})
    write("multi_even_float.spc", data, spectra, expected)

    # 2. One spectrum on a grating axis (uneven, x stored once), 32-bit
    #    integer ordinates scaled by the file's exponent; a log block.
    n = 512
    xs = [f32(900.0 + 1.6 * i - 2.5e-4 * i * i) for i in range(n)]
    exp, ints, y = int_y(lamp(xs, 1300.0, 42000.0, 1800.0), 32)
    logtext = "Operator=independent\r\nInstrument=test bench\r\n"
    body = struct.pack("<%df" % n, *xs) + sub_header(0, 0) + struct.pack("<%di" % n, *ints)
    data = main_header(TXVALS, SPCNIR, exp, n, xs[0], xs[-1], 1, XNMETR, YCOUNT, "grating axis",
                       logoff=512 + len(body))
    data += body + log_block(logtext)
    write("uneven_int32.spc", data, [{"x": xs, "y": y}], expected)

    # 3. One even spectrum with 16-bit ordinates (TSPREC), descending x.
    n = 200
    first, last = 800.0, 401.0
    x = [first + (last - first) * i / (n - 1) for i in range(n)]
    exp, ints, y = int_y(lamp(x, 600.0, 0.8, 0.05), 16)
    data = main_header(TSPREC, SPCUV, exp, n, first, last, 1, XNMETR, YARB, "sixteen bit")
    data += sub_header(0, 0) + struct.pack("<%dh" % n, *ints)
    pairs = sorted(zip(x, y))
    write("even_int16_descending.spc", data, [{"x": [p[0] for p in pairs], "y": [p[1] for p in pairs]}], expected)

    # 4. Two 16-bit spectra, each with its own exponent in its subheader.
    n = 128
    first, last = 500.0, 627.0
    x = [first + (last - first) * i / (n - 1) for i in range(n)]
    data = main_header(TSPREC | TMULTI, SPCUV, 0, n, first, last, 2, XNMETR, YTRANS, "two transmittances")
    spectra = []
    for k, height in enumerate((95.0, 3.2)):
        exp, ints, y = int_y(lamp(x, 560.0 + 10 * k, height, 0.5), 16)
        data += sub_header(exp, k) + struct.pack("<%dh" % n, *ints)
        spectra.append({"x": x, "y": y})
    write("multi_int16_subexp.spc", data, spectra, expected)

    # 5. Two spectra each with its own x (TXYXYS), different lengths, float y,
    #    and the subfile directory that such files carry (fnpts points at it).
    subs = []
    for k, (n, start, step) in enumerate(((90, 950.0, 7.0), (60, 1000.0, 9.5))):
        xs = [f32(start + step * i + 0.01 * i * i) for i in range(n)]
        y = [f32(v) for v in lamp(xs, 1200.0 + 50 * k, 5000.0, 100.0)]
        subs.append((xs, y))
    blobs = []
    for k, (xs, y) in enumerate(subs):
        n = len(xs)
        blobs.append(sub_header(-128, k, npts=n) + struct.pack("<%df" % n, *xs) + struct.pack("<%df" % n, *y))
    directory_at = 512 + sum(len(b) for b in blobs)
    data = main_header(TXVALS | TXYXYS | TMULTI, SPCNIR, -128, directory_at, 0.0, 0.0, 2, XNMETR, YCOUNT, "own axes")
    pos = 512
    directory = b""
    for b in blobs:
        data += b
        directory += struct.pack("<IIf", pos, len(b), 0.0)
        pos += len(b)
    data += directory
    write("xyxy_own_axes.spc", data, [{"x": xs, "y": y} for xs, y in subs], expected)

    # 6. A Raman spectrum on a shift axis (fxtype 13), float y.
    n = 150
    first, last = 100.0, 3100.0
    x = [first + (last - first) * i / (n - 1) for i in range(n)]
    y = [f32(v) for v in lamp(x, 1580.0, 800.0, 40.0)]
    data = main_header(0, SPCRMN, -128, n, first, last, 1, XRAMAN, YCOUNT, "raman")
    data += sub_header(-128, 0) + struct.pack("<%df" % n, *y)
    write("raman_shift.spc", data, [{"x": x, "y": y, "raman": True}], expected)

    with open(os.path.join(OUT, "expected.json"), "w") as f:
        json.dump(expected, f, indent=0)


if __name__ == "__main__":
    main()
