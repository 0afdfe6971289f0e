#!/usr/bin/python3
"""Noisy discharge spectra for the line fit and its peak picking.

Run with Debian's python3 (SciPy):  /usr/bin/python3 gen_discharge_noise_fixtures.py
Writes discharge_noise_fixtures.json next to this script.

"solver": 4 Gaussian lines with 1 % noise, started from every local maximum
above the 60th percentile (some forty starts, most of whose heights end on
their lower bound). scipy.optimize.least_squares (trust-region reflective)
converges there; the bounded solver must too, to the same cost.

"table": spectra with known lines (noise from 0.1 % to 1 % of the strongest
line, saturated tops, a pedestal) and what the line fit must find: every line
within ±1, R² ≥ 0.99, positions within 0.05 nm. The reference column is the
fit written with SciPy: lines must stand six robust noise deviations (MAD of
the first differences) above their bases, and a saturated run is one line.
"""
import json
import math
import os

import numpy as np
from scipy import optimize, signal, special

FWHM_PER_SIGMA = 2.0 * math.sqrt(2.0 * math.log(2.0))


def gauss_fwhm(x, x0, f, a):
    return a * np.exp(-0.5 * ((x - x0) / (f / FWHM_PER_SIGMA)) ** 2)


def gauss_jac(x, p):
    J = np.zeros((x.size, len(p)))
    for j in range(0, len(p), 3):
        x0, f, a = p[j:j + 3]
        s = f / FWHM_PER_SIGMA
        z = (x - x0) / s
        e = np.exp(-0.5 * z * z)
        J[:, j], J[:, j + 1], J[:, j + 2] = a * e * z / s, a * e * z * z / f, e
    return J


def voigt(x, x0, fg, fl, a):
    s, g = fg / FWHM_PER_SIGMA, fl / 2.0
    return a * special.voigt_profile(x - x0, s, g) / special.voigt_profile(0.0, s, g)


def sum_of(prof, k):
    return lambda x, p: sum(prof(x, *p[j:j + k]) for j in range(0, len(p), k))


def r2(y, fit):
    return 1.0 - float(np.sum((y - fit) ** 2)) / float(np.sum((y - y.mean()) ** 2))


def robust_noise(y):
    d = np.diff(y)
    return 1.482602218505602 * float(np.median(np.abs(d - np.median(d)))) / math.sqrt(2.0)


def background(wl, irr, pk, dw):
    deg = min(3, max(1, pk.size - 1))
    hw = max(5, int(math.floor(10 / dw)))
    mask = np.ones(wl.size, bool)
    for p in pk:
        mask[max(0, p - hw):p + hw] = False
    bg = np.zeros_like(irr)
    if mask.sum() > deg + 1:
        bg = np.maximum(np.polyval(np.polyfit(wl[mask], irr[mask], deg), wl), 0.0)
    return bg


def part_peaks(wl, irr):
    S = np.maximum(signal.savgol_filter(irr, 5, 2), 0.0)
    dw = float(np.mean(np.diff(wl)))
    thr = np.percentile(S, 60)
    pk, _ = signal.find_peaks(S, height=thr, distance=max(1, int(2.0 / dw)), prominence=0.3 * thr)
    return pk


