#!/usr/bin/env bash
# Builds the programs and starts kivo on the virtual probe, or vesk when the first argument
# is "vesk".
set -u
cd "$(dirname "$0")/.."
program=kivo
if [ "${1:-}" = vesk ] || [ "${1:-}" = kivo ]; then program=$1; shift; fi
jobs=$(nproc 2>/dev/null || echo 4)
fail() { echo "FAILED: $*" >&2; exit 1; }
bash tools/deps.sh build || fail "installing the Debian packages"
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF -DKV_BENCH=OFF \
  >/dev/null || fail "configuring the build"
cmake --build build/run -j "$jobs" || fail "building"
if [ ! -x "build/run/$program/$program" ]; then
  echo "Built the libraries; the program $program is not in this build yet."
  exit 0
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${PLAT_HEADLESS:-}" ] && [ -z "${PLAT_SCRIPT:-}" ]; then
  echo "No display: $program needs a window. Run this command from a desktop session, or" >&2
  echo "under a virtual X server (Debian package xvfb):" >&2
  echo "  sudo apt-get install xvfb && xvfb-run -a -s '-screen 0 1280x1024x24' bash tools/run.sh" >&2
  echo "or unattended on the headless window with a script (see platform/README.md):" >&2
  echo "  PLAT_SCRIPT=steps.txt bash tools/run.sh" >&2
  exit 2
fi
# The program runs in a folder of its own; paths given relative to here stay valid.
for v in PLAT_SCRIPT PLAT_TRACE VPROBE_SETTINGS; do
  if [ -n "${!v:-}" ] && [ "${!v#/}" = "${!v}" ]; then export "$v=$(pwd)/${!v}"; fi
done
mkdir -p build/run/work
cd build/run/work && exec "../$program/$program" "$@"
