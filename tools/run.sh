#!/usr/bin/env bash
# Builds the programs and starts kivo on the virtual probe (or vesk when the first argument
# is "vesk"), in its working folder build/run/work. File names given to it (-i, -f, plain names, and the file names of the
# environment) are taken from the folder this command is run in.
set -u
here=$(pwd)
cd "$(dirname "$0")/.."
root=$(pwd)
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
  # The commands as they run from the folder this one was run in.
  tools=tools
  [ "$here" = "$root" ] || tools=$root/tools
  printf -v tools '%q' "$tools"
  program_arg=""
  [ "$program" = kivo ] || program_arg=" $program"
  cat >&2 <<EOF
No display: $program needs a window. Run this command from a desktop session (or over ssh -X),
or under a virtual X server, where nothing is shown (it checks that the program starts):
  bash $tools/deps.sh xvfb && xvfb-run -a -s '-screen 0 1280x1024x24' bash $tools/run.sh${program_arg}
or on the headless window, driven by a script of keys (platform/README.md), for example:
  printf 'waitfor File\nshot start.png\nkey ctrl+c\n' > /tmp/steps.txt
  PLAT_SCRIPT=/tmp/steps.txt bash $tools/run.sh${program_arg}    # writes /tmp/start.png
EOF
  exit 2
fi

work=$root/build/run/work
mkdir -p "$work"
# A name relative to the folder this command was run in, as the program in its working
# folder sees it: relative to that folder when that is shorter (the program's name buffers
# are short), else absolute.
from_here() {
  local name=$1
  case "$name" in
    /* | "") printf '%s' "$name"; return ;;
  esac
  local full="$here/$name" rel
  rel=$(realpath -m -s --relative-to="$work" "$full" 2>/dev/null) || rel=$full
  if [ ${#rel} -lt ${#full} ]; then printf '%s' "$rel"; else printf '%s' "$full"; fi
}
args=()
next_is_name=0
for a in "$@"; do
  if [ "$next_is_name" = 1 ]; then
    args+=("$(from_here "$a")")
    next_is_name=0
    continue
  fi
  case "$a" in
    -f* | -i*) args+=("$a"); next_is_name=1 ;;  # the option's letter decides, as the programs read it
    -*) args+=("$a") ;;
    *) args+=("$(from_here "$a")") ;;
  esac
done
# The file names of the environment, absolute (some names have a dot: env sets them).
env_names=()
for v in PLAT_SCRIPT PLAT_TRACE VPROBE_SETTINGS PLAT_REGISTRY KIVO.INI ZAPH.CFG; do
  value=$(printenv "$v") || continue
  [ -n "$value" ] || continue
  case "$value" in
    /*) ;;
    *) env_names+=("$v=$here/$value") ;;
  esac
done
cd "$work" && exec env "${env_names[@]}" "../$program/$program" "${args[@]}"
