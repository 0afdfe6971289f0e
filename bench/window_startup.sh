#!/usr/bin/env bash
# Time from starting `brightlane` to its main window being mapped on the
# screen, with the substitute driver already serving. Runs on a virtual X
# display; prints one line per run and the slowest.
# Usage: bench/window_startup.sh [build_dir] [runs]
set -euo pipefail
build="$(cd "${1:-$(dirname "$0")/../build}" && pwd)"
runs="${2:-5}"
app="$build/brightlane"
driver="$(find "$build/Driver" -name BrightlaneDriver -type f | head -1)"
work="$(mktemp -d)"
pipe="$work/startup.sock"

cleanup() {
  [[ -n "${app_pid:-}" ]] && kill "$app_pid" 2>/dev/null || true
  [[ -n "${driver_pid:-}" ]] && kill "$driver_pid" 2>/dev/null || true
  [[ -n "${xvfb_pid:-}" ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

display=":$((90 + RANDOM % 100))"
Xvfb "$display" -screen 0 1600x1000x24 >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY="$display"
for _ in $(seq 50); do xwininfo -root >/dev/null 2>&1 && break; sleep 0.1; done

"$driver" --pipe "$pipe" >/dev/null 2>&1 &
driver_pid=$!
for _ in $(seq 50); do [[ -S "$pipe" ]] && break; sleep 0.1; done

worst=0
cd "$work"
for run in $(seq "$runs"); do
  start=$(date +%s%N)
  "$app" --pipe "$pipe" >/dev/null 2>&1 &
  app_pid=$!
  # The top-level window carries the program's class; Qt also makes small
  # helper windows with the same title.
  shown=0
  for _ in $(seq 3000); do
    id=$(xwininfo -root -tree 2>/dev/null | awk '/\("brightlane" "Brightlane-V1.95"\)/ {print $1; exit}')
    if [[ -n "$id" ]] && xwininfo -id "$id" 2>/dev/null | grep -q "IsViewable"; then shown=1; break; fi
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.005
  done
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  if (( ! shown )); then echo "run $run: window not shown after $ms ms"; exit 1; fi
  echo "run $run: window shown after $ms ms"
  (( ms > worst )) && worst=$ms
  kill "$app_pid"
  wait "$app_pid" 2>/dev/null || true
  app_pid=
  sleep 0.5
done
echo "slowest: $worst ms"
