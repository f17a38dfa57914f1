#!/usr/bin/env bash
# Load on the merchant service's read path with wrk: `kwo merchantd` on loopback (in a private
# network namespace, so its ports are its own), one registered merchant, then
#   GET /api/v1/me        with the merchant's API key, and
#   GET /api/v1/auth/me   with a console session cookie,
# each for the given seconds with keep-alive, 8 threads and 64 connections, X-Forwarded-For cycling
# over 10,000 addresses (forwarded.lua). Prints requests/s, p50, p99, the count of non-200
# answers, which must be 0 for a figure to count, and merchantd's processor time per answer (which
# a busy machine moves less than the rate). Before that, the transfer quote of one wallet
# with the largest amounts a request can name (the maximum money, 3e16, 2^64-1): status, time,
# answer bytes, and merchantd's peak resident memory after them. Then GET /api/v1/me again while
# another client tries to hold 2,000 kept-alive connections (flood.py): once from 127.0.0.2 (one
# address of its own) and once from 127.0.0.1 (the trusted proxy address, to which the per-address
# cap does not apply, so the whole table is contested). Measures only; nothing passes or fails.
#
#   bench/merchantd_load/run.sh [build dir, default build] [seconds, default 15]
#
# Run as root (or under scripts/netns-run.sh); the machine's load moves the figures.
# KWO_BENCH_SERVER_CPUS and KWO_BENCH_CLIENT_CPUS (taskset lists, e.g. 2,3 and 4-7) pin merchantd
# and wrk apart, so a figure "on 2 cores" is merchantd's own; KWO_BENCH_READS_ONLY=1 runs only the
# two reads (no quotes, no floods).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
secs="${2:-15}"
if [ "${KWO_BENCH_IN_NETNS:-}" != 1 ]; then
  exec env KWO_BENCH_IN_NETNS=1 unshare -n bash "$0" "$build" "$secs"
fi
ip link set lo up
work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# merchantd's user plus system time so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
server_pin=()
client_pin=()
[ -z "${KWO_BENCH_SERVER_CPUS:-}" ] || server_pin=(taskset -c "$KWO_BENCH_SERVER_CPUS")
[ -z "${KWO_BENCH_CLIENT_CPUS:-}" ] || client_pin=(taskset -c "$KWO_BENCH_CLIENT_CPUS")
# shellcheck source=bench/merchantd_load/merchantd.sh
. "$here/merchantd.sh"
start_merchantd "$work" "$build/bin/kwo" "${server_pin[@]}"
pid=$md_pid
base=http://127.0.0.1:8390
key=$md_key
# A console session: the owner account is bootstrapped with the dashboard password.
cookie="$(python3 "$here/session.py" "$base" bench-console-password "$key" || true)"
echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs) ($(nproc) vCPUs), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "date: $(date -u +%Y-%m-%dT%H:%MZ)"
echo "merchantd cpus: ${KWO_BENCH_SERVER_CPUS:-any}, wrk cpus: ${KWO_BENCH_CLIENT_CPUS:-any}"
reads_only="${KWO_BENCH_READS_ONLY:-}"
if [ "$reads_only" != 1 ]; then
# The quote at the largest amounts, on a receiving wallet of the merchant (no node runs here, so an
# amount that passes the request checks ends at the wallet sync).
address="$("$build/bin/kwo" ringwallet-init -walletdir "$work/ring" | sed -n 's/^address: //p')"
wallet="$(curl -s -X POST -H "X-API-Key: $key" \
  -d "{\"label\":\"till\",\"mode\":\"client_address\",\"address\":\"$address\"}" "$base/api/v1/wallets" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["wallet"]["id"])' || true)"
echo "merchantd peak RSS before the quotes: $(grep VmHWM /proc/$pid/status | awk '{print $2, $3}')"
for amount in 2100000000000000 30000000000000000 18446744073709551615; do
  printf 'quote amount %s: ' "$amount"
  curl -s -o "$work/quote.json" -w 'status %{http_code}, %{time_total} s, %{size_download} bytes' -X POST \
    -H "X-API-Key: $key" -d "{\"wallet_id\":\"$wallet\",\"to_address\":\"$address\",\"amount\":$amount}" \
    "$base/api/v1/transfers/quote"
  echo " ($(head -c 100 "$work/quote.json"))"
done
echo "merchantd peak RSS after the quotes: $(grep VmHWM /proc/$pid/status | awk '{print $2, $3}')"
fi
for route in "/api/v1/me|X-API-Key: $key" "/api/v1/auth/me|Cookie: $cookie"; do
  path="${route%%|*}"
  header="${route#*|}"
  [ -n "${header#*: }" ] || { echo "$path: no credential, skipped"; continue; }
  echo "== wrk -t8 -c64 -d${secs}s -s forwarded.lua $base$path"
  # With KWO_BENCH_PROFILE=1 the API-key run is sampled with perf, to name where the time goes.
  prof=""
  if [ "${KWO_BENCH_PROFILE:-}" = 1 ] && [ "$path" = /api/v1/me ] && command -v perf > /dev/null; then
    perf record -q -F 499 -g -p "$pid" -o "$work/perf.data" -- sleep "$secs" > /dev/null 2>&1 &
    prof=$!
  fi
  cpu0="$(cpu_ticks)"
  KWO_BENCH_HEADER="$header" "${client_pin[@]}" wrk -t8 -c64 -d"${secs}s" -s "$here/forwarded.lua" "$base$path" \
    > "$work/wrk.out"
  cpu1="$(cpu_ticks)"
  grep -E '^(requests/s|p50|p99|non-200|socket errors)' "$work/wrk.out"
  # merchantd's own processor time per answer, which a busy machine moves less than the rate.
  awk -v c="$((cpu1 - cpu0))" -v hz="$(getconf CLK_TCK)" '/^requests [0-9]/ { if ($2 > 0) printf "merchantd cpu %.1f us/request\n", c * 1e6 / hz / $2 }' "$work/wrk.out"
  if [ -n "$prof" ]; then
    wait "$prof" || true
    echo "-- perf: top symbols (self time)"
    perf report -q -i "$work/perf.data" --no-children --sort dso,symbol --stdio -g none 2>/dev/null | grep -E '^ +[0-9]' | cut -c1-110 | sed 's/ *$//' | head -25 || true
  fi
done
[ "$reads_only" != 1 ] || exit 0
# The same API-key read while another client holds (and at once re-opens) 2,000 connections.
for src in 127.0.0.2 127.0.0.1; do
  python3 "$here/flood.py" "$src" 127.0.0.1 8390 2000 "$((secs + 8))" > "$work/flood.out" 2>&1 &
  flood=$!
  sleep 5
  echo "== wrk -t8 -c64 -d${secs}s -s forwarded.lua $base/api/v1/me, flood of 2,000 connections from $src"
  KWO_BENCH_HEADER="X-API-Key: $key" "${client_pin[@]}" wrk -t8 -c64 -d"${secs}s" -s "$here/forwarded.lua" "$base/api/v1/me" | \
    grep -E '^(requests/s|p50|p99|non-200|socket errors)'
  wait "$flood" || true
  cat "$work/flood.out"
done
