#!/usr/bin/python3
"""Expected panel read-outs for analysis_panel_test.cpp, computed with NumPy
independently of the C++ kernels. The fixtures are built the same way in the
test (see make_fixture there). Run with /usr/bin/python3."""
import numpy as np

def fixtures():
    wl = np.arange(400.0, 701.0, 1.0)
    g = lambda c, a, s: a * np.exp(-0.5 * ((wl - c) / s) ** 2)
    noise = 3.0 * np.sin(wl * 12.9898) * np.cos(wl * 4.1414)
    edge_wl = np.arange(400.0, 501.0, 1.0)
    return {
        "gaussian": (wl, g(550.0, 1000.0, 10.0)),
        "two_peaks": (wl, g(540.0, 1000.0, 8.0) + g(565.0, 700.0, 8.0)),
        "edge": (edge_wl, edge_wl - 390.0),
        "flat": (wl, np.full_like(wl, 100.0)),
        "noisy": (wl, g(550.3, 800.0, 12.0) + 20.0 + noise),
    }

def crossings(wl, y, level):
    out = []
    for k in range(len(wl) - 1):
        a, b = y[k] - level, y[k + 1] - level
        if a * b < 0:
            out.append(wl[k] + a / (a - b) * (wl[k + 1] - wl[k]))
        elif a == 0:
            out.append(wl[k])
    return sorted(out)

for name, (wl, y) in fixtures().items():
    i = int(np.argmax(y))
    pos = wl[i]
    if 0 < i < len(wl) - 1:
        d = y[i - 1] - 2 * y[i] + y[i + 1]
        if d != 0:
            pos = wl[i] + 0.5 * (y[i - 1] - y[i + 1]) / d * (wl[i + 1] - wl[i])
    print(name)
    print("  peak  峰位：λ = %.3f nm  I = %.2f" % (pos, y[i]))
    c = crossings(wl, y, y[i] * 0.5)
    if len(c) >= 2:
        print("  bw50  50%% 带宽：Δλ = %.3f nm  （%.2f ~ %.2f nm）" % (c[-1] - c[0], c[0], c[-1]))
    else:
        print("  bw50  none")
    for p in (10, 50):
        print("  line%d crossings %d" % (p, len(crossings(wl, y, y[i] * p / 100))))
    integral = np.trapz(y, wl)
    unit = "count·nm" if y.max() > 5000 else "µW/cm²"
    print("  int   积分：%.4f %s  （%.1f–%.1f nm，%d 点，trapezoid）" % (integral, unit, wl[0], wl[-1], len(wl)))
    print("  q523  I = %.4f" % np.interp(523.5, wl, y))
