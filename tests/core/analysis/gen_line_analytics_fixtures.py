#!/usr/bin/python3
"""Reference results of PCA (numpy.linalg.svd of the centred matrix) and of the
minimum-norm least-squares MLR fit (numpy.linalg.lstsq, rcond=None).

Run with Debian's python3:  /usr/bin/python3 gen_line_analytics_fixtures.py
Writes line_analytics_fixtures.json next to this script.
"""
import json
import os

import numpy as np

rng = np.random.default_rng(20)
wl = np.linspace(400.0, 700.0, 61)


def band(c, w):
    return np.exp(-0.5 * ((wl - c) / w) ** 2)


# Spectra mixing three bands with different weights, plus noise: three
# clearly separated principal components.
weights = rng.uniform(0.0, 1.0, size=(7, 3)) * np.array([900.0, 300.0, 60.0])
pca_x = weights @ np.vstack([band(480, 20), band(560, 15), band(630, 25)]) + rng.normal(0, 1.0, (7, wl.size)) + 100.0

# Enough spectra (40) that the Gram matrix goes the partial eigen-solver's way.
big_w = rng.uniform(0.0, 1.0, size=(40, 3)) * np.array([900.0, 300.0, 60.0])
pca_big = big_w @ np.vstack([band(480, 20), band(560, 15), band(630, 25)]) + rng.normal(0, 1.0, (40, wl.size))


def pca(x, k):
    xc = x - x.mean(axis=0)
    u, s, vt = np.linalg.svd(xc, full_matrices=False)
    k = max(1, min(k, x.shape[0] - 1, x.shape[1]))
    s2 = s[:k] ** 2
    tot = s2.sum() or 1.0
    return {"scores": (u[:, :k] * s[:k]).tolist(), "components": vt[:k].tolist(),
            "explained_variance_ratio": (s2 / tot).tolist()}


# MLR: fewer training spectra than wavelengths, so the minimum-norm
# solution is the one that counts; the target row is the last.
mlr_x = rng.normal(100.0, 10.0, size=(9, 25))
mlr_y = rng.normal(5.0, 1.0, size=9)
train = np.arange(9) != 8
a = np.hstack([mlr_x[train], np.ones((8, 1))])
sol = np.linalg.lstsq(a, mlr_y[train], rcond=None)[0]
fitted = a @ sol
ss_res = ((mlr_y[train] - fitted) ** 2).sum()
ss_tot = ((mlr_y[train] - mlr_y[train].mean()) ** 2).sum()

out = {
    "wavelengths": wl.tolist(),
    "pca_x": pca_x.tolist(),
    "pca_k3": pca(pca_x, 3),
    "pca_k2": pca(pca_x, 2),
    "pca_two_samples": pca(pca_x[:2], 2),
    "pca_big_x": pca_big.tolist(),
    "pca_big_k4": pca(pca_big, 4),
    "pca_big_tall_k5": pca(pca_big[:, 20:40], 5),
    "mlr_x": mlr_x.tolist(),
    "mlr_y": mlr_y.tolist(),
    "mlr": {"coefficients": sol[:-1].tolist(), "intercept": float(sol[-1]),
            "y_pred_train": fitted.tolist(), "y_pred_target": float(mlr_x[8] @ sol[:-1] + sol[-1]),
            "r2_train": float(1 - ss_res / ss_tot) if ss_tot > 1e-12 else 0.0},
}
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "line_analytics_fixtures.json"), "w") as f:
    json.dump(out, f, indent=1)
