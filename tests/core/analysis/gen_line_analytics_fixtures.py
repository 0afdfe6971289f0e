#!/usr/bin/python3
"""Reference results of PCA (numpy.linalg.svd of the centred matrix; the
explained variance as a share of the total and of the kept components) and
of the MLR fit: spectra and property centred, minimum-norm coefficients
(numpy.linalg.lstsq, rcond=None), the intercept from the means, and its
leave-one-out cross-validation by refitting without each training sample.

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
    kept = s2.sum() or 1.0
    total = (s ** 2).sum() or 1.0
    return {"scores": (u[:, :k] * s[:k]).tolist(), "components": vt[:k].tolist(),
            "explained_variance_ratio": (s2 / total).tolist(),
            "explained_variance_ratio_of_kept": (s2 / kept).tolist()}


def mlr_fit(x, y):
    xm, ym = x.mean(axis=0), y.mean()
    w = np.linalg.lstsq(x - xm, y - ym, rcond=None)[0]
    return w, ym - xm @ w


def mlr(x, y, target):
    train = np.arange(x.shape[0]) != target
    xt, yt = x[train], y[train]
    w, b = mlr_fit(xt, yt)
    fitted = xt @ w + b
    ss_res = ((yt - fitted) ** 2).sum()
    ss_tot = ((yt - yt.mean()) ** 2).sum()
    cv = []
    for i in range(xt.shape[0]):
        keep = np.arange(xt.shape[0]) != i
        wi, bi = mlr_fit(xt[keep], yt[keep])
        cv.append(float(xt[i] @ wi + bi))
    press = float(((yt - np.array(cv)) ** 2).sum())
    return {"coefficients": w.tolist(), "intercept": float(b), "y_pred_train": fitted.tolist(),
            "y_pred_target": float(x[target] @ w + b),
            "r2_train": float(1 - ss_res / ss_tot) if ss_tot > 1e-12 else 0.0,
            "y_pred_cv": cv, "rmsecv": float(np.sqrt(press / len(cv))),
            "q2": float(1 - press / ss_tot) if ss_tot > 1e-12 else 0.0}


# MLR: fewer training spectra than wavelengths, so the minimum-norm
# solution is the one that counts; the target row is the last.
mlr_x = rng.normal(100.0, 10.0, size=(9, 25))
mlr_y = rng.normal(5.0, 1.0, size=9)

# Offset spectra: a baseline near 1,000 counts that differs from spectrum to
# spectrum, one band whose height carries the property. With the ones column
# inside the minimum-norm problem the intercept shrank: three spectra with
# the property 2.5 predicted 2.39552 for a fourth.
off_wl = np.linspace(400.0, 700.0, 120)
off_band = np.exp(-0.5 * ((off_wl - 550.0) / 18.0) ** 2)
heights = np.array([40.0, 55.0, 70.0, 90.0, 65.0, 100.0, 48.0, 80.0])
offsets = np.array([1000.0, 1012.0, 991.0, 1005.0, 997.0, 1020.0, 985.0, 1008.0])
off_x = offsets[:, None] + heights[:, None] * off_band + rng.normal(0.0, 0.5, (8, off_wl.size))
off_y = 0.02 * heights + 1.0
const_x = off_x[:4]
const_y = np.full(4, 2.5)

# k-means: four well-separated groups of five spectra (their own generator,
# seed 777). One start from random rows merged two groups for about half of
# all seeds; the optimal inertia is that of the true partition.
krng = np.random.default_rng(777)
centres = krng.normal(0.0, 1.0, (4, 40)) * 10.0
km_x = np.repeat(centres, 5, axis=0) + krng.normal(0.0, 0.5, (20, 40))
km_truth = np.repeat(np.arange(4), 5)
km_inertia = float(sum(((km_x[km_truth == g] - km_x[km_truth == g].mean(axis=0)) ** 2).sum() for g in range(4)))

out = {
    "wavelengths": wl.tolist(),
    "pca_x": pca_x.tolist(),
    "pca_k3": pca(pca_x, 3),
    "pca_k2": pca(pca_x, 2),
    "pca_two_samples": pca(pca_x[:2], 2),
    "pca_big_x": pca_big.tolist(),
    "pca_big_k4": pca(pca_big, 4),
    "pca_big_tall_k5": pca(pca_big[:, 20:40], 5),
    "kmeans_x": km_x.tolist(),
    "kmeans_truth": km_truth.tolist(),
    "kmeans_inertia": km_inertia,
    "mlr_x": mlr_x.tolist(),
    "mlr_y": mlr_y.tolist(),
    "mlr": mlr(mlr_x, mlr_y, 8),
    "offset_x": off_x.tolist(),
    "offset_y": off_y.tolist(),
    "mlr_offset": mlr(off_x, off_y, 7),
    "mlr_constant": mlr(const_x, const_y, 3),
}
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "line_analytics_fixtures.json"), "w") as f:
    json.dump(out, f, indent=1)
