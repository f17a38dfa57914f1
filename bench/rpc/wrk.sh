#!/usr/bin/env bash
# Requests per second of the RPC server against a static server answering the same bytes: wrk with
# 64 kept-alive connections calling getblockcount on loopback for the given seconds (default 10),
# first on the RPC server over an empty chain (rpc_load_server), then on the anchor
# (rpc_static_server, a bare epoll loop with one thread per server core), the given number of
# rounds (default 3). The servers run on the cores of KWO_SERVER_CPUS (default 4,5) and wrk on those
# of KWO_WRK_CPUS (default 6,7), one wrk thread per core, so both servers get the same cores.
# Prints each figure, the ratio per round and the load. Not run by CI; skipped when wrk is missing.
#
#   bench/rpc/wrk.sh [build dir, default build] [seconds, default 10] [rounds, default 3]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
secs=${2:-10}
rounds=${3:-3}
srvcpus=${KWO_SERVER_CPUS:-4,5}
wrkcpus=${KWO_WRK_CPUS:-6,7}
if ! command -v wrk > /dev/null; then
  echo "bench/rpc/wrk.sh: wrk not found; skipped" >&2
  exit 0
fi
cmake --build "$build" -j"${KWO_JOBS:-3}" --target rpc_load_server rpc_static_server > /dev/null
ncpus() { tr ',' '\n' <<< "$1" | awk -F- '{n += NF == 2 ? $2 - $1 + 1 : 1} END {print n}'; }
wthreads=$(ncpus "$wrkcpus")
sthreads=$(ncpus "$srvcpus")

# Runs one server program pinned to the server cores, wrk against it, and prints requests/s.
measure() {
  local fifo out pid addr rate
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  out=$(mktemp)
  taskset -c "$srvcpus" "$@" < "$fifo" > "$out" &
  pid=$!
  exec 3> "$fifo"
  rm -f "$fifo"
  for _ in $(seq 100); do
    grep -q '^listening ' "$out" && break
    sleep 0.1
  done
  addr=$(sed -n 's/^listening //p' "$out")
  if [ -z "$addr" ]; then
    exec 3>&-
    wait "$pid" || true
    echo "bench/rpc/wrk.sh: server did not start" >&2
    exit 1
  fi
  rate=$(taskset -c "$wrkcpus" wrk -t"$wthreads" -c64 -d"${secs}s" -s bench/rpc/getblockcount.lua "http://$addr/" |
    awk '/^Requests\/sec/ {print $2} /Socket errors|Non-2xx/ {print "  " $0 > "/dev/stderr"}')
  exec 3>&-
  wait "$pid" || true
  rm -f "$out"
  echo "$rate"
}

echo "wrk -t$wthreads -c64 -d${secs}s getblockcount; servers on cores $srvcpus, wrk on cores $wrkcpus; load $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $(seq "$rounds"); do
  rpc=$(measure "$build/bin/rpc_load_server" 127.0.0.1:0)
  anchor=$(measure "$build/bin/rpc_static_server" 127.0.0.1:0 "$sthreads")
  echo "round $r: rpc server $rpc requests/s, static server $anchor requests/s, ratio $(awk -v a="$rpc" -v b="$anchor" 'BEGIN {printf "%.2f", a / b}'); load $(cut -d' ' -f1-3 /proc/loadavg)"
done
