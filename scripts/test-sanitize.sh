#!/usr/bin/env bash
# Builds the tree with sanitizers in a build folder of its own and runs its tests there. Any
# sanitizer report fails the test that caused it.
#
#   scripts/test-sanitize.sh [ctest arguments...]
#
# KWO_SANITIZER picks the tool: "address" (the default: AddressSanitizer and UndefinedBehaviorSanitizer
# with g++, in build-san/) or "thread" (ThreadSanitizer, in build-tsan/). KWO_BUILD_TARGETS limits
# the build to some targets (for example "kwo test_http test_relay test_p2p" with "-R '^(http|relay|p2p):'");
# by default everything is built. The request handlers' fibers tell both tools of every stack switch.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=${KWO_JOBS:-$(nproc)}
case "${KWO_SANITIZER:-address}" in
  address)
    tree=build-san
    flags=-DKWO_SANITIZE=ON
    # The wallet-chain fixture starts `kwo` with libfaketime preloaded ahead of the ASan runtime,
    # which ASan refuses by default; the order does not matter for what these tests check.
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:verify_asan_link_order=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    ;;
  thread)
    tree=build-tsan
    flags=-DKWO_TSAN=ON
    # The suppressions cover only the system RocksDB library, which is not built with the tool.
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp}
    ;;
  *)
    echo "test-sanitize.sh: KWO_SANITIZER must be address or thread" >&2
    exit 2
    ;;
esac
cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release "$flags" ${KWO_CMAKE_ARGS:-} > /dev/null
# shellcheck disable=SC2086
cmake --build "$tree" -j"$jobs" ${KWO_BUILD_TARGETS:+--target $KWO_BUILD_TARGETS}
cd "$tree"
ctest --output-on-failure -j"$jobs" --timeout 1800 "$@"
