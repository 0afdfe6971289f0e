#!/usr/bin/python3
"""Synthetic lamp spectra for the light-source classifier, each with the kind
of lamp it is.

Run with Debian's python3 (NumPy/SciPy):
    /usr/bin/python3 gen_source_classify_fixtures.py
Writes source_classify_fixtures.json next to this script and prints, for every
lamp and noise level, the true kind and the kind that the bare decision table
(continuity above zero, sharp/broad peak counts, first rule that holds) gives.

Every lamp is drawn on the axis of a silicon spectrometer, 350-1050 nm in
0.35 nm steps, scaled to a maximum of 1000 counts (whole counts), with white noise of 0.1 %,
1 % and 3 % of that maximum. The kinds:
- led: one band of a single-colour LED (blue, green, red) on a dark background;
- white_led: blue pump and the broad phosphor band;
- discharge: Hg-Ar lines 0.6 nm wide on a dark background, on a flat pedestal
  of 2 % or 3 % of the strongest line, on a drift that rises to 5 %, and a
  sodium/neon-like lamp with few lines;
- mixed: a halogen continuum with sodium, lithium and potassium lines on it
  (the lines 3 to 13 times the continuum beneath them);
- thermal: halogen lamps at 2800 K and 3200 K;
- fluorescence: broad log-normal emission bands (red and green).
"""
import json
import math
import os

import numpy as np
from scipy import signal

NOISE_LEVELS = (0.001, 0.01, 0.03)
PEAK_COUNTS = 1000.0
FWHM_PER_SIGMA = 2.0 * math.sqrt(2.0 * math.log(2.0))

WL = 350.0 + 0.35 * np.arange(2001)

HG_AR = [(404.66, 0.35), (435.83, 0.8), (546.07, 1.0), (576.96, 0.3), (579.07, 0.33), (696.54, 0.12),
         (706.72, 0.08), (738.40, 0.1), (763.51, 0.45), (772.38, 0.15), (794.82, 0.12), (811.53, 0.35),
         (842.46, 0.18), (912.30, 0.2)]


def gauss_fwhm(x, x0, fwhm, a):
    s = fwhm / FWHM_PER_SIGMA
    return a * np.exp(-0.5 * ((x - x0) / s) ** 2)


def asym(x, x0, fwhm_l, fwhm_r, a):
    s = np.where(x < x0, fwhm_l, fwhm_r) / FWHM_PER_SIGMA
    return a * np.exp(-0.5 * ((x - x0) / s) ** 2)


def lognormal_band(x, peak, s, a):
    # Log-normal emission band with its maximum at `peak`.
    mu = math.log(peak) + s * s
    v = np.exp(-0.5 * ((np.log(x) - mu) / s) ** 2) / x
    return a * v / v.max()


def planck(wl_nm, t):
    lam = wl_nm * 1e-3
    return 1.0 / (lam ** 5 * (np.exp(14388.0 / (lam * t)) - 1.0))


def lines(x, table, fwhm=0.6):
    y = np.zeros_like(x)
    for c, a in table:
        y += gauss_fwhm(x, c, fwhm, a)
    return y


def clean_spectra():
    x = WL
    hg = lines(x, HG_AR)
    lamp = planck(x, 2800.0)
    lamp = lamp / lamp.max()
    metal = [(589.0, 1.0), (589.6, 0.8), (670.8, 0.7), (766.5, 0.6), (818.3, 0.5), (819.5, 0.45)]
    return [
        ("led_blue", "led", asym(x, 455.0, 20.0, 24.0, 1.0)),
        ("led_green", "led", asym(x, 525.0, 30.0, 36.0, 1.0)),
        ("led_red", "led", asym(x, 630.0, 15.0, 18.0, 1.0)),
        ("white_led", "led", asym(x, 450.0, 18.0, 24.0, 1.0) + asym(x, 560.0, 90.0, 140.0, 0.55)),
        ("hg_ar", "discharge", hg),
        ("hg_ar_pedestal_2pc", "discharge", hg + 0.02),
        ("hg_ar_pedestal_3pc", "discharge", hg + 0.03),
        ("hg_ar_drift_5pc", "discharge", hg + 0.05 * (x - x[0]) / (x[-1] - x[0])),
        ("neon_few_lines", "discharge", lines(x, [(585.25, 0.6), (640.22, 1.0), (703.24, 0.5)], 0.8) + 0.01),
        ("halogen_lines", "mixed", lamp / 5.0 + lines(x, metal, 1.0)),
        ("halogen_lines_strong_lamp", "mixed", lamp / 2.5 + lines(x, metal, 1.0)),
        ("halogen_2800k", "thermal", lamp),
        ("halogen_3200k", "thermal", planck(x, 3200.0)),
        ("fluorescence_red", "fluorescence", lognormal_band(x, 640.0, 0.07, 1.0)),
        ("fluorescence_green", "fluorescence", lognormal_band(x, 525.0, 0.08, 1.0)),
    ]


def counts(v):
    # Whole counts, as the detector's converter gives them.
    return np.rint(v)


# ---- the bare decision table, for the record of what it gives -------------

def spacing(nm, dw):
    return max(1, int(math.floor(nm / dw)))


def table_kind(wl, irr):
    S = np.maximum(signal.savgol_filter(irr, 7, 3), 0.0)
    S = S / (S.max() + 1e-12)
    dw = float(np.mean(np.diff(wl)))
    w = math.floor(8 / dw)
    sharp, _ = signal.find_peaks(S, height=0.05, distance=spacing(2.0, dw), prominence=0.05, width=(0, w))
    broad, _ = signal.find_peaks(S, height=0.05, distance=spacing(30.0, dw), prominence=0.05, width=(w, None))
    cont = float(np.mean(S > 0.02))
    if len(sharp) >= 3 and cont < 0.7:
        return "discharge"
    if len(sharp) >= 2 and len(broad) >= 1:
        return "mixed"
    if len(broad) == 1 and cont > 0.5:
        i = broad[0]
        if i < 0.4 * len(S) and i > 0 and S[i:].mean() > 0.3 * S[:i].mean():
            return "thermal"
        return "led"
    if cont > 0.8 and len(sharp) < 2:
        return "thermal"
    if len(broad) >= 1:
        return "fluorescence"
    return "thermal"


def main():
    rng = np.random.default_rng(3012)
    cases = []
    for name, kind, y in clean_spectra():
        y = PEAK_COUNTS * y / y.max()
        for level in NOISE_LEVELS:
            irr = counts(y + rng.normal(0.0, level * PEAK_COUNTS, y.size))
            cases.append({"name": name, "kind": kind, "noise": level, "table_kind": table_kind(WL, irr),
                          "irr": [int(v) for v in irr]})
    out = {"wl0": float(WL[0]), "step": 0.35, "n": int(WL.size), "cases": cases}
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "source_classify_fixtures.json"), "w") as f:
        json.dump(out, f, separators=(",", ":"))
    for c in cases:
        print("%-26s %5.1f%%  %-13s %s" % (c["name"], 100 * c["noise"], c["kind"], c["table_kind"]))


if __name__ == "__main__":
    main()
