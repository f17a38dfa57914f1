#!/usr/bin/env bash
# The test command: installs the dependencies, builds (incrementally, configuring every time) and
# runs every test in parallel, each fuzz target's replay of its seed corpus among them. With clang 16
# (the installer adds it) it also checks every package's lock contracts in build-tsa/ (target tsa: the
# thread-safety analysis over each source with -fsyntax-only, so that tree compiles no object; a broken
# contract fails the command). KWO_JOBS sets the parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KWO_JOBS:-$(nproc)}
# Every warning fails the test build (g++ and clang alike).
export KWO_CMAKE_ARGS="-DKWO_WERROR=ON ${KWO_CMAKE_ARGS:-}"
# With ccache the compiler cache keys hold paths relative to the checkout, so a second clone of the
# project (or a moved one) reuses what the first compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}

# Test limits that depend on the machine's speed (a whole HTTP exchange, a wait for a process; see
# tests/support/time_scale.h) and the per-test time-outs below are stretched by KWO_TEST_TIME_SCALE.
# Unset, it follows the machine's load when the command starts: one more for each full set of busy
# cores (load 24 on 8 cores gives 4), and never below 3, because the suite itself keeps every core
# busy while its heaviest exchanges (the 128 MiB bodies) run. Set it higher when the load rises later.
if [ -z "${KWO_TEST_TIME_SCALE:-}" ]; then
  KWO_TEST_TIME_SCALE=$(awk -v c="$(nproc)" '{ s = 1 + int($1 / c); if (s < 3) s = 3; printf "%d", s }' /proc/loadavg)
fi
export KWO_TEST_TIME_SCALE
echo "test.sh: KWO_TEST_TIME_SCALE=$KWO_TEST_TIME_SCALE"
scaled() { awk -v s="$KWO_TEST_TIME_SCALE" -v t="$1" 'BEGIN { printf "%d", t * s + 0.999 }'; }

# The benchmark programs are never run here: with clang the lock checks read their sources (all a
# test needs of them), so only without it does the g++ tree compile them.
clang=$(command -v clang++-16 || true)
if [ -n "$clang" ]; then
  KWO_BUILD_TARGETS=all bash scripts/build.sh
else
  KWO_BUILD_TARGETS="all benchmarks" bash scripts/build.sh
fi

if [ -n "$clang" ]; then
  CC=clang-16 CXX=clang++-16 cmake -S . -B build-tsa -G Ninja -DCMAKE_BUILD_TYPE=Release ${KWO_CMAKE_ARGS:-} > /dev/null
  cmake --build build-tsa -j"$jobs" --target tsa
else
  echo "test.sh: clang++-16 not found; lock contract checks skipped"
fi

cd build
ctest --output-on-failure -j"$jobs" --timeout "$(scaled 900)"
