#!/usr/bin/python3
"""Reference values for the source-type fits, the source classifier and the
dual-detector merge.

Run with Debian's python3 (SciPy):  /usr/bin/python3 gen_source_fit_fixtures.py
Writes source_fit_fixtures.json next to this script. Every fit is computed with
scipy.optimize.least_squares (trust-region reflective with bounds, or
Levenberg-Marquardt for the unbounded exponential background) at tight
tolerances, so the fixtures hold the optimum itself rather than where SciPy's
default tolerances happen to stop. Voigt lines use scipy.special.voigt_profile.
The spectra are stored rounded to six significant digits; the reference values
are computed from the rounded spectra.
"""
import json
import math
import os

import numpy as np
from scipy import optimize, signal, special, stats

TOL = dict(ftol=1e-12, xtol=1e-12, gtol=1e-12)
FWHM_PER_SIGMA = 2.0 * math.sqrt(2.0 * math.log(2.0))


def enc(v):
    return [None if (isinstance(a, float) and math.isnan(a)) else a
            for a in np.asarray(v, dtype=float).tolist()]


def rounded(v, digits=6):
    return np.array([float("%.*g" % (digits, a)) for a in v])


# ---- profiles -------------------------------------------------------------

def gauss_fwhm(x, x0, f, a):
    s = f / FWHM_PER_SIGMA
    return a * np.exp(-0.5 * ((x - x0) / s) ** 2)


def lorentz(x, x0, f, a):
    h = f / 2.0
    return a * h * h / ((x - x0) ** 2 + h * h)


def voigt(x, x0, fg, fl, a):
    s, g = fg / FWHM_PER_SIGMA, fl / 2.0
    return a * special.voigt_profile(x - x0, s, g) / special.voigt_profile(0.0, s, g)


def asym(x, x0, sl, sr, a):
    s = np.where(x < x0, sl, sr)
    return a * np.exp(-0.5 * ((x - x0) / s) ** 2)


def gauss(x, x0, s, a):
    return a * np.exp(-0.5 * ((x - x0) / s) ** 2)


def lognormal(x, mu, s, a):
    lx = np.log(np.maximum(x, 1e-9))
    return np.where(x > 0, a / (x * s * math.sqrt(2 * math.pi)) * np.exp(-0.5 * ((lx - mu) / s) ** 2), 0.0)


def skew(x, x0, s, al, a):
    return a * stats.skewnorm.pdf(x, al, loc=x0, scale=s)


def gengauss(x, x0, s, b, a):
    return a * np.exp(-(np.abs(x - x0) / s) ** b)


def sum_of(prof, k):
    def f(x, p):
        y = np.zeros_like(x)
        for j in range(0, len(p), k):
            y = y + prof(x, *p[j:j + k])
        return y
    return f


def fit_sum(f, x, y, p0, lo, hi, nfev):
    r = optimize.least_squares(lambda p: f(x, p) - y, p0, bounds=(lo, hi), method="trf", max_nfev=nfev, **TOL)
    assert r.status > 0, r.message
    return r.x


def finish(out, y, curve):
    resid = y - curve
    ss_tot = float(np.sum((y - y.mean()) ** 2))
    out["R2"] = 1.0 - float(np.sum(resid ** 2)) / ss_tot if ss_tot > 0 else 0.0
    out["noise_std"] = float(np.std(resid))
    out["irr_fit"] = enc(rounded(curve, 7))  # seven digits are plenty for the comparison
    return out


def spacing(nm, dw):
    return max(1, int(math.floor(nm / dw)))


def smooth(y, w, o):
    return np.maximum(signal.savgol_filter(y, w, o), 0.0)


# ---- fits (the algorithms under test, written with SciPy) ----------------------

def planck(lam_um, A, C2):
    x = np.clip(C2 / lam_um, 0.0, 500.0)
    return A / (lam_um ** 5 * (np.exp(x) - 1.0))


