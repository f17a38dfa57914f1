#!/usr/bin/env bash
# Installs dependencies, builds, and runs every test in parallel. With clang 16 present (the installer
# adds it) it also builds the fuzz targets in build-fuzz/ and runs each once over its seed corpus,
# before the main suite so that the suite's summary closes the output.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh

if command -v clang++-16 > /dev/null; then
  if [ ! -f build-fuzz/build.ninja ]; then
    CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release -DKWO_FUZZ=ON
  fi
  cmake --build build-fuzz -j"$(nproc)" --target fuzz
  (cd build-fuzz && ctest --output-on-failure -j"$(nproc)" --timeout 300)
else
  echo "test.sh: clang++-16 not found; fuzz corpus checks skipped"
fi

cd build
ctest --output-on-failure -j"$(nproc)" --timeout 900
