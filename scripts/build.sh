#!/usr/bin/env bash
# Installs the dependencies, configures and builds into build/: by default only `kwo` and the
# lattice library beside it (what scripts/run.sh and scripts/trial.sh run); the test command
# (scripts/test.sh) builds the rest.
#
# Configures on every call (cheap when nothing changed), so a changed KWO_CMAKE_ARGS takes effect;
# the build itself is incremental. KWO_JOBS sets the parallel jobs (default: every core);
# KWO_BUILD_TARGETS what is built (default: kwo; "all benchmarks" is everything, the test programs
# and the benchmark programs included).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release ${KWO_CMAKE_ARGS:-} > /dev/null
cmake --build build -j"${KWO_JOBS:-$(nproc)}" --target ${KWO_BUILD_TARGETS:-kwo}