def thermal(wl, irr, weight=0.8, seg=80.0):
    pts = []
    for s in np.arange(wl.min(), wl.max(), seg):
        v = np.sort(irr[(wl >= s) & (wl < s + seg)])
        if v.size < 3:
            continue
        if v.size >= 5:
            v = v[1:-1]
        pts.append((s + seg / 2.0, float(np.mean(v))))
    x = np.array([p[0] for p in pts]) * 0.001
    y = np.array([p[1] for p in pts])
    r = optimize.least_squares(lambda p: y - planck(x, *p), [380.0, 4.67], bounds=([1e-15, 2.0], [1e5, 12.0]),
                               method="trf", max_nfev=50000, **TOL)
    A, C2 = r.x
    curve = planck(wl * 0.001, A, C2)
    if weight < 1.0:
        curve = curve * weight + signal.savgol_filter(irr, 7, 3) * (1.0 - weight)
    return A, C2, curve


def discharge(wl, irr, lineshape):
    S = smooth(irr, 5, 2)
    dw = float(np.mean(np.diff(wl)))
    thr = np.percentile(S, 60)
    pk, _ = signal.find_peaks(S, height=thr, distance=spacing(2.0, dw), prominence=0.3 * thr)
    if pk.size == 0:
        pk = np.array([int(np.argmax(S))])
    pk = np.sort(pk)
    deg = min(3, max(1, pk.size - 1))
    hw = max(5, int(10 / dw))
    mask = np.ones(wl.size, bool)
    for p in pk:
        mask[max(0, p - hw):p + hw] = False
    bg = np.zeros_like(irr)
    if mask.sum() > deg + 1:
        bg = np.maximum(np.polyval(np.polyfit(wl[mask], irr[mask], deg), wl), 0.0)
    net = np.maximum(irr - bg, 0.0)
    p0, lo, hi = [], [], []
    for p in pk:
        x0, h = wl[p], net[p]
        if lineshape == "voigt":
            p0 += [x0, 0.8, 0.35, h]; lo += [x0 - 5, 0.05, 0.0, 0.0]; hi += [x0 + 5, 50.0, 50.0, 5 * h + 1e-6]
        else:
            p0 += [x0, 1.0, h]; lo += [x0 - 5, 0.05, 0.0]; hi += [x0 + 5, 50.0, 5 * h + 1e-6]
    prof, k = {"voigt": (voigt, 4), "lorentz": (lorentz, 3), "gauss": (gauss_fwhm, 3)}[lineshape]
    f = sum_of(prof, k)
    p = fit_sum(f, wl, net, p0, lo, hi, 20000)
    out = {"lineshape": lineshape, "peaks": enc(wl[pk]), "degree": deg, "params": enc(p)}
    return finish(out, irr, f(wl, p) + bg)


def led(wl, irr, n_peaks, asymmetric):
    S = smooth(irr, 7, 3)
    dw = float(np.mean(np.diff(wl)))
    pk, _ = signal.find_peaks(S, height=0.05 * S.max(), distance=spacing(30.0, dw), prominence=0.03 * S.max())
    if pk.size == 0:
        pk = np.array([int(np.argmax(S))])
    if pk.size > n_peaks:
        pk = pk[np.argsort(S[pk], kind="stable")[-n_peaks:]]
    pk = np.sort(pk)
    p0, lo, hi = [], [], []
    for p in pk:
        x0, h = wl[p], S[p]
        if asymmetric:
            p0 += [x0, 30, 30, h]; lo += [x0 - 30, 5, 5, 0]; hi += [x0 + 30, 200, 200, 3 * h + 1e-6]
        else:
            p0 += [x0, 30, h]; lo += [x0 - 30, 5, 0]; hi += [x0 + 30, 200, 3 * h + 1e-6]
    f = sum_of(asym, 4) if asymmetric else sum_of(gauss, 3)
    p = fit_sum(f, wl, irr, p0, lo, hi, 20000)
    return finish({"n_peaks": n_peaks, "asymmetric": asymmetric, "params": enc(p)}, irr, f(wl, p))


