#!/usr/bin/env bash
# Builds the programs and starts kivo on the virtual probe.
set -u
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 4)
fail() { echo "FAILED: $*" >&2; exit 1; }
bash tools/deps.sh build || fail "installing the Debian packages"
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF -DKV_BENCH=OFF \
  >/dev/null || fail "configuring the build"
cmake --build build/run -j "$jobs" || fail "building"
if [ ! -x build/run/kivo/kivo ]; then
  echo "Built the libraries; the program kivo is not in this build yet."
  exit 0
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${PLAT_HEADLESS:-}" ]; then
  echo "No display: run this from a desktop session, or under Xvfb:" >&2
  echo "  xvfb-run -s '-screen 0 1280x1024x24' bash tools/run.sh" >&2
  exit 2
fi
mkdir -p build/run/work
cd build/run/work && exec ../kivo/kivo "$@"
