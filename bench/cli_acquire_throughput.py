#!/usr/bin/env python3
"""Throughput of `brightlane-cli acquire --out FILE` against the substitute
driver (2048 + 512 px, `--max-rate` per device), with every line carrying its
axes (`--axes every`, the default) and with `--axes once`.

Prints, per line format:
  - for each rate: frames written, dropped by the CLI's queue, skipped by the
    driver (gaps in its exposure numbers) and whether the run kept up;
  - the highest rate that kept up (no frame dropped or skipped);
and once:
  - RSS of the CLI after a long run at 5 kHz (sampled every second; bounded
    when the last samples do not grow);
  - time from SIGINT to exit while acquiring at 5 kHz;
  - frames kept in NAME.partial after SIGKILL.

Usage: bench/cli_acquire_throughput.py [build_dir] [--seconds S] [--soak S]
"""
import argparse
import glob
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

RATES = [500, 1000, 1500, 2000, 2500, 3000, 4000, 5000, 6000]


def find_driver(build):
    hits = [h for h in glob.glob(os.path.join(build, "Driver", "**", "BrightlaneDriver"), recursive=True)
            if os.path.isfile(h) and os.access(h, os.X_OK)]
    if not hits:
        sys.exit("BrightlaneDriver not found under " + build)
    return hits[0]


def start_driver(driver, pipe, rate):
    p = subprocess.Popen([driver, "--pipe", pipe, "--max-rate", str(rate), "--quiet"])
    for _ in range(100):
        if os.path.exists(pipe):
            break
        time.sleep(0.05)
    return p


def stop(p):
    if p.poll() is None:
        p.kill()
        p.wait()


def statistics(err):
    at = err.rfind("统计：")
    if at < 0:
        return {}
    line = err[at + len("统计："):].splitlines()[0]
    return json.loads(line)


def count_lines(path):
    try:
        with open(path, "rb") as f:
            return f.read().count(b"\n")
    except FileNotFoundError:
        return 0


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return 0


def acquire(cli, pipe, out, axes):
    return subprocess.Popen([cli, "acquire", "--pipe", pipe, "--frames", "100000000", "--out", out,
                             "--axes", axes, "--timeout", "20"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def wait_for_lines(path, n, limit_s=30):
    end = time.time() + limit_s
    while time.time() < end and count_lines(path) < n:
        time.sleep(0.02)


def rate_run(cli, driver, work, rate, axes, seconds):
    pipe = os.path.join(work, f"r{rate}{axes}.sock")
    out = os.path.join(work, f"r{rate}{axes}.jsonl")
    d = start_driver(driver, pipe, rate)
    try:
        p = acquire(cli, pipe, out, axes)
        wait_for_lines(out + ".partial", 50)
        time.sleep(seconds)
        p.send_signal(signal.SIGINT)
        _, err = p.communicate(timeout=60)
    finally:
        stop(d)
    s = statistics(err)
    for f in (out, out + ".partial"):
        if os.path.exists(f):
            os.remove(f)
    return s


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("--seconds", type=float, default=3.0, help="measured seconds per rate")
    ap.add_argument("--soak", type=float, default=30.0, help="seconds of the 5 kHz memory run")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    cli = os.path.join(build, "brightlane-cli")
    driver = find_driver(build)
    work = tempfile.mkdtemp(prefix="bl_acq_bench_")

    for axes in ("every", "once"):
        best = 0
        print(f"--axes {axes}")
        for rate in RATES:
            s = rate_run(cli, driver, work, rate, axes, a.seconds)
            written, dropped, skipped = s.get("written", 0), s.get("dropped", 0), s.get("driver_skipped", 0)
            kept_up = written > 0 and dropped == 0 and skipped == 0
            if kept_up:
                best = rate
            print(f"  {rate:5d} Hz: written {written:7d}  dropped {dropped:6d}  driver skipped {skipped:6d}  "
                  f"{'keeps up' if kept_up else 'falls behind'}")
        print(f"  highest rate kept up with (--axes {axes}): {best} Hz")

    # Memory at 5 kHz (today's full lines: the harder case for the writer).
    pipe = os.path.join(work, "soak.sock")
    out = os.path.join(work, "soak.jsonl")
    d = start_driver(driver, pipe, 5000)
    try:
        p = acquire(cli, pipe, out, "every")
        wait_for_lines(out + ".partial", 50)
        samples = []
        t0 = time.time()
        while time.time() - t0 < a.soak:
            time.sleep(1.0)
            samples.append(rss_kib(p.pid))
        t_sig = time.monotonic()
        p.send_signal(signal.SIGINT)
        _, err = p.communicate(timeout=60)
        t_exit = time.monotonic() - t_sig
    finally:
        stop(d)
    s = statistics(err)
    print(f"RSS at 5 kHz, --axes every: after 1 s {samples[0] / 1024:.1f} MiB, after {a.soak:.0f} s "
          f"{samples[-1] / 1024:.1f} MiB, peak {max(samples) / 1024:.1f} MiB "
          f"(written {s.get('written')}, dropped {s.get('dropped')}, driver skipped {s.get('driver_skipped')})")
    print(f"SIGINT to exit at 5 kHz: {t_exit * 1000:.0f} ms (exit code {p.returncode})")
    for f in (out, out + ".partial"):
        if os.path.exists(f):
            os.remove(f)

    # SIGKILL: what stays in NAME.partial.
    pipe = os.path.join(work, "kill.sock")
    out = os.path.join(work, "kill.jsonl")
    d = start_driver(driver, pipe, 1000)
    try:
        p = acquire(cli, pipe, out, "once")
        wait_for_lines(out + ".partial", 500)
        time.sleep(1.0)
        p.send_signal(signal.SIGKILL)
        p.wait()
    finally:
        stop(d)
    with open(out + ".partial", "rb") as f:
        lines = f.read().split(b"\n")
    whole = 0
    for line in lines:
        if not line:
            continue
        try:
            json.loads(line)
            whole += 1
        except ValueError:
            break
    print(f"SIGKILL: {whole} whole frames kept in {os.path.basename(out)}.partial "
          f"({len([x for x in lines if x]) - whole} cut)")


if __name__ == "__main__":
    main()
