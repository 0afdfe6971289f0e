#!/usr/bin/python3
"""Reference results of scipy.signal.find_peaks / peak_prominences / peak_widths.

Run with Debian's python3 (SciPy 1.10):  /usr/bin/python3 gen_peak_fixtures.py
Writes peak_fixtures.json next to this script. NaN is stored as null; an
absent option is left out of "opts".
"""
import json
import math
import os
import warnings

import numpy as np
from scipy import signal

warnings.simplefilter("ignore")  # zero-prominence / zero-width warnings are expected


def enc(v):
    return [None if (isinstance(a, float) and math.isnan(a)) else a for a in np.asarray(v, dtype=float).tolist()]


nan = float("nan")
rng = np.random.default_rng(7)
t = np.linspace(0, 1, 120)
multi = (100 * np.exp(-((t - 0.2) / 0.03) ** 2) + 60 * np.exp(-((t - 0.55) / 0.05) ** 2)
         + 30 * np.exp(-((t - 0.8) / 0.01) ** 2) + rng.normal(0, 2, t.size)).tolist()

signals = {
    "empty": [],
    "one": [1.0],
    "two": [1.0, 2.0],
    "three": [1.0, 3.0, 1.0],
    "rising": [1.0, 2.0, 3.0, 4.0],
    "edge_max": [5.0, 1.0, 2.0, 1.0, 5.0],
    "plateau_even": [0.0, 2.0, 2.0, 0.0, 1.0, 0.0],
    "plateau_odd": [0.0, 3.0, 3.0, 3.0, 1.0],
    "plateau_edge": [0.0, 2.0, 2.0, 2.0],
    "plateau_step": [0.0, 2.0, 2.0, 3.0, 0.0],
    "equal_heights": [0.0, 5.0, 0.0, 5.0, 0.0, 5.0, 0.0, 5.0, 0.0],
    "mixed_heights": [0.0, 4.0, 0.0, 6.0, 1.0, 6.0, 0.0, 3.0, 2.0, 7.0, 0.0],
    "nan_inside": [0.0, 3.0, nan, 4.0, 1.0, 5.0, 0.0, nan, 2.0, 0.0],
    "nan_next": [nan, 2.0, 1.0, 3.0, nan],
    "negative": [-5.0, -1.0, -4.0, -2.0, -3.0, -0.5, -6.0],
    "multi": multi,
}

cases = []


def add(name, opts, **kw):
    x = np.array(signals[name])
    peaks, props = signal.find_peaks(x, **kw)
    rec = {"signal": name, "opts": opts, "peaks": peaks.tolist(), "heights": enc(x[peaks])}
    for key in ["prominences", "left_bases", "right_bases", "widths", "width_heights", "left_ips", "right_ips"]:
        if key in props:
            rec[key] = enc(props[key]) if "bases" not in key else props[key].tolist()
    cases.append(rec)


for name in signals:
    add(name, {})
    add(name, {"prominence_min": 0.0}, prominence=0.0)
    add(name, {"width_min": 0.0}, width=0.0)
for name in ["equal_heights", "mixed_heights", "plateau_even", "multi", "nan_inside"]:
    for d in [1.0, 2.0, 2.5, 4.0, 30.0]:
        add(name, {"distance": d}, distance=d)
add("multi", {"height_min": 20.0}, height=20.0)
add("multi", {"height_min": 10.0, "height_max": 70.0}, height=(10.0, 70.0))
add("multi", {"threshold_min": 1.5}, threshold=1.5)
add("mixed_heights", {"threshold_min": 2.0}, threshold=2.0)
add("multi", {"prominence_min": 5.0}, prominence=5.0)
add("multi", {"prominence_min": 5.0, "prominence_max": 70.0}, prominence=(5.0, 70.0))
add("multi", {"prominence_min": 5.0, "wlen": 15}, prominence=5.0, wlen=15)
add("multi", {"prominence_min": 5.0, "wlen": 2}, prominence=5.0, wlen=2)
add("multi", {"width_min": 3.0, "rel_height": 0.5}, width=3.0)
add("multi", {"width_min": 1.0, "width_max": 6.0, "rel_height": 1.0}, width=(1.0, 6.0), rel_height=1.0)
add("multi", {"width_min": 0.0, "rel_height": 0.0}, width=0.0, rel_height=0.0)
add("multi", {"distance": 10.0, "prominence_min": 3.0, "width_min": 2.0, "height_min": 5.0},
    distance=10.0, prominence=3.0, width=2.0, height=5.0)
add("mixed_heights", {"prominence_min": 1.0, "wlen": 3}, prominence=1.0, wlen=3)
add("mixed_heights", {"prominence_min": 1.0, "wlen": 4}, prominence=1.0, wlen=4)
add("negative", {"width_min": 0.0, "rel_height": 0.75}, width=0.0, rel_height=0.75)

# Direct calls with arbitrary indices, including edges and a NaN sample.
direct = []
for name, peaks, wlen, rel in [("multi", [0, 10, 24, 66, 96, 119], -1, 0.5),
                               ("multi", [24, 66, 96], 21, 1.0),
                               ("mixed_heights", [0, 1, 3, 5, 9, 10], -1, 0.3),
                               ("nan_inside", [1, 2, 3, 5], -1, 0.5),
                               ("plateau_odd", [1, 2, 3], 2, 0.5)]:
    x = np.array(signals[name])
    pr = signal.peak_prominences(x, peaks, wlen=None if wlen < 0 else wlen)
    w = signal.peak_widths(x, peaks, rel_height=rel, prominence_data=pr)
    direct.append({"signal": name, "peaks": peaks, "wlen": wlen, "rel_height": rel,
                   "prominences": enc(pr[0]), "left_bases": pr[1].tolist(), "right_bases": pr[2].tolist(),
                   "widths": enc(w[0]), "width_heights": enc(w[1]), "left_ips": enc(w[2]), "right_ips": enc(w[3])})

out = {"signals": {k: enc(v) for k, v in signals.items()}, "find_peaks": cases, "direct": direct}
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "peak_fixtures.json"), "w") as f:
    json.dump(out, f, indent=0)
