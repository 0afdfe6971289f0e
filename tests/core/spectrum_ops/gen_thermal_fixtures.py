#!/usr/bin/python3
"""Reference values for the thermal (Planck) fit and the despiking median.

Run with Debian's python3 (SciPy):  /usr/bin/python3 gen_thermal_fixtures.py
Writes thermal_fixtures.json next to this script. The fit is computed with
scipy.optimize.least_squares (trust-region reflective, bounds) on the trimmed
segment means divided by their largest magnitude (A starting from 380 in the
data's unit), A scaled back afterwards, so
the temperature does not depend on the data's unit; the blend uses
scipy.signal.savgol_filter(7, 3). "scales" holds noiseless Planck curves of
three temperatures at five peak values with the temperature the fit finds
with and without that normalisation.
"""
import json
import math
import os

import numpy as np
from scipy import ndimage, optimize, signal


def enc(v):
    return [None if (isinstance(a, float) and math.isnan(a)) else a
            for a in np.asarray(v, dtype=float).tolist()]


def planck(lam_um, A, C2):
    x = np.clip(C2 / lam_um, 0.0, 500.0)
    return A / (lam_um ** 5 * (np.exp(x) - 1.0))


def segment_means(wl, irr, seg):
    out = []
    for s in np.arange(wl.min(), wl.max(), seg):
        m = (wl >= s) & (wl < s + seg)
        v = np.sort(irr[m])
        if v.size < 3:
            continue
        if v.size >= 5:
            v = v[1:-1]
        out.append((s + seg / 2.0, float(np.mean(v))))
    return out


def planck_fit(x, y, normalise=True):
    scale = float(np.max(np.abs(y))) if normalise else 1.0
    if not (scale > 0 and np.isfinite(scale)):
        scale = 1.0
    res = optimize.least_squares(lambda p: y / scale - planck(x, p[0], p[1]),
                                 x0=[min(max(380.0 / scale, 1e-15), 100000.0), 4.67],
                                 bounds=([1e-15, 2.0], [100000.0, 12.0]), method="trf",
                                 max_nfev=50000)
    return res.x[0] * scale, res.x[1]


def fit(wl, irr, weight, seg):
    pts = segment_means(wl, irr, seg)
    x = np.array([p[0] for p in pts]) * 0.001
    y = np.array([p[1] for p in pts])
    A, C2 = planck_fit(x, y)
    curve = planck(wl * 0.001, A, C2)
    if weight < 1.0:
        curve = curve * weight + signal.savgol_filter(irr, 7, 3) * (1.0 - weight)
    model_seg = planck(x, A, C2)
    ss_tot = float(np.sum((y - y.mean()) ** 2))
    r2 = 1.0 - float(np.sum((y - model_seg) ** 2)) / ss_tot if ss_tot > 0 else 0.0
    resid = irr - curve
    return {"seg_x": [p[0] for p in pts], "seg_y": [p[1] for p in pts], "A": float(A),
            "C2": float(C2), "T_eff": 14388.0 / float(C2), "R2": r2,
            "noise_std": float(np.std(resid)), "irr_fit": enc(curve)}


rng = np.random.default_rng(7)
cases = []

wl = np.arange(400.0, 1700.0, 1.5)
irr = planck(wl * 0.001, 250.0, 14388.0 / 2850.0) * (1.0 + rng.normal(0, 0.02, wl.size))
cases.append(("halogen_noisy", wl, irr, 0.8, 80.0))

wl = np.arange(900.0, 1400.0, 3.1)
irr = planck(wl * 0.001, 90.0, 14388.0 / 3100.0) + rng.normal(0, 0.01, wl.size)
cases.append(("ingaas_window", wl, irr, 0.92, 80.0))

wl = np.arange(350.0, 900.0, 2.0)
irr = (wl / 350.0) ** -8.0 * 5.0
cases.append(("steep_blue", wl, irr, 0.8, 80.0))

wl = np.arange(500.0, 1000.0, 2.5)
irr = planck(wl * 0.001, 40.0, 14388.0 / 2400.0) * (1.0 + rng.normal(0, 0.05, wl.size))
cases.append(("coarse_segments", wl, irr, 1.0, 50.0))

thermal = []
for name, wl, irr, weight, seg in cases:
    d = fit(wl, irr, weight, seg)
    d.update({"name": name, "wl": enc(wl), "irr": enc(irr), "planck_weight": weight,
              "seg_width": seg})
    thermal.append(d)

scales = []
wl = np.arange(400.0, 1100.0, 1.0)
for T in (2200.0, 2800.0, 3200.0):
    shape = planck(wl * 0.001, 1.0, 14388.0 / T)
    for peak in (1.0, 10.0, 100.0, 1000.0, 30000.0):
        irr = shape / shape.max() * peak
        pts = segment_means(wl, irr, 80.0)
        x = np.array([p[0] for p in pts]) * 0.001
        y = np.array([p[1] for p in pts])
        scales.append({"T": T, "peak": peak, "T_fit": 14388.0 / planck_fit(x, y)[1],
                       "T_unnormalised": 14388.0 / planck_fit(x, y, False)[1]})
        print("T %.0f peak %g: %.1f K (without normalising %.1f K)" % (T, peak, scales[-1]["T_fit"],
                                                                    scales[-1]["T_unnormalised"]))

despike = []
noisy = (np.sin(np.linspace(0, 5, 30)) * 10 + rng.normal(0, 1, 30)).tolist()
spiky = [0.0, 1.0, 9.0, 1.0, 2.0, -3.0, 2.0, 2.0, 50.0, 2.0, 1.0, 0.0, 7.0]
for name, x in [("noisy", noisy), ("spiky", spiky), ("one", [4.0]), ("two", [1.0, 3.0]),
                ("four", [5.0, -1.0, 3.0, 8.0])]:
    for kernel in [1, 3, 4, 5, 6]:
        k = max(kernel | 1, 3)
        y = ndimage.median_filter(np.array(x), size=k, mode="nearest")
        despike.append({"name": name, "x": enc(x), "kernel": kernel, "y": enc(y)})

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "thermal_fixtures.json"), "w") as f:
    json.dump({"thermal": thermal, "despike": despike, "scales": scales}, f, indent=1)
