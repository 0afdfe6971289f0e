"""An independent NumPy model of the light-source metrics: the same formulas as
src/core/photometry, written from the CIE documents and reading the CIE tables
straight from Debian's colord-data (so it also checks the committed tables).
Used by gen_photometry_cases.py; run with /usr/bin/python3 (SciPy)."""
import numpy as np
from scipy.optimize import brentq, minimize_scalar

COLORD = "/usr/share/colord"
G = np.arange(360.0, 831.0, 1.0)   # integration grid, nm
G5 = np.arange(360.0, 831.0, 5.0)  # the tables' grid
C2 = 1.4388e-2                     # m K
K_M = 683.0                        # lm/W
H, C, NA = 6.62607015e-34, 299792458.0, 6.02214076e23
GAP_MIN_NM = 10.0


def read_cgats(path):
    start = None
    rows, in_data = [], False
    for line in open(path, encoding="utf-8"):
        p = line.split()
        if not p:
            continue
        if p[0] == "SPECTRAL_START_NM":
            start = float(p[1])
        elif p[0] == "BEGIN_DATA":
            in_data = True
        elif p[0] == "END_DATA":
            in_data = False
        elif in_data:
            rows.append([float(v) for v in p if not v.startswith("TCS")])
    return start, np.array(rows)


def on_grid(start, row):
    wl = start + 5.0 * np.arange(len(row))
    return np.interp(G, wl, row)


_, _c2 = read_cgats(COLORD + "/cmf/CIE1931-2deg-XYZ.cmf")
_, _c10 = read_cgats(COLORD + "/cmf/CIE1964-10deg-XYZ.cmf")
_ds, _day = read_cgats(COLORD + "/ref/CIE-1986-daylight-SPD.cmf")
_, _tcs = read_cgats(COLORD + "/ref/CIE-TCS.sp")
CMF = {2: np.array([on_grid(360.0, r) for r in _c2]), 10: np.array([on_grid(360.0, r) for r in _c10])}
S012 = np.array([on_grid(_ds, r) for r in _day])
TCS = np.array([on_grid(360.0, r) for r in _tcs[:14]])


def planck(nm, T):
    lm = nm * 1e-9
    return lm ** -5 / np.expm1(C2 / (lm * T))


def valid_segments(wl, v):
    """Measured samples (finite, ascending) and which neighbour steps are gaps."""
    ok = np.isfinite(wl) & np.isfinite(v)
    wl, v = wl[ok], v[ok]
    order = np.argsort(wl, kind="stable")
    wl, v = wl[order], v[order]
    steps = np.diff(wl)
    med = np.median(steps) if len(steps) else 0.0
    gap = steps > max(GAP_MIN_NM, 3.0 * med)
    return wl, v, gap


def seg_integral(wl, v, gap, lo, hi, weight_lambda=False):
    """Integral of the linear interpolant over [lo, hi] (gaps count zero);
    with weight_lambda the integrand is multiplied by the wavelength."""
    total = 0.0
    for i in range(len(wl) - 1):
        if gap[i]:
            continue
        x0, x1 = wl[i], wl[i + 1]
        a, b = max(x0, lo), min(x1, hi)
        if b <= a or x1 <= x0:
            continue
        ya = v[i] + (v[i + 1] - v[i]) * (a - x0) / (x1 - x0)
        yb = v[i] + (v[i + 1] - v[i]) * (b - x0) / (x1 - x0)
        if weight_lambda:
            m = 0.5 * (a + b)
            ym = 0.5 * (ya + yb)
            total += (b - a) / 6.0 * (ya * a + 4 * ym * m + yb * b)
        else:
            total += 0.5 * (ya + yb) * (b - a)
    return total


def grid_spectrum(wl, v, gap):
    """Mean of the interpolant over each 1-nm bin, from its running integral."""
    seg = np.where(gap, 0.0, 0.5 * (v[1:] + v[:-1]) * np.diff(wl))
    F = np.concatenate([[0.0], np.cumsum(seg)])

    def running(x):
        xc = np.clip(x, wl[0], wl[-1])
        i = np.clip(np.searchsorted(wl, xc, side="right") - 1, 0, len(wl) - 2)
        t = xc - wl[i]
        slope = (v[i + 1] - v[i]) / (wl[i + 1] - wl[i])
        part = np.where(gap[i], 0.0, v[i] * t + 0.5 * slope * t * t)
        return F[i] + part

    return running(G + 0.5) - running(G - 0.5)


