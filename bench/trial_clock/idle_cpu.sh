#!/usr/bin/env bash
# The processor time an idle node costs on the trial's fast chain clock, two ways: the whole
# process on libfaketime at 200 times the real rate (how scripts/trial.sh ran the node before), and
# the chain clock alone running fast (-chain-clock-start / -chain-clock-rate, how it runs it now).
# The node is not mining (mining costs what the nonce search costs either way), runs on a copy of
# the tests' wallet chain in a network namespace of its own, and is measured over `secs` seconds
# after a settling pause. Prints one line per run: mode, CPU seconds per real second.
#   idle_cpu.sh <build dir> [secs] [runs]     (as root; pin it with taskset -c N,M)
set -euo pipefail
build="$(realpath "${1:-build}")"
secs="${2:-10}"
runs="${3:-3}"
here="$(cd "$(dirname "$0")" && pwd)"
if [ -z "${KWO_IN_NETNS:-}" ]; then
  exec env KWO_IN_NETNS=1 "$here/../../scripts/netns-run.sh" bash "$0" "$@"
fi
kwo="$build/bin/kwo"
template="$build/fixtures/wallet-chain"
[ -f "$template/blocks" ] || { echo "idle_cpu.sh: no wallet chain at $template (ctest -R wallet_chain_template)" >&2; exit 1; }
lib="$(bash "$here/../../scripts/faketime-lib.sh")"
work="$(mktemp -d)"
pid=
trap '[ -n "$pid" ] && kill "$pid" 2> /dev/null; sleep 1; rm -rf "$work"' EXIT
start=$((1736640000 + 86400 + 65 * 600))
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz="$(getconf CLK_TCK)"
for ((r = 1; r <= runs; r++)); do
  for mode in faketime chain-clock; do
    rm -rf "$work/data" && cp -R "$template/data" "$work/data"
    args=(node -datadir "$work/data" -port-offset 100 -nat-map=false -dnsseeds=, -seeds=127.0.0.1)
    if [ "$mode" = faketime ]; then
      LD_PRELOAD="$lib" FAKETIME="@$(date -u -d "@$start" '+%Y-%m-%d %H:%M:%S') x200" \
        FAKETIME_DONT_FAKE_MONOTONIC=1 NO_FAKE_STAT=1 "$kwo" "${args[@]}" > "$work/node.log" 2>&1 &
    else
      "$kwo" "${args[@]}" -chain-clock-start "$start" -chain-clock-rate 200 > "$work/node.log" 2>&1 &
    fi
    pid=$!
    sleep 5
    t0="$(ticks "$pid")"
    sleep "$secs"
    t1="$(ticks "$pid")"
    kill "$pid"
    wait "$pid" 2> /dev/null || true
    pid=
    awk -v m="$mode" -v d=$((t1 - t0)) -v hz="$hz" -v s="$secs" 'BEGIN { printf "%s %.3f\n", m, d / hz / s }'
  done
done
