#!/usr/bin/env bash
# Requests per second of the RPC server: wrk with 8 threads and 64 kept-alive connections calling
# getblockcount on loopback for the given seconds (default 10). Not run by CI; skipped when wrk is
# missing.
#
#   bench/rpc/wrk.sh [build dir, default build] [seconds, default 10]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
secs=${2:-10}
if ! command -v wrk > /dev/null; then
  echo "bench/rpc/wrk.sh: wrk not found; skipped" >&2
  exit 0
fi
cmake --build "$build" -j"${KWO_JOBS:-$(nproc)}" --target rpc_load_server > /dev/null
fifo=$(mktemp -u)
mkfifo "$fifo"
out=$(mktemp)
"$build/bin/rpc_load_server" 127.0.0.1:0 < "$fifo" > "$out" &
pid=$!
exec 3> "$fifo"
rm -f "$fifo"
trap 'exec 3>&-; wait $pid; rm -f "$out"' EXIT
for _ in $(seq 100); do
  grep -q '^listening ' "$out" && break
  sleep 0.1
done
addr=$(sed -n 's/^listening //p' "$out")
[ -n "$addr" ] || { echo "bench/rpc/wrk.sh: server did not start" >&2; exit 1; }
echo "wrk -t8 -c64 -d${secs}s -s bench/rpc/getblockcount.lua http://$addr/"
wrk -t8 -c64 -d"${secs}s" -s bench/rpc/getblockcount.lua "http://$addr/"
