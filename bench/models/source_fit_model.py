#!/usr/bin/python3
"""SciPy counterpart of source_fit_bench: fit_spectrum(..., "auto") written
with scipy.signal / scipy.optimize.least_squares (trust-region reflective,
SciPy's default tolerances and finite-difference Jacobians, as curve_fit
would run it), timed on the spectra the C++ benchmark wrote.

Usage: /usr/bin/python3 source_fit_model.py DATA.bin
DATA.bin: little-endian float64 blocks, each led by its sample count n,
then n wavelengths and n values. Prints one JSON object with, per block in
order, the source type chosen and the median milliseconds of a fit (a
fit of a second or more is timed once).
The algorithms are the ones the test fixtures are generated with
(tests/core/spectrum_ops/gen_source_fit_fixtures.py).
"""
import json
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "core", "spectrum_ops"))
import gen_source_fit_fixtures as fits  # noqa: E402

fits.TOL = {}  # SciPy's defaults, as a user's script would run


def read_blocks(path):
    raw = np.fromfile(path, dtype="<f8")
    blocks, pos = [], 0
    while pos < raw.size:
        n = int(raw[pos])
        blocks.append((raw[pos + 1:pos + 1 + n], raw[pos + 1 + n:pos + 1 + 2 * n]))
        pos += 1 + 2 * n
    return blocks


def main():
    out = []
    for wl, irr in read_blocks(sys.argv[1]):
        t = time.perf_counter()
        kind = fits.auto_fit(wl, irr)
        times = [(time.perf_counter() - t) * 1000.0]
        # Fits of a second or more are timed once: their spread is small
        # beside their length, and repeats would take minutes.
        while times[0] < 1000.0 and len(times) < 6:
            t = time.perf_counter()
            fits.auto_fit(wl, irr)
            times.append((time.perf_counter() - t) * 1000.0)
        if len(times) > 1:
            times = times[1:]
        out.append({"type": kind, "ms": float(np.median(times))})
    print(json.dumps(out))


if __name__ == "__main__":
    main()
