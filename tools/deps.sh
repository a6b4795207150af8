#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests or the virtual X server need,
# when they are missing; as root directly, else through sudo.
# Usage: tools/deps.sh build|test|xvfb
set -u
build=(build-essential cmake ninja-build pkg-config libx11-dev libpng-dev zlib1g-dev)
# xvfb-run needs xauth, which packages installed without their recommendations lack.
xvfb=(xvfb xauth)
case "${1:-build}" in
  build) want=("${build[@]}") ;;
  test)
    want=("${build[@]}" "${xvfb[@]}" libgtest-dev libgmock-dev libbenchmark-dev xdotool
          x11-utils ghostscript libfftw3-dev python3 python3-numpy python3-scipy clang
          libclang-rt-14-dev) ;;
  xvfb) want=("${xvfb[@]}") ;;
  *) echo "usage: tools/deps.sh build|test|xvfb" >&2; exit 2 ;;
esac
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing the missing Debian packages: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then sudo_cmd=(sudo); else
    echo "error: packages ${missing[*]} are missing; run this as root or install sudo" >&2; exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
if ! "${sudo_cmd[@]}" apt-get update -qq; then
  echo "error: apt-get update failed; check the network and the package sources" >&2; exit 1
fi
if ! "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
  echo "error: could not install: ${missing[*]}" >&2; exit 1
fi
