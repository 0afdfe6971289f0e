#!/usr/bin/python3
"""Reference texts of Python's float repr() and C-locale printf formats.

Run with Debian's python3:  /usr/bin/python3 gen_number_text_fixtures.py
Writes number_text_fixtures.json next to this script. Every value is stored as
the hex text of its bits so no reader's own number parsing takes part.
"""
import json
import math
import os
import random
import struct

rng = random.Random(12)
values = [0.0, -0.0, 1.0, -1.0, 0.5, 1.5, 2.5, 0.125, 150.0, 12.5, -5.5, 100000.0, 123.456, 0.1 + 0.2,
          1.0 / 3, 1e-4, 1e-5, 9.999e-5, 0.0001, 1e15, 1e16, 9999999999999998.0, 1e16 - 2, 123456789.0,
          1.5e300, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 1e22, 1e23,
          math.nan, -math.nan, math.inf, -math.inf, 0.005, 0.015, 0.025, 2.675, 1234.5678, 12.5]
for _ in range(150):
    mant = rng.uniform(1.0, 10.0) * rng.choice([1, -1])
    values.append(mant * 10.0 ** rng.randint(-8, 20))
for _ in range(30):  # few significant digits, as measured values often have
    values.append(round(rng.uniform(-2000, 2000), rng.randint(0, 4)))


def bits(v):
    return "%016x" % struct.unpack("<Q", struct.pack("<d", v))[0]


cases = []
for v in values:
    case = {"bits": bits(v), "repr": repr(v)}
    # C's printf writes a NaN with its sign bit set as "-nan", Python as "nan":
    # no reference for the printf forms there.
    if not (math.isnan(v) and math.copysign(1.0, v) < 0):
        case.update({"f0": "%.0f" % v, "f2": "%.2f" % v, "f4": "%.4f" % v, "e4": "%.4e" % v})
    cases.append(case)
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "number_text_fixtures.json"), "w") as f:
    json.dump(cases, f, indent=0)
