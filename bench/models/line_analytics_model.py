#!/usr/bin/python3
"""NumPy / SciPy counterparts of the line-analytics benchmarks, timed on the
data the C++ benchmark wrote, so both run on the same matrices in the same run.

Usage: /usr/bin/python3 line_analytics_model.py DATA.bin
DATA.bin: three little-endian float64 blocks, each led by two float64 sizes
(rows, cols): the PCA / k-means matrix (500 x 2048), the MLR matrix (201 x
2048, the last row the target) and the property values (1 x 201).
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
    return u[:, :k] * s[:k], vt[:k], s2 / (s2.sum() or 1.0)


def kmeans(x, k=5, seed=42):
    init = x[np.random.default_rng(seed).choice(x.shape[0], k, replace=False)]
    # kmeans2 runs exactly `iter` Lloyd iterations, without an early stop.
    centroids, labels = kmeans2(x, init, iter=50, minit="matrix", missing="warn")
    return centroids, labels


def mlr(x, y):
    a = np.hstack([x[:-1], np.ones((x.shape[0] - 1, 1))])
    sol = np.linalg.lstsq(a, y[:-1], rcond=None)[0]
    return sol, x[-1] @ sol[:-1] + sol[-1]


def median_ms(f, repeats):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = f()
        times.append((time.perf_counter() - t0) * 1e3)
    return float(np.median(times)), out


def main():
    x, xm, y = read_blocks(sys.argv[1])
    y = y.ravel()
    pca_ms, (scores, _, ratio) = median_ms(lambda: pca(x), 7)
    km_ms, _ = median_ms(lambda: kmeans(x), 7)
    mlr_ms, (_, pred) = median_ms(lambda: mlr(xm, y), 7)
    print(json.dumps({"pca_ms": pca_ms, "kmeans_ms": km_ms, "mlr_ms": mlr_ms,
                      "pca_ratio": ratio.tolist(), "pca_score_norms": np.linalg.norm(scores, axis=0).tolist(),
                      "mlr_prediction": float(pred)}))


main()