def missing_ranges(wl, gap, lo=380.0, hi=780.0):
    covered = [(wl[i], wl[i + 1]) for i in range(len(wl) - 1) if not gap[i]]
    out, pos = [], lo
    for a, b in covered:
        if b <= pos:
            continue
        if a > pos:
            out.append((pos, min(a, hi)))
        pos = max(pos, b)
        if pos >= hi:
            break
    if pos < hi:
        out.append((pos, hi))
    return [(a, b) for a, b in out if b - a >= 1.0 and b > a]


def uv60(X, Y, Z):
    d = X + 15 * Y + 3 * Z
    return 4 * X / d, 6 * Y / d


def locus_uv(T):
    X, Y, Z = CMF[2] @ planck(G, T)
    return uv60(X, Y, Z)


def locus_uv_slope(T):
    """d(u, v)/dT of the locus, from dM/dT = M x e^x / ((e^x - 1) T), x = c2/(lambda T)."""
    lm = G * 1e-9
    x = C2 / (lm * T)
    M = planck(G, T)
    dM = M * x * np.exp(x) / (np.expm1(x) * T)
    X, Y, Z = CMF[2] @ M
    dX, dY, dZ = CMF[2] @ dM
    D, dD = X + 15 * Y + 3 * Z, dX + 15 * dY + 3 * dZ
    return 4 * (dX * D - X * dD) / D**2, 6 * (dY * D - Y * dD) / D**2


def cct_duv(u, v):
    f = lambda m: np.hypot(*(np.array(locus_uv(1e6 / m)) - [u, v]))
    ms = np.geomspace(10.0, 1000.0, 600)
    d = np.array([f(m) for m in ms])
    i = int(np.argmin(d))
    lo, hi = ms[max(i - 1, 0)], ms[min(i + 1, len(ms) - 1)]
    r = minimize_scalar(f, bounds=(lo, hi), method="bounded", options={"xatol": 1e-11})
    if r.x <= 10.0 * (1 + 1e-6) or r.x >= 1000.0 * (1 - 1e-6):
        return None, None  # the nearest locus point lies beyond 1000-100000 K
    # The minimum is where the locus tangent is normal to the way to (u, v):
    # a sign change that brentq pins down far below the flat minimum's noise.
    def g(T):
        ul, vl = locus_uv(T)
        du, dv = locus_uv_slope(T)
        return (ul - u) * du + (vl - v) * dv

    T0 = 1e6 / r.x
    T = brentq(g, T0 * 0.999, T0 * 1.001, xtol=1e-12 * T0, rtol=1e-15)
    ul, vl = locus_uv(T)
    duv = np.hypot(u - ul, v - vl) * (1.0 if v >= vl else -1.0)
    if abs(duv) > 0.05:
        return None, None
    return T, duv


def daylight(T):
    if T < 7000:
        xd = -4.6070e9 / T**3 + 2.9678e6 / T**2 + 0.09911e3 / T + 0.244063
    else:
        xd = -2.0064e9 / T**3 + 1.9018e6 / T**2 + 0.24748e3 / T + 0.237040
    yd = -3.000 * xd * xd + 2.870 * xd - 0.275
    M = 0.0241 + 0.2562 * xd - 0.7341 * yd
    m1 = (-1.3515 - 1.7703 * xd + 5.9114 * yd) / M
    m2 = (0.0300 - 31.4424 * xd + 30.0717 * yd) / M
    return S012[0] + m1 * S012[1] + m2 * S012[2]