def fluorescence(wl, irr, model):
    S = smooth(irr, 9, 3)
    dw = float(np.mean(np.diff(wl)))
    pk, _ = signal.find_peaks(S, height=0.05 * S.max(), distance=spacing(40.0, dw), prominence=0.05 * S.max())
    if pk.size == 0:
        pk = np.array([int(np.argmax(S))])
    pk = np.sort(pk[np.argsort(S[pk], kind="stable")[-1:]])
    p0, lo, hi = [], [], []
    for p in pk:
        lam, h = wl[p], S[p]
        if model == "lognormal":
            mu = math.log(lam)
            p0 += [mu, 0.1, h * lam * 0.1 * math.sqrt(2 * math.pi)]; lo += [mu - 0.5, 0.01, 0]
            hi += [mu + 0.5, 1.0, h * lam * 2 + 1e-6]
        elif model == "skew_gauss":
            p0 += [lam, 30.0, -2.0, h * 30]; lo += [lam - 50, 5, -10, 0]; hi += [lam + 50, 200, 10, h * 200 + 1e-6]
        else:
            p0 += [lam, 30.0, 2.0, h]; lo += [lam - 50, 5, 0.5, 0]; hi += [lam + 50, 200, 8.0, h * 3 + 1e-6]
    f = {"lognormal": sum_of(lognormal, 3), "skew_gauss": sum_of(skew, 4), "gengauss": sum_of(gengauss, 4)}[model]
    p = fit_sum(f, wl, irr, p0, lo, hi, 30000)
    return finish({"model": model, "params": enc(p)}, irr, f(wl, p))


def mixed(wl, irr, bg_type):
    dw = float(np.mean(np.diff(wl)))
    if bg_type == "thermal":
        bg = thermal(wl, irr, 1.0)[2]
    elif bg_type == "exponential":
        x0, x1 = wl.min(), wl.max()
        g = lambda p: p[0] * np.exp(-p[1] * (wl - x0) / (x1 - x0)) + p[2]
        r = optimize.least_squares(lambda p: g(p) - irr, [irr.max(), 1.0, irr.min()], method="lm", max_nfev=5000,
                                   **TOL)
        bg = g(r.x)
    else:
        bg = np.polyval(np.polyfit(wl, irr, 3), wl)
    bg = np.maximum(bg, 0.0)
    net = np.maximum(irr - bg, 0.0)
    N = signal.savgol_filter(net, 5, 2)
    pk, _ = signal.find_peaks(N, height=max(np.percentile(N, 70), 0.05 * N.max()), distance=spacing(2.0, dw),
                              prominence=0.05 * N.max())
    p0, lo, hi = [], [], []
    for p in pk:
        x0, h = wl[p], N[p]
        p0 += [x0, 1.0, h]; lo += [x0 - 5, 0.1, 0]; hi += [x0 + 5, 30, 5 * h + 1e-6]
    f = sum_of(gauss, 3)
    p = fit_sum(f, wl, net, p0, lo, hi, 20000)
    return finish({"bg_type": bg_type, "lines": enc(wl[pk]), "params": enc(p)}, irr, bg + f(wl, p))


def classify(wl, irr):
    S = smooth(irr, 7, 3)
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


