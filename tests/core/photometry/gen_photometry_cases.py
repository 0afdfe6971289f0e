#!/usr/bin/python3
"""Writes photometry_model_cases.json: a few hundred random spectra (LED-like
bands, lamps, line spectra; random sampling and range) described by their
parameters, with the metrics the NumPy model in photometry_model.py gives.

    /usr/bin/python3 tests/core/photometry/gen_photometry_cases.py
"""
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import photometry_model as model  # noqa: E402


def spectrum(case):
    wl = case["start"] + case["step"] * np.arange(case["n"])
    v = np.zeros_like(wl)
    for kelvin, amp in case.get("planck", []):
        v += amp * model.planck(wl, kelvin) / model.planck(560.0, kelvin)
    for c, sigma, amp in case.get("gauss", []):
        v += amp * np.exp(-0.5 * ((wl - c) / sigma) ** 2)
    return wl, v


def random_case(rng, kind):
    step = float(rng.choice([0.25, 0.5, 1.0, 2.0, 5.0]) * rng.uniform(0.8, 1.2))
    start = float(rng.uniform(330.0, 380.0))
    end = float(rng.uniform(780.0, 900.0))
    if rng.uniform() < 0.1:  # a spectrum that misses the violet end
        start = float(rng.uniform(385.0, 420.0))
    n = int((end - start) / step) + 1
    case = {"kind": kind, "start": start, "step": step, "n": n}
    if kind == "lamp":
        case["planck"] = [[float(rng.uniform(1800.0, 9000.0)), float(rng.uniform(0.5, 50.0))]]
    elif kind == "led":
        bands = [[float(rng.uniform(440.0, 465.0)), float(rng.uniform(8.0, 14.0)), float(rng.uniform(0.5, 3.0))]]
        for _ in range(int(rng.integers(1, 3))):
            bands.append([float(rng.uniform(520.0, 640.0)), float(rng.uniform(25.0, 60.0)), float(rng.uniform(0.3, 2.0))])
        case["gauss"] = bands
    else:  # lines on a weak continuum
        lines = [[float(rng.uniform(400.0, 700.0)), float(rng.uniform(0.5, 2.5)) / 2.3548,
                  float(rng.uniform(0.2, 5.0))] for _ in range(int(rng.integers(4, 12)))]
        case["gauss"] = lines
        case["planck"] = [[float(rng.uniform(2500.0, 6500.0)), float(rng.uniform(0.01, 0.2))]]
    return case


def main():
    rng = np.random.default_rng(20261219)
    cases = []
    kinds = ["led", "lamp", "lines"]
    while len(cases) < 300:
        case = random_case(rng, kinds[len(cases) % 3])
        wl, v = spectrum(case)
        observer = 10 if rng.uniform() < 0.2 else 2
        try:
            r = model.metrics(wl, v, observer=observer)
        except Exception:
            continue
        case["observer"] = observer
        case["expect"] = {k: (list(map(float, val)) if k == "cri_r" and val is not None else val)
                          for k, val in r.items()}
        cases.append(case)
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "photometry_model_cases.json")
    with open(out, "w", encoding="utf-8") as f:
        json.dump(cases, f, indent=None, separators=(",", ":"))
        f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
