#!/usr/bin/env bash
# Builds everything and runs every test: the unit and end-to-end tests, the thread-sanitizer
# build of the audio paths, and each fuzz target for a bounded time.
set -u
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 4)
fail() { echo "FAILED: $*" >&2; exit 1; }

bash tools/deps.sh test || fail "installing the Debian packages"

echo "== build (warnings are errors)"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_WERROR=ON >/dev/null \
  || fail "configuring the build"
cmake --build build/test -j "$jobs" || fail "building"

echo "== unit and end-to-end tests"
(cd build/test && ctest -j "$jobs" --output-on-failure --timeout 600) || fail "tests"

echo "== thread-sanitizer build of the tests labelled tsan"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_SANITIZE=thread \
  -DKV_BENCH=OFF >/dev/null || fail "configuring the tsan build"
cmake --build build/tsan -j "$jobs" || fail "building with -fsanitize=thread"
(cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest -j "$jobs" --output-on-failure --timeout 600 -L tsan) || fail "tests under ThreadSanitizer"

if [ -d fuzz ] && ls fuzz/*/CMakeLists.txt >/dev/null 2>&1; then
  echo "== fuzz targets (${KV_FUZZ_SECONDS:-60} s each)"
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKV_FUZZ=ON -DKV_TESTS=OFF -DKV_BENCH=OFF >/dev/null || fail "configuring the fuzz build"
  cmake --build build/fuzz -j "$jobs" || fail "building the fuzz targets"
  pids=()
  names=()
  works=()
  for f in build/fuzz/fuzz/*/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    area=$(basename "$(dirname "$f")")
    corpus="$root/fuzz/$area/corpus/${name#fuzz_}"
    work=$(mktemp -d)
    works+=("$work")
    [ -d "$corpus" ] && cp -r "$corpus/." "$work/"
    # The readers' own messages are left out of the log (-close_fd_mask); the fuzzer's
    # reports and any input that crashed stay, the input in build/fuzz.
    "$f" -max_total_time="${KV_FUZZ_SECONDS:-60}" -rss_limit_mb=2048 -close_fd_mask=3 \
      -artifact_prefix="$root/build/fuzz/$name-" "$work" >"build/fuzz/$name.log" 2>&1 &
    pids+=($!)
    names+=("$name")
  done
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || { tail -40 "build/fuzz/${names[$i]}.log"; fail "fuzz target ${names[$i]}"; }
    echo "fuzz target ${names[$i]}: no crash ($(grep -o 'Done [0-9]* runs' "build/fuzz/${names[$i]}.log"))"
  done
  rm -rf "${works[@]}"
fi
echo "ALL TESTS PASSED"