def robust_peaks(wl, irr, min_distance_nm=2.0):
    S = np.maximum(signal.savgol_filter(irr, 5, 2), 0.0)
    dw = float(np.mean(np.diff(wl)))
    distance = max(1, int(math.floor(min_distance_nm / dw)))
    thr = np.percentile(S, 60)
    prom = max(0.3 * thr, 6.0 * robust_noise(irr))
    pk, _ = signal.find_peaks(S, height=thr, distance=distance, prominence=prom)
    # A saturated run (two or more samples at the maximum, gaps up to the
    # peak spacing) is one line at its middle; the filter's ringing at its
    # corners is not a line.
    top = np.flatnonzero(irr >= irr.max())
    runs = []
    for i in top:
        if runs and i - runs[-1][1] <= distance:
            runs[-1][1] = i
        else:
            runs.append([i, i])
    for a, b in runs:
        if b > a:
            pk = pk[(pk < a - 2) | (pk > b + 2)]
            pk = np.append(pk, (a + b) // 2)
    if pk.size == 0:
        pk = np.array([int(np.argmax(S))])
    return np.sort(pk)


def fit_voigt_lines(wl, irr, pk):
    dw = float(np.mean(np.diff(wl)))
    bg = background(wl, irr, pk, dw)
    net = np.maximum(irr - bg, 0.0)
    p0, lo, hi = [], [], []
    for p in pk:
        x0, h = wl[p], net[p]
        p0 += [x0, 0.8, 0.35, h]
        lo += [x0 - 5, 0.05, 0.0, 0.0]
        hi += [x0 + 5, 50.0, 50.0, 5 * h + 1e-6]
    f = sum_of(voigt, 4)
    r = optimize.least_squares(lambda p: f(wl, p) - net, p0, bounds=(lo, hi), method="trf", max_nfev=20000)
    assert r.status > 0, r.message
    return r.x, r2(irr, f(wl, r.x) + bg)


def spectrum(wl, lines, noise, rng, pedestal=0.0, clip=None):
    y = pedestal + sum(gauss_fwhm(wl, c, f, a) for c, f, a in lines)
    y = y + rng.normal(0.0, noise, wl.size)
    if clip is not None:
        y = np.minimum(y, clip)
    return np.array([float("%.7g" % v) for v in y])


def main():
    wl = np.round(np.arange(480.0, 640.0001, 0.5), 6)
    four = [(500.3, 1.2, 1.0), (533.7, 0.9, 0.6), (571.2, 1.5, 0.8), (612.9, 1.1, 0.4)]
    out = {"wl0": 480.0, "step": 0.5, "n": int(wl.size), "solver": [], "table": []}

    for seed in (0, 3, 7):
        y = spectrum(wl, four, 0.01, np.random.default_rng(seed))
        pk = part_peaks(wl, y)
        dw = 0.5
        net = np.maximum(y - background(wl, y, pk, dw), 0.0)
        p0, lo, hi = [], [], []
        for p in pk:
            p0 += [wl[p], 1.0, net[p]]
            lo += [wl[p] - 5, 0.05, 0.0]
            hi += [wl[p] + 5, 50.0, 5 * net[p] + 1e-6]
        f = sum_of(gauss_fwhm, 3)
        r = optimize.least_squares(lambda p: f(wl, p) - net, p0, jac=lambda p: gauss_jac(wl, p), bounds=(lo, hi),
                                   method="trf", max_nfev=20000)
        assert r.status > 0, r.message
        out["solver"].append({"seed": seed, "irr": y.tolist(), "net": net.tolist(), "start": p0, "lower": lo,
                              "upper": hi, "cost": float(r.cost), "nfev": int(r.nfev)})
        print("solver", seed, len(pk), r.nfev, r.cost, flush=True)

    seven = [(487.1, 0.9, 0.15), (505.6, 1.1, 1.0), (521.3, 0.8, 0.3), (546.1, 1.0, 0.7), (577.0, 1.2, 0.08),
             (596.4, 0.9, 0.45), (627.8, 1.0, 0.2)]
    cases = []
    for seed in range(4):
        cases.append(("4 lines, 1 %% noise, seed %d" % seed, four, 0.01, seed, 0.0, None))
    for seed in range(2):
        cases.append(("7 lines, 0.1 %% noise, seed %d" % seed, seven, 0.001, 10 + seed, 0.0, None))
    cases.append(("7 lines, 0.3 % noise on a 2 % pedestal", seven, 0.003, 20, 0.02, None))
    sat = [(500.3, 1.2, 1.0), (533.7, 2.0, 3.5), (571.2, 1.5, 0.8), (612.9, 1.6, 2.5)]
    cases.append(("4 lines, two saturated, 0.2 % noise", sat, 0.002, 30, 0.0, 1.0))
    for name, lines, noise, seed, ped, clip in cases:
        y = spectrum(wl, lines, noise, np.random.default_rng(seed), ped, clip)
        pk = robust_peaks(wl, y)
        p, R2 = fit_voigt_lines(wl, y, pk)
        out["table"].append({"name": name, "irr": y.tolist(), "lines": [c for c, _, _ in lines],
                             "saturated": clip is not None, "part_rule_count": int(part_peaks(wl, y).size),
                             "scipy_count": int(pk.size), "scipy_R2": R2,
                             "scipy_positions": [float(v) for v in p[0::4]]})
        print(name, "part rule:", part_peaks(wl, y).size, "robust:", pk.size, "R2 %.4f" % R2, flush=True)

    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "discharge_noise_fixtures.json"), "w") as fh:
        json.dump(out, fh, separators=(",", ":"))


if __name__ == "__main__":
    main()
