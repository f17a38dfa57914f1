#!/usr/bin/env bash
# The test command: installs the dependencies, builds (incrementally, configuring every time) and
# runs every test in parallel. With clang 16 (the installer adds it) it also builds the fuzz targets
# in build-fuzz/ and runs each once over its seed corpus, before the main suite so that the suite's
# summary closes the output. KWO_JOBS sets the parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KWO_JOBS:-$(nproc)}
# Every warning fails the test build (g++ and clang alike).
export KWO_CMAKE_ARGS="-DKWO_WERROR=ON ${KWO_CMAKE_ARGS:-}"
bash scripts/build.sh

if command -v clang++-16 > /dev/null; then
  CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release -DKWO_FUZZ=ON \
    ${KWO_CMAKE_ARGS:-} > /dev/null
  cmake --build build-fuzz -j"$jobs" --target fuzz
  (cd build-fuzz && ctest --output-on-failure -j"$jobs" --timeout 300)
else
  echo "test.sh: clang++-16 not found; fuzz corpus checks skipped"
fi

cd build
ctest --output-on-failure -j"$jobs" --timeout 900
