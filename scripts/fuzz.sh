#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 16, ASan + UBSan) in build-fuzz/ and fuzzes each for a while.
#
#   scripts/fuzz.sh [seconds per target, default 300] [parallel runs, default 4] [target ...]
#
# Each run starts from the seed corpus in fuzz/corpus/<target>/ and grows a working corpus in
# build-fuzz/fuzz-work/<target>/; logs go to build-fuzz/fuzz-logs/, crashing inputs to
# build-fuzz/fuzz-crashes/. A found input worth keeping as a seed is copied into fuzz/corpus by hand.
# A target with a dictionary in fuzz/dict/<target>.dict is run with it.
# KWO_FUZZ_CXX / KWO_FUZZ_CC name another clang; KWO_JOBS sets the build jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-300}
jobs=${2:-4}
shift $(( $# > 2 ? 2 : $# ))

bash scripts/install-deps.sh
CXX=${KWO_FUZZ_CXX:-clang++-16}
CC=${KWO_FUZZ_CC:-clang-16}
CC=$CC CXX=$CXX cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release -DKWO_FUZZ=ON ${KWO_CMAKE_ARGS:-} > /dev/null
cmake --build build-fuzz -j"${KWO_JOBS:-$(nproc)}" --target fuzz

mkdir -p build-fuzz/fuzz-logs build-fuzz/fuzz-crashes
if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(cut -d' ' -f1 build-fuzz/fuzz-targets.txt)
fi

run_one() {
  local t=$1 len
  len=$(awk -v t="$t" '$1 == t {print $2}' build-fuzz/fuzz-targets.txt)
  mkdir -p "build-fuzz/fuzz-work/$t"
  local dict=()
  if [ -f "fuzz/dict/$t.dict" ]; then dict=(-dict="fuzz/dict/$t.dict"); fi
  if build-fuzz/bin/fuzz_"$t" "${dict[@]}" -max_len="$len" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="build-fuzz/fuzz-crashes/$t-" \
      "build-fuzz/fuzz-work/$t" "fuzz/corpus/$t" > "build-fuzz/fuzz-logs/$t.log" 2>&1; then
    echo "$t: ok, $(grep -o 'number_of_executed_units: [0-9]*' "build-fuzz/fuzz-logs/$t.log" | cut -d' ' -f2) executions in ${secs}s"
  else
    echo "$t: FAILED, see build-fuzz/fuzz-logs/$t.log"
    return 1
  fi
}
export -f run_one
export secs
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'
