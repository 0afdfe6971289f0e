#!/usr/bin/python3
"""Widths of a Gaussian peak on a pedestal, for the FWHM measurement.

Run with Debian's python3 (SciPy):  /usr/bin/python3 gen_fwhm_fixtures.py
Writes fwhm_fixtures.json next to this script. A Gaussian of FWHM 10 nm and
height 1000 at 550 nm, sampled every 0.5 nm over 500-600 nm, on a flat
pedestal of 0, 10 and 30 % of its height, noiseless and with noise of 0.2 %.
"scipy_width" is scipy.signal.peak_widths at half the prominence (the height
above the higher of the two side minima), an independent measure of the same
half height above the baseline; "zero_width" is the width at half the peak
value counted from zero, which the pedestal widens.
"""
import json
import math
import os

import numpy as np
from scipy import signal


def crossing_width(x, y, p, half):
    k = p
    while not (y[k - 1] <= half <= y[k]):
        k -= 1
    left = x[k - 1] + (half - y[k - 1]) / (y[k] - y[k - 1]) * (x[k] - x[k - 1])
    k = p
    while not (y[k] >= half >= y[k + 1]):
        k += 1
    right = x[k] + (y[k] - half) / (y[k] - y[k + 1]) * (x[k + 1] - x[k])
    return right - left


def main():
    x = 500.0 + 0.5 * np.arange(201)
    sigma = 10.0 / (2.0 * math.sqrt(2.0 * math.log(2.0)))
    rng = np.random.default_rng(55)
    cases = []
    for noise in (0.0, 2.0):
        for pedestal in (0.0, 0.1, 0.3):
            y = 1000.0 * np.exp(-0.5 * ((x - 550.0) / sigma) ** 2) + 1000.0 * pedestal
            y = np.array([float("%.9g" % v) for v in y + rng.normal(0.0, noise, x.size)])
            p = int(np.argmax(y))
            w, _, _, _ = signal.peak_widths(y, [p], rel_height=0.5)
            cases.append({"pedestal": pedestal, "noise": noise, "y": y.tolist(),
                          "scipy_width": float(w[0]) * 0.5,
                          "width": crossing_width(x, y, p, y.min() + (y[p] - y.min()) / 2.0),
                          "zero_width": crossing_width(x, y, p, y[p] / 2.0)})
            print("pedestal %.0f %%, noise %g: %.4f nm (SciPy %.4f nm, from zero %.4f nm)" % (
                100 * pedestal, noise, cases[-1]["width"], cases[-1]["scipy_width"], cases[-1]["zero_width"]))
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "fwhm_fixtures.json"), "w") as fh:
        json.dump({"x0": 500.0, "step": 0.5, "cases": cases}, fh, separators=(",", ":"))


if __name__ == "__main__":
    main()