def cri(e, T):
    ref = planck(G, T) if T < 5000 else daylight(T)
    xb, yb, zb = CMF[2]

    def samples(s):
        k = 100.0 / (s @ yb)
        src = (k * (s @ xb), 100.0, k * (s @ zb))
        sr = TCS * s
        return src, np.stack([k * (sr @ xb), k * (sr @ yb), k * (sr @ zb)], axis=1)

    (Xk, Yk, Zk), tk = samples(e)
    (Xr, Yr, Zr), tr = samples(ref)
    uk, vk = uv60(Xk, Yk, Zk)
    ur, vr = uv60(Xr, Yr, Zr)
    cd = lambda u, v: ((4 - u - 10 * v) / v, (1.708 * v + 0.404 - 1.481 * u) / v)
    ck, dk = cd(uk, vk)
    cr, dr = cd(ur, vr)
    R = []
    for i in range(14):
        uki, vki = uv60(*tk[i])
        cki, dki = cd(uki, vki)
        den = 16.518 + 1.481 * cr / ck * cki - dr / dk * dki
        ua = (10.872 + 0.404 * cr / ck * cki - 4 * dr / dk * dki) / den
        va = 5.520 / den
        uri, vri = uv60(*tr[i])
        Wr = 25 * tr[i][1] ** (1 / 3) - 17
        Wk = 25 * tk[i][1] ** (1 / 3) - 17
        dU = 13 * Wk * (ua - ur) - 13 * Wr * (uri - ur)
        dV = 13 * Wk * (va - vr) - 13 * Wr * (vri - vr)
        R.append(100 - 4.6 * np.sqrt(dU**2 + dV**2 + (Wk - Wr) ** 2))
    return float(np.mean(R[:8])), R


def dominant(x, y, observer, white=(1 / 3, 1 / 3)):
    X, Y, Z = CMF[observer][:, 20:341]  # 380-700 nm
    s = X + Y + Z
    lx, ly = X / s, Y / s
    lam = G[20:341]
    wx, wy = white
    dx, dy = x - wx, y - wy
    if np.hypot(dx, dy) < 1e-12:
        return None, 0.0

    def hit(dirx, diry):
        best = None
        n = len(lam)
        for j in range(n):  # segment j -> j+1, the last one the purple line
            ax, ay = lx[j], ly[j]
            bx, by = (lx[j + 1], ly[j + 1]) if j + 1 < n else (lx[0], ly[0])
            ex, ey = bx - ax, by - ay
            den = dirx * ey - diry * ex
            if abs(den) < 1e-300:
                continue
            t = ((ax - wx) * ey - (ay - wy) * ex) / den
            w = ((ax - wx) * diry - (ay - wy) * dirx) / den
            if t > 0 and -1e-12 <= w <= 1 + 1e-12:
                if best is None or t < best[0]:
                    wl = lam[j] + w * (lam[j + 1] - lam[j]) if j + 1 < n else None
                    best = (t, wl)
        return best

    t, wl = hit(dx, dy)
    purity = 1.0 / t
    if wl is None:
        t2, wl2 = hit(-dx, -dy)
        return -wl2, purity
    return wl, purity


def metrics(wl, v, observer=2, relative=False):
    wl, v, gap = valid_segments(np.asarray(wl, float), np.asarray(v, float))
    e = grid_spectrum(wl, v, gap)
    scale = 0.01  # uW/cm2/nm -> W/m2/nm
    xb, yb, zb = CMF[observer]
    X, Y, Z = K_M * scale * np.array([e @ xb, e @ yb, e @ zb])
    if relative:
        X, Y, Z = 100 * X / Y, 100.0, 100 * Z / Y
    s = X + Y + Z
    d = X + 15 * Y + 3 * Z
    out = {"X": X, "Y": Y, "Z": Z, "x": X / s, "y": Y / s, "u_prime": 4 * X / d, "v_prime": 9 * Y / d}
    X2, Y2, Z2 = CMF[2] @ e
    u, v60 = uv60(X2, Y2, Z2)
    T, duv = cct_duv(u, v60)
    out["cct_k"], out["duv"] = T, duv
    ra, R = cri(e, T) if T is not None else (None, None)
    out["cri_ra"], out["cri_r"] = ra, R
    if not relative:
        out["illuminance_lux"] = K_M * scale * (e @ CMF[2][1])
        out["irradiance_w_m2"] = scale * seg_integral(wl, v, gap, 380.0, 780.0)
        out["ppfd_umol_m2_s"] = scale * seg_integral(wl, v, gap, 400.0, 700.0, True) * 1e-9 / (H * C) / NA * 1e6
    inside = (wl >= 360.0) & (wl <= 830.0)
    out["peak_nm"] = float(wl[inside][np.argmax(v[inside])])
    out["centroid_nm"] = seg_integral(wl, v, gap, 360.0, 830.0, True) / seg_integral(wl, v, gap, 360.0, 830.0)
    dom, pur = dominant(out["x"], out["y"], observer)
    out["dominant_nm"], out["purity"] = dom, pur
    out["missing"] = missing_ranges(wl, gap)
    return out

