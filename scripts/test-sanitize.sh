#!/usr/bin/env bash
# Builds the whole tree with AddressSanitizer and UndefinedBehaviorSanitizer (g++) in build-san/ and runs
# every test there. Any sanitizer report fails the test that caused it.
#
#   scripts/test-sanitize.sh [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=Release -DKWO_SANITIZE=ON ${KWO_CMAKE_ARGS:-} > /dev/null
cmake --build build-san -j"${KWO_JOBS:-$(nproc)}"
# The wallet-chain fixture starts `kwo` with libfaketime preloaded ahead of the ASan runtime, which
# ASan refuses by default; the order does not matter for what these tests check.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:verify_asan_link_order=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd build-san
ctest --output-on-failure -j"${KWO_JOBS:-$(nproc)}" --timeout 1800 "$@"