def merge(wl_si, irr_si, wl_in, irr_in, si_cutoff=1102.0, inga_start=1108.0, weight=0.8, step=1.0):
    s = irr_si.copy()
    n = s.size
    i800, i950, i1050 = (int(np.searchsorted(wl_si, v)) for v in (800, 950, 1050))
    if i950 - i800 >= 11:
        s[i800:i950] = signal.savgol_filter(s[i800:i950], 11, 3)
    if i1050 - i950 >= 21:
        s[i950:i1050] = signal.savgol_filter(s[i950:i1050], 21, 3)
    t = n - i1050
    w = min(41, t if t % 2 else t - 1)
    if w >= 5:
        s[i1050:] = signal.savgol_filter(s[i1050:], w, 3)
    for i in (i800, i950, i1050):
        a, b = max(0, i - 8), min(n, i + 8)
        L = b - a
        w = min(15, L if L % 2 else L - 1)
        if w >= 3:
            s[a:b] = signal.savgol_filter(s[a:b], w, 2)
    ms = (wl_si >= 200) & (wl_si <= si_cutoff)
    mi = (wl_in >= inga_start) & (wl_in <= 2500)
    A, C2, curve = thermal(wl_in[mi], irr_in[mi], weight)
    # The fit's parameters are read back from their display texts.
    A, C2 = float("%.4e" % A), float("%.4f" % C2)
    si_ref = s[ms][(wl_si[ms] >= 1050) & (wl_si[ms] <= si_cutoff)].mean()
    wi = wl_in[mi]
    sel = wi[(wi >= inga_start) & (wi <= 1200)]
    inga_ref = planck(sel * 0.001, A, C2).mean() if sel.size else 1.0
    scale = si_ref / inga_ref if inga_ref != 0 else 1.0
    x = np.concatenate([wl_si[ms], wi])
    y = np.concatenate([s[ms], curve * scale])
    o = np.argsort(x, kind="stable")
    grid = np.arange(200.0, 2501.0, step)
    return grid, np.interp(grid, x[o], y[o], left=np.nan, right=np.nan)


# ---- spectra ------------------------------------------------------------------

def grid(start, step, n):
    return start + step * np.arange(n)


def auto_fit(wl, irr):
    """fit_spectrum(wl, irr, "auto") with every option at its default."""
    kind = classify(wl, irr)
    if kind == "thermal":
        thermal(wl, irr)
    elif kind == "discharge":
        discharge(wl, irr, "voigt")
    elif kind == "led":
        led(wl, irr, 1, True)
    elif kind == "fluorescence":
        fluorescence(wl, irr, "lognormal")
    else:
        mixed(wl, irr, "thermal")
    return kind


