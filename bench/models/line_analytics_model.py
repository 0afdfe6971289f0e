#!/usr/bin/python3
"""NumPy / SciPy counterparts of the line-analytics benchmarks, timed on the
data the C++ benchmark wrote, so both run on the same matrices in the same run.

Usage: /usr/bin/python3 line_analytics_model.py DATA.bin
DATA.bin: five little-endian float64 blocks, each led by two float64 sizes
(rows, cols): the PCA / k-means matrix (500 x 2048), the MLR matrix (201 x
2048, the last row the target), its property values (1 x 201), the large MLR
matrix (1000 x 2048) and its property values (1 x 1000).
Prints one JSON object: median milliseconds per analysis and a few values
the C++ side checks against its own results.
"""
import json
import sys
import time

import numpy as np
from scipy.cluster.vq import kmeans2


def read_blocks(path):
    raw = np.fromfile(path, dtype="<f8")
    blocks, pos = [], 0
    while pos < raw.size:
        r, c = int(raw[pos]), int(raw[pos + 1])
        blocks.append(raw[pos + 2:pos + 2 + r * c].reshape(r, c))
        pos += 2 + r * c
    return blocks


def pca(x, k=2):
    xc = x - x.mean(axis=0)
    u, s, vt = np.linalg.svd(xc, full_matrices=False)
    s2 = s[:k] ** 2
    return u[:, :k] * s[:k], vt[:k], s2 / ((s ** 2).sum() or 1.0)


def kmeans(x, k=5, seed=42, starts=10):
    # Ten starts from distinct rows, the lowest inertia kept, as the C++ side
    # does. kmeans2 runs exactly `iter` Lloyd iterations, without an early stop.
    rng = np.random.default_rng(seed)
    best = None
    for _ in range(starts):
        init = x[rng.choice(x.shape[0], k, replace=False)]
        centroids, labels = kmeans2(x, init, iter=50, minit="matrix", missing="warn")
        inertia = float(((x - centroids[labels]) ** 2).sum())
        if best is None or inertia < best[0]:
            best = (inertia, centroids, labels)
    return best[1], best[2]


def mlr(x, y):
    # Centred fit (the intercept from the means) and its leave-one-out
    # predictions from the bordered kernel system, as the C++ side does.
    xt, yt = x[:-1], y[:-1]
    xm, ym = xt.mean(axis=0), yt.mean()
    xc, yc = xt - xm, yt - ym
    w = np.linalg.lstsq(xc, yc, rcond=None)[0]
    n = xc.shape[0]
    m = np.zeros((n + 1, n + 1))
    m[:n, :n] = xc @ xc.T
    m[:n, n] = m[n, :n] = 1.0
    inv = np.linalg.inv(m)
    c = inv[:n, :n] @ yc
    cv = yc - c / np.diag(inv)[:n]
    return w, (x[-1] - xm) @ w + ym, cv


def median_ms(f, repeats):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = f()
        times.append((time.perf_counter() - t0) * 1e3)
    return float(np.median(times)), out


def main():
    x, xm, y, xl, yl = read_blocks(sys.argv[1])
    y = y.ravel()
    yl = yl.ravel()
    pca_ms, (scores, _, ratio) = median_ms(lambda: pca(x), 7)
    km_ms, _ = median_ms(lambda: kmeans(x), 7)
    mlr_ms, (_, pred, _) = median_ms(lambda: mlr(xm, y), 7)
    mlr_large_ms, _ = median_ms(lambda: mlr(xl, yl), 5)
    print(json.dumps({"pca_ms": pca_ms, "kmeans_ms": km_ms, "mlr_ms": mlr_ms, "mlr_large_ms": mlr_large_ms,
                      "pca_ratio": ratio.tolist(), "pca_score_norms": np.linalg.norm(scores, axis=0).tolist(),
                      "mlr_prediction": float(pred)}))


main()
