#!/usr/bin/env bash
# Soak: multi-acquisition from the substitute driver into a small tmpfs until
# it is full. Passes when the run ends with a non-zero exit, every file left
# is a complete, readable wide table, and the statistics agree with the
# files (files, bytes, frames per channel; acquired = saved + lost).
# Needs root (mounts a tmpfs). Usage: bench/full_disk_soak.sh [build_dir] [size_mb] [rate_hz]
set -euo pipefail
build="$(cd "${1:-$(dirname "$0")/../build}" && pwd)"
size_mb="${2:-64}"
rate="${3:-400}"
cli="$build/brightlane-cli"
driver="$(find "$build/Driver" -name BrightlaneDriver -type f | head -1)"
work="$(mktemp -d)"
mnt="$work/disk"
pipe="$work/soak.sock"
mkdir -p "$mnt"

cleanup() {
  [[ -n "${driver_pid:-}" ]] && kill "$driver_pid" 2>/dev/null || true
  mountpoint -q "$mnt" && umount "$mnt"
  rm -rf "$work"
}
trap cleanup EXIT

mount -t tmpfs -o "size=${size_mb}m" tmpfs "$mnt"
"$driver" --pipe "$pipe" --max-rate "$rate" --quiet &
driver_pid=$!
for _ in $(seq 50); do [[ -S "$pipe" ]] && break; sleep 0.1; done

start=$(date +%s.%N)
set +e
"$cli" acquire --pipe "$pipe" --frames 100000000 --multi-acquire "$mnt" --per-file 100 \
  --disk-min-mb 0 --timeout 30 >"$work/stats.json" 2>"$work/stderr.txt"
code=$?
set -e
end=$(date +%s.%N)
echo "exit code: $code  ($(echo "$end - $start" | bc) s)"
echo "stderr:"; sed 's/^/  /' "$work/stderr.txt"
echo "statistics: $(tail -1 "$work/stats.json")"
df -h "$mnt" | tail -1

/usr/bin/python3 - "$mnt" "$work/stats.json" "$code" <<'PY'
import csv, json, os, re, sys
folder, stats_path, code = sys.argv[1], sys.argv[2], int(sys.argv[3])
stats = json.loads(open(stats_path, encoding="utf-8").read().splitlines()[-1])
problems = []
files = bytes_ = 0
columns = {}
for name in sorted(os.listdir(folder)):
    path = os.path.join(folder, name)
    if not name.endswith(".csv"):
        problems.append(f"left behind: {name}")
        continue
    files += 1
    bytes_ += os.path.getsize(path)
    with open(path, encoding="utf-8-sig", newline="") as f:
        rows = list(csv.reader(f))
    header = rows[0]
    n = len(header) - 1
    if header[0] != "Name" or rows[11][0] != "Wavelength [nm]":
        problems.append(f"{name}: not a wide table")
    data = rows[12:]
    if not data or any(len(r) != n + 1 for r in data):
        problems.append(f"{name}: cut or ragged ({len(data)} rows)")
    for r in data:
        float(r[0])
        for v in r[1:]:
            if v:
                float(v)
    m = re.search(r"-CH(\d+)\.csv$", name)
    cid = int(m.group(1)) if m else 0
    columns[cid] = columns.get(cid, 0) + n
if code == 0:
    problems.append("exit code 0 after a full disk")
if stats["files"] != files:
    problems.append(f"files {stats['files']} != {files} on disk")
if stats["bytes"] != bytes_:
    problems.append(f"bytes {stats['bytes']} != {bytes_} on disk")
if stats["acquired"] != stats["saved"] + stats["lost"]:
    problems.append("acquired != saved + lost")
for cid, n in columns.items():
    if n < stats["saved"]:
        problems.append(f"channel {cid}: {n} columns < saved {stats['saved']}")
print(f"files {files}, {bytes_} bytes, columns per channel {columns}, saved {stats['saved']}, "
      f"lost {stats['lost']}, write failures {stats['write_failures']}")
print("FAIL:\n  " + "\n  ".join(problems) if problems else "PASS")
sys.exit(1 if problems else 0)
PY
