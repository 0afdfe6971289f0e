#!/usr/bin/python3
"""The peer's redraw of the main window's plot, for main_window_redraw_bench.

pyqtgraph (the plotting library of the leading open spectrometer program)
repaints the same picture our window draws per live frame: two live channels
(2048 + 512 points) with new data, N list curves of 2048 points, a legend and
the dark style, in a 1600x1000 window on the offscreen platform. It runs in
its fastest ordinary configuration for this picture: cosmetic 1-px pens (wider
or fractional pens leave pyqtgraph's fast line path), antialiasing off.

Usage: redraw_model.py SECONDS [BINDING [LIST_CURVES [MODE]]]
  BINDING      PyQt5, PyQt6, PySide6 ... (default: what pyqtgraph picks)
  LIST_CURVES  number of list curves (default 10)
  MODE         live: new data on the two live curves, then a synchronous
               repaint (default); full: the view's limits change every redraw,
               so every curve is drawn again.

Prints one JSON line: {"binding": ..., "median_ms": ..., "min_ms": ..., "redraws": ...}.
Run with /usr/bin/python3 (Debian python3-pyqtgraph; python3-pyqt5 for PyQt5).
"""
import json
import os
import sys
import time

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
if len(sys.argv) > 2 and sys.argv[2]:
    # pyqtgraph picks its binding from this variable when it is set.
    os.environ["PYQTGRAPH_QT_LIB"] = sys.argv[2]

import numpy as np  # noqa: E402
import pyqtgraph as pg  # noqa: E402
from pyqtgraph.Qt import QT_LIB, QtWidgets  # noqa: E402

COLORS = ["#4A90D9", "#E87040", "#3CB371", "#E8C840", "#9B59B6",
          "#E84060", "#17A589", "#F0A500", "#5D6D7E", "#A93226"]
LIVE_COLORS = ["#4A90D9", "#E6A023"]


def channel(lo, hi, n, phase):
    i = np.arange(n)
    x = lo + (hi - lo) * i / (n - 1)
    y = 2000 + 30000 * np.exp(-0.5 * ((i - n / 2.0) / (n / 15.0)) ** 2) + 50 * np.sin(i * 0.37 + phase)
    return x, y


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 2.0
    list_curves = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    mode = sys.argv[4] if len(sys.argv) > 4 else "live"
    app = QtWidgets.QApplication.instance() or QtWidgets.QApplication(sys.argv[:1])
    pg.setConfigOptions(background="#1E1E1E", foreground="#AAAAAA", antialias=False)
    win = QtWidgets.QMainWindow()
    plot = pg.PlotWidget()
    win.setCentralWidget(plot)
    win.resize(1600, 1000)
    win.show()
    item = plot.getPlotItem()
    item.showGrid(x=True, y=True, alpha=0.3)
    item.setLabel("bottom", "波长 (nm)")
    item.setLabel("left", "Count")
    item.addLegend()
    for k in range(list_curves):
        x, y = channel(350 + k % 10, 1050 + k % 10, 2048, k)
        item.plot(x, y, pen=pg.mkPen(COLORS[k % 10], width=1, cosmetic=True), name="快照-%d" % (k + 1))
    live = [item.plot(pen=pg.mkPen(LIVE_COLORS[i], width=1, cosmetic=True), name="通道%d" % i) for i in range(2)]
    frames = [(channel(350, 1050, 2048, p), channel(900, 1700, 512, p + 1)) for p in range(8)]
    app.processEvents()

    def redraw(k):
        (x0, y0), (x1, y1) = frames[k % len(frames)]
        live[0].setData(x0, y0)
        live[1].setData(x1, y1)
        if mode == "full":
            # New limits as a zoom step would set them: every curve is drawn again.
            pad = 5.0 * (k % 2)
            item.setXRange(340.0 - pad, 1710.0 + pad, padding=0)
            item.setYRange(0.0, 34000.0 + 100.0 * pad, padding=0)
        plot.viewport().repaint()

    for k in range(20):  # warm-up: caches, first allocations, autorange
        redraw(k)
        app.processEvents()
    times = []
    start = time.perf_counter()
    k = 0
    while time.perf_counter() - start < seconds or len(times) < 20:
        t0 = time.perf_counter()
        redraw(k)
        times.append(time.perf_counter() - t0)
        app.processEvents()
        k += 1
    times.sort()
    print(json.dumps({"binding": QT_LIB, "median_ms": 1e3 * times[len(times) // 2], "min_ms": 1e3 * times[0],
                      "redraws": len(times)}))


if __name__ == "__main__":
    main()
