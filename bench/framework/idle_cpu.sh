#!/usr/bin/env bash
# How much of one core kivo takes while it waits at its menu bar: started on the headless
# window and, when Xvfb is installed, in an X11 window of a private virtual X server; the
# processor time of the process over some seconds of waiting, in percent of one core.
# Usage: bench/framework/idle_cpu.sh [KIVO_BINARY] [SECONDS]   (default build/run/kivo/kivo, 10)
set -u
cd "$(dirname "$0")/../.."
kivo=$(realpath "${1:-build/run/kivo/kivo}")
seconds=${2:-10}
[ -x "$kivo" ] || { echo "no program at $kivo (build it with bash tools/run.sh)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ticks=$(getconf CLK_TCK)

# Processor ticks (user + system) of a process so far.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

measure() {  # label, then the environment for the program
  local label=$1
  shift
  (cd "$work" && exec env "$@" "$kivo") >/dev/null 2>&1 &
  local pid=$!
  sleep 2  # start-up and the first drawing are not part of the wait
  local a b
  a=$(cpu_ticks "$pid") || { echo "$label: the program did not start"; return; }
  sleep "$seconds"
  b=$(cpu_ticks "$pid")
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  awk -v l="$label" -v d=$((b - a)) -v t="$ticks" -v s="$seconds" \
    'BEGIN { printf "%s: %.2f %% of one core over %d s\n", l, 100 * d / t / s, s }'
}

measure "headless window" PLAT_HEADLESS=1
if command -v Xvfb >/dev/null; then
  Xvfb -displayfd 3 -screen 0 1280x1024x24 3>"$work/display" >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
  measure "X11 window" DISPLAY=":$(cat "$work/display")"
  kill "$xvfb" 2>/dev/null
else
  echo "X11 window: Xvfb is not installed (bash tools/deps.sh xvfb)"
fi
