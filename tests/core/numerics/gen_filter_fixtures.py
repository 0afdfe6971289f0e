#!/usr/bin/python3
"""Reference vectors for the smoothing and interpolation kernels.

Run with Debian's python3 (SciPy 1.10):  /usr/bin/python3 gen_filter_fixtures.py
Writes filters_fixtures.json next to this script. NaN is stored as null.
"""
import json
import math
import os

import numpy as np
from scipy import ndimage, signal


def enc(v):
    return [None if (isinstance(a, float) and math.isnan(a)) else a for a in np.asarray(v, dtype=float).tolist()]


rng = np.random.default_rng(20240501)
noisy = (np.sin(np.linspace(0, 6, 50)) * 100 + rng.normal(0, 5, 50)).tolist()
spiky = [0.0, 1.0, 9.0, 1.0, 2.0, -3.0, 2.0, 2.0, 50.0, 2.0, 1.0, 0.0, 7.0]
with_nan = [1.0, 2.0, 3.0, float("nan"), 5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 11.0, 12.0]

gauss = []
for name, x in [("noisy", noisy), ("spiky", spiky), ("one", [4.0]), ("two", [1.0, 3.0]),
                ("three", [1.0, 2.0, 3.0]), ("nan", with_nan)]:
    for sigma in [0.5, 1.985, 3.0, 12.0, 35.0]:
        for mode, mname in [("reflect", "reflect"), ("nearest", "nearest")]:
            for truncate in [4.0, 2.0]:
                y = ndimage.gaussian_filter1d(np.array(x), sigma, mode=mode, truncate=truncate)
                gauss.append({"name": name, "x": enc(x), "sigma": sigma, "mode": mname,
                              "truncate": truncate, "y": enc(y)})

med = []
for name, x in [("noisy", noisy[:20]), ("spiky", spiky), ("short", [5.0, 1.0, 3.0]),
                ("const", [2.0] * 8), ("negative", [-1.0, -5.0, -2.0, -8.0, -3.0, -1.0])]:
    for k in [1, 3, 5, 7]:
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            y = signal.medfilt(np.array(x), k)
        med.append({"name": name, "x": enc(x), "kernel": k, "y": enc(y)})

sav = []
cubic = (np.arange(9.0) ** 3 / 10 - np.arange(9.0)).tolist()
long60 = (np.cos(np.linspace(0, 9, 60)) * 50 + rng.normal(0, 2, 60)).tolist()
for name, x, w, p, d, delta in [
    ("noisy_5_2", noisy, 5, 2, 0, 1.0), ("noisy_7_3", noisy, 7, 3, 0, 1.0),
    ("noisy_11_3", noisy, 11, 3, 0, 1.0), ("noisy_5_2_d1", noisy, 5, 2, 1, 0.5),
    ("noisy_9_4_d2", noisy, 9, 4, 2, 2.0), ("noisy_even_4_2", noisy, 4, 2, 0, 1.0),
    ("noisy_even_6_3", noisy, 6, 3, 0, 1.0), ("cubic_full_window", cubic, 9, 3, 0, 1.0),
    ("cubic_5_3", cubic, 5, 3, 0, 1.0), ("long_51_3", long60, 51, 3, 0, 1.0),
    ("long_27_3", long60, 27, 3, 0, 1.0), ("spiky_3_0", spiky, 3, 0, 0, 1.0),
    ("deriv_above_order", spiky, 5, 1, 2, 1.0), ("spiky_1_0", spiky, 1, 0, 0, 1.0)]:
    y = signal.savgol_filter(np.array(x), w, p, deriv=d, delta=delta, mode="interp")
    sav.append({"name": name, "x": enc(x), "window": w, "polyorder": p, "deriv": d,
                "delta": delta, "y": enc(y)})
sav_errors = []
for x, w, p in [([1.0, 2.0, 3.0, 4.0], 5, 2), ([1.0, 2.0, 3.0, 4.0, 5.0], 5, 5), ([1.0] * 7, 3, 4)]:
    try:
        signal.savgol_filter(np.array(x), w, p, mode="interp")
        raise SystemExit("expected a failure")
    except ValueError:
        sav_errors.append({"x": x, "window": w, "polyorder": p})

xt = [400.0, 401.0, 402.5, 405.0, 405.0, 410.0]
yt = [1.0, 3.0, -2.0, 6.0, 8.0, 0.5]
xq = [399.0, 400.0, 400.25, 401.0, 402.0, 404.99, 405.0, 407.5, 410.0, 410.5]
interp = {"x": xt, "y": yt, "xq": xq,
          "clamped": enc(np.interp(xq, xt, yt))}

pct = []
for name, x in [("noisy", noisy), ("with_nan", with_nan), ("two", [3.0, 1.0]), ("one", [7.5])]:
    arr = np.array(x)
    fin = arr[np.isfinite(arr)]
    for q in [0.0, 10.0, 25.0, 50.0, 90.0, 99.5, 100.0]:
        pct.append({"name": name, "x": enc(x), "q": q, "y": float(np.percentile(fin, q))})
    pct.append({"name": name, "x": enc(x), "q": "median", "y": float(np.median(fin))})

out = {"gaussian": gauss, "medfilt": med, "savgol": sav, "savgol_errors": sav_errors,
       "interp": interp, "percentile": pct}
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "filters_fixtures.json"), "w") as f:
    json.dump(out, f, indent=0)
