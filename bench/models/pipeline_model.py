#!/usr/bin/python3
"""NumPy/SciPy model of the live frame pipeline, the yardstick of frame_pipeline_bench.

The live setting, per channel of every frame: dark subtraction, averaging of the
newest frames, the dark-reference noise reducer (capture, then reference
subtraction, soft sigma gate and rolling average), physical smoothing
("broadband", strength min(1, 0.33 * level)) and visual smoothing (width-5
median, Gaussian 5 then 35 for level 3), then the live peak of the first
channel. Written the way one would write it with NumPy/SciPy, without tricks.

Run by the benchmark (usually /usr/bin/python3, which has SciPy):

    pipeline_model.py FRAMES.json

FRAMES.json holds the benchmark's synthetic frames and settings. The model
processes the capture frames, then the live frames once, and prints one JSON
line with the processed channels of the last live frame (the benchmark checks
them against its own). It then reads commands from stdin, one a line:

    run SECONDS   process live frames cyclically for at least SECONDS and print
                  {"frames": n, "cpu_s": ..., "wall_s": ...}
    quit          end
"""
import collections
import json
import sys
import time

import numpy as np
from scipy.ndimage import gaussian_filter1d
from scipy.ndimage import median_filter


class NoiseReducer:
    """Dark-reference noise reducer with sigma gate and rolling average."""

    def __init__(self, capture_frames, sigma_k, rolling_m, stable_tol_k=2.0):
        self.capture_frames = max(2, capture_frames)
        self.sigma_k = sigma_k
        self.rolling = collections.deque(maxlen=max(1, rolling_m))
        self.stable_tol_k = stable_tol_k
        self.capture = []
        self.ref = None
        self.sigma = None
        self.stable = False

    def feed(self, frame):
        if self.ref is None:
            if self.capture and len(self.capture[0]) != len(frame):
                return frame.copy()
            self.capture.append(frame.copy())
            if len(self.capture) < self.capture_frames:
                return frame.copy()
            self._build_reference()
        return self._apply(frame)

    def _build_reference(self):
        stack = np.asarray(self.capture)
        self.ref = stack.mean(axis=0)
        self.sigma = stack.std(axis=0)
        h = max(1, len(stack) // 2)
        a, b = stack[:h], stack[h:]
        drift = np.abs(a.mean(axis=0) - b.mean(axis=0))
        within = 0.5 * (a.std(axis=0) + b.std(axis=0))
        self.stable = np.mean(drift <= self.stable_tol_k * np.maximum(within, 1e-9)) >= 0.95
        self.capture = []

    def _apply(self, frame):
        out = frame - self.ref
        band = self.sigma_k * np.maximum(self.sigma, 1e-12)
        t = band ** 4
        o4 = out ** 4
        with np.errstate(divide="ignore", invalid="ignore"):
            out = np.where(o4 == 0.0, 0.0, out / (1.0 + t / o4))
        self.rolling.append(out)
        return np.mean(self.rolling, axis=0)


class Pipeline:
    def __init__(self, cfg):
        self.darks = [np.asarray(d) for d in cfg["dark"]]
        self.avg = [collections.deque(maxlen=cfg["avg_count"]) for _ in self.darks]
        noise = cfg["noise"]
        self.reducers = [NoiseReducer(noise["capture_frames"], noise["sigma_k"], noise["rolling_m"])
                         for _ in self.darks]
        self.level = cfg["smooth_level"]
        self.wl = [np.asarray(w) for w in cfg["wl"]]
        self.peak = None

    def smooth_pre(self, y):
        strength = min(1.0, self.level * 0.33)
        return gaussian_filter1d(y, 0.5 + 4.5 * strength, mode="reflect")

    def smooth_post(self, y):
        first, second = {1: (3.0, 0.0), 2: (3.0, 12.0), 3: (5.0, 35.0)}[self.level]
        y = median_filter(y, 5, mode="constant")
        y = gaussian_filter1d(y, first, mode="reflect")
        if second > 0.0:
            y = gaussian_filter1d(y, second, mode="reflect")
        return y

    def process(self, frame):
        out = []
        for k, counts in enumerate(frame):
            y = counts - self.darks[k]
            self.avg[k].append(y)
            y = np.mean(self.avg[k], axis=0)
            y = self.reducers[k].feed(y)
            y = self.smooth_pre(y)
            y = self.smooth_post(y)
            out.append(y)
        # The live peak of the first channel (visible detectors stop at 1100 nm).
        wl, y = self.wl[0], out[0]
        start, end = wl[0], wl[-1]
        if start < 700.0:
            end = min(end, 1100.0)
        inside = np.flatnonzero((wl >= start) & (wl <= end))
        i = inside[np.argmax(y[inside])]
        self.peak = (wl[i], y[i], y[i] / (np.median(y[np.isfinite(y)]) + 1e-6))
        return out


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cfg = json.load(f)
    as_frames = lambda frames: [[np.asarray(ch, dtype=float) for ch in fr] for fr in frames]
    capture = as_frames(cfg["capture"])
    live = as_frames(cfg["live"])
    pipe = Pipeline(cfg)
    for fr in capture:
        pipe.process(fr)
    last = None
    for fr in live:
        last = pipe.process(fr)
    print(json.dumps({"channels": [y.tolist() for y in last]}), flush=True)

    k = 0
    for line in sys.stdin:
        cmd = line.split()
        if not cmd:
            continue
        if cmd[0] == "quit":
            break
        if cmd[0] == "run":
            seconds = float(cmd[1])
            frames = 0
            cpu0, wall0 = time.thread_time(), time.perf_counter()
            while True:
                pipe.process(live[k % len(live)])
                k += 1
                frames += 1
                wall = time.perf_counter() - wall0
                if wall >= seconds:
                    break
            cpu = time.thread_time() - cpu0
            print(json.dumps({"frames": frames, "cpu_s": cpu, "wall_s": wall}), flush=True)


if __name__ == "__main__":
    main()