def main():
    rng = np.random.default_rng(2112)
    cases = {}

    # Hg-Ar calibration lamp: Hg and Ar lines, Voigt shaped, on a weak sloping
    # background with detector noise.
    wl = grid(350.0, 0.5, 1000)
    lines = [(404.66, 0.30), (435.83, 0.75), (546.07, 1.0), (576.96, 0.35), (579.07, 0.38), (696.54, 0.25),
             (763.51, 0.6), (811.53, 0.45)]
    irr = 0.004 + 4e-6 * (wl - 350.0)
    for c, a in lines:
        irr = irr + voigt(wl, c, 1.1, 0.4, a)
    irr = rounded(irr + rng.normal(0, 0.0005, wl.size))
    cases["hg_ar"] = (wl, irr)

    # White LED: blue pump line and a broad asymmetric phosphor band.
    wl = grid(380.0, 1.0, 400)
    irr = asym(wl, 452.0, 9.0, 11.0, 1.0) + asym(wl, 560.0, 38.0, 62.0, 0.55)
    irr = rounded(irr + rng.normal(0, 0.005, wl.size))
    cases["white_led"] = (wl, irr)

    # Fluorescence band: log-normal emission with its long red tail.
    wl = grid(450.0, 1.5, 300)
    irr = lognormal(wl, math.log(640.0), 0.07, 80.0)
    irr = rounded(irr + rng.normal(0, 0.01, wl.size))
    cases["fluorescence"] = (wl, irr)

    # Halogen lamp, 2900 K, 1% multiplicative noise.
    wl = grid(400.0, 2.0, 350)
    irr = planck(wl * 0.001, 250.0, 14388.0 / 2900.0) * (1.0 + rng.normal(0, 0.01, wl.size))
    cases["halogen"] = (rounded(wl), rounded(irr))

    # Mixed lamp: a 3000 K continuum with metal lines on it.
    wl = grid(500.0, 2.0, 700)
    irr = planck(wl * 0.001, 300.0, 14388.0 / 3000.0)
    for c, a in [(589.0, 6.0), (671.0, 4.0), (819.5, 3.0), (1014.0, 2.5)]:
        irr = irr + gauss(wl, c, 2.0, a)
    irr = rounded(irr + rng.normal(0, 0.02, wl.size))
    cases["mixed_lamp"] = (wl, irr)

    # Decaying background with two lines, for the exponential background.
    wl = grid(400.0, 1.0, 300)
    irr = 5.0 * np.exp(-2.5 * (wl - 400.0) / 299.0) + 0.5 + gauss(wl, 520.0, 1.2, 3.0) + gauss(wl, 610.0, 1.0, 2.0)
    irr = rounded(irr + rng.normal(0, 0.01, wl.size))
    cases["exp_background"] = (wl, irr)


    def spectrum(name):
        wl, irr = cases[name]
        return {"wl0": float(wl[0]), "step": float(wl[1] - wl[0]), "n": int(wl.size), "irr": enc(irr)}


    out = {"spectra": {k: spectrum(k) for k in cases}}
    if out["spectra"]["halogen"]["step"] != 2.0:
        raise SystemExit("halogen grid not exact")
    out["classify"] = {k: classify(*cases[k]) for k in cases}
    out["discharge"] = [dict(discharge(*cases["hg_ar"], s), spectrum="hg_ar") for s in ("voigt", "gauss", "lorentz")]
    out["led"] = [dict(led(*cases["white_led"], n, a), spectrum="white_led") for n, a in ((2, True), (2, False), (1, True))]
    out["fluorescence"] = [dict(fluorescence(*cases["fluorescence"], m), spectrum="fluorescence")
                           for m in ("lognormal", "skew_gauss", "gengauss")]
    out["mixed"] = [dict(mixed(*cases["mixed_lamp"], "thermal"), spectrum="mixed_lamp"),
                    dict(mixed(*cases["mixed_lamp"], "polynomial"), spectrum="mixed_lamp"),
                    dict(mixed(*cases["exp_background"], "exponential"), spectrum="exp_background")]
    A, C2, curve = thermal(*cases["halogen"])
    out["thermal"] = {"spectrum": "halogen", "C2": float(C2), "A": float(A), "irr_fit": enc(rounded(curve, 7))}

    # 3000 K lamp seen by a silicon VIS and an InGaAs NIR detector.
    wl_si = grid(300.0, 1.0, 811)
    irr_si = rounded(planck(wl_si * 0.001, 300.0, 14388.0 / 3000.0) * (1 + rng.normal(0, 0.01, wl_si.size)))
    wl_in = grid(900.0, 3.0, 268)
    irr_in = rounded(planck(wl_in * 0.001, 300.0, 14388.0 / 3000.0) * 1.07 * (1 + rng.normal(0, 0.01, wl_in.size)))
    g, v = merge(wl_si, irr_si, wl_in, irr_in)
    out["merge"] = {"si": {"wl0": 300.0, "step": 1.0, "n": 811, "irr": enc(irr_si)},
                    "inga": {"wl0": 900.0, "step": 3.0, "n": 268, "irr": enc(irr_in)},
                    "grid_n": int(g.size), "values": enc(rounded(v, 9))}

    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "source_fit_fixtures.json"), "w") as f:
        json.dump(out, f, separators=(",", ":"))
    print({k: v for k, v in out["classify"].items()})
    for d in out["discharge"] + out["led"] + out["fluorescence"] + out["mixed"]:
        print(d.get("lineshape", d.get("model", d.get("bg_type", d.get("n_peaks")))), round(d["R2"], 5),
              [round(x, 3) for x in d["params"][:8]])


if __name__ == "__main__":
    main()
