#!/usr/bin/env bash
# The slow-TLS attacks of bench_gateway_attack against one or more kwo builds, interleaved: per
# round, every case against every build, each on a fresh gateway with its default options.
#
#   bench/relay_attack/slow_tls.sh BENCH_PROGRAM NAME=KWO [NAME=KWO...]
#
# Cases (KWO_BENCH_CASES, default the slow ones): slowhead-4 (4 addresses x 2 connections), slowhead-16
# (16 x 2), slowhead-4x66, silent-4 and silent-16 (8 connections over 4 or 16 addresses), none
# (the honest client alone, first round only); and the TLS floods (not in the default set):
# deephead-4m and deephead-8m (tlsdeephead under stack limits of 4 and 8 MiB), hello30, hsflood,
# keyupdate, keyupdateask, headflood, unread. KWO_BENCH_ROUNDS rounds (default 3). The gateway on
# KWO_SERVER_CPU (default 6), the bench (attackers and honest client) on KWO_CLIENT_CPU (default 7),
# in a private network namespace (scripts/netns-run.sh). Prints the bench's Markdown rows, each
# after a line naming the build, case and round. Measures only; not run by CI.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ $# -lt 2 ]; then
  echo "usage: $0 BENCH_PROGRAM NAME=KWO [NAME=KWO...]" >&2
  exit 2
fi
bench="$1"
shift
rounds="${KWO_BENCH_ROUNDS:-3}"
cases="${KWO_BENCH_CASES:-none slowhead-4 slowhead-16 slowhead-4x66 silent-4 silent-16}"
srvcpu="${KWO_SERVER_CPU:-6}"
clicpu="${KWO_CLIENT_CPU:-7}"
echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs) ($(nproc) vCPUs); date $(date -u +%Y-%m-%dT%H:%MZ); load $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $(seq "$rounds"); do
  for c in $cases; do
    [ "$c" != none ] || [ "$r" = 1 ] || continue
    case "$c" in
      none) args=(-attack tlsnone) ;;
      slowhead-4) args=(-attack tlsslowhead -addrs 4 -n 2) ;;
      slowhead-16) args=(-attack tlsslowhead -addrs 16 -n 2) ;;
      slowhead-4x66) args=(-attack tlsslowhead -addrs 4 -n 66) ;;
      silent-4) args=(-attack tlssilent -addrs 4 -n 8) ;;
      silent-16) args=(-attack tlssilent -addrs 16 -n 8) ;;
      deephead-4m) args=(-attack tlsdeephead -stack 4096) ;;
      deephead-8m) args=(-attack tlsdeephead -stack 8192) ;;
      hello30 | hsflood | keyupdate | keyupdateask | headflood | unread) args=(-attack "tls$c") ;;
      *)
        echo "unknown case $c" >&2
        exit 2
        ;;
    esac
    for b in "$@"; do
      echo "== ${b%%=*} $c round $r ($(date -u +%H:%M:%S))"
      "$here/../../scripts/netns-run.sh" taskset -c "$clicpu" "$bench" -kwo "${b#*=}" -cpu "$srvcpu" "${args[@]}" | tail -n 1
    done
  done
done
