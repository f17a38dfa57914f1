#!/usr/bin/env bash
# Block download between two `kwo node` processes over a veth pair, each node in a network
# namespace of its own: node A serves a copy of a mined data directory, a fresh node B dials it and
# syncs to A's tip. Prints one line per run: "synced N blocks in S s (R blocks/s)".
#
# With -kill K, B is killed (SIGKILL) K times at random heights of its download and restarted on the
# same data directory each time; the run passes when B ends on A's tip hash. Needs root, `ip` and
# curl. The namespaces and processes go with the script, whatever happens.
#
#   bench/p2p_sync/kwo_sync.sh -chain DIR [-runs N] [-kill K] [-- extra flags for node B]
#
# DIR is a data directory made by `kwo init` and `kwo mine` (the fast test clock: see
# bench/RESULTS.md for the commands).
set -u
KWO=${KWO:-$(dirname "$0")/../../build/bin/kwo}
chain="" runs=1 kills=0
while [ $# -gt 0 ]; do
  case "$1" in
    -chain) chain=$2; shift 2 ;;
    -runs) runs=$2; shift 2 ;;
    -kill) kills=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "kwo_sync: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -d "$chain" ] || { echo "kwo_sync: -chain DIR is required" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "kwo_sync: needs root" >&2; exit 1; }

tag=kwo-sync-$$
nsA=$tag-a nsB=$tag-b
work=$(mktemp -d /tmp/$tag.XXXXXX)
pidA="" pidB=""
cleanup() {
  [ -n "$pidB" ] && kill -9 "$pidB" 2>/dev/null && wait "$pidB" 2>/dev/null
  [ -n "$pidA" ] && kill -9 "$pidA" 2>/dev/null && wait "$pidA" 2>/dev/null
  ip netns del "$nsA" 2>/dev/null
  ip netns del "$nsB" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

ip netns add "$nsA" && ip netns add "$nsB" || exit 1
ip -n "$nsA" link set lo up && ip -n "$nsB" link set lo up || exit 1
ip link add ksa netns "$nsA" type veth peer name ksb netns "$nsB" || exit 1
ip -n "$nsA" addr add 198.18.0.1/24 dev ksa && ip -n "$nsB" addr add 198.18.0.2/24 dev ksb || exit 1
ip -n "$nsA" link set ksa up && ip -n "$nsB" link set ksb up || exit 1

common=(-nat-map=false -dnsseeds=, -rpc 127.0.0.1:33555)
rpc() {  # rpc NS METHOD: the result member of the answer
  ip netns exec "$1" curl -s -m 5 -H 'Content-Type: application/json' \
    -d "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"$2\",\"params\":[]}" http://127.0.0.1:33555/ |
    sed -n 's/.*"result":"\{0,1\}\([^",}]*\).*/\1/p'
}
outCount() {  # outCount NS: the ring outputs the node has applied
  ip netns exec "$1" curl -s -m 5 -H 'Content-Type: application/json' \
    -d '{"jsonrpc":"2.0","id":1,"method":"getxolunnativeoutcount","params":[]}' http://127.0.0.1:33555/ |
    sed -n 's/.*"out_count":\([0-9]*\).*/\1/p'
}
waitRPC() {  # waitRPC NS: until the node answers
  for _ in $(seq 1 600); do
    [ -n "$(rpc "$1" getblockcount)" ] && return 0
    sleep 0.05
  done
  return 1
}
startB() {
  ip netns exec "$nsB" "$KWO" node -datadir "$work/b" -listen 198.18.0.2:33444 -seeds=198.18.0.1:33444 \
    "${common[@]}" "$@" >> "$work/b.log" 2>&1 &
  pidB=$!
}

cp -a "$chain" "$work/a"
ip netns exec "$nsA" "$KWO" node -datadir "$work/a" -listen 198.18.0.1:33444 -seeds=127.0.0.1 "${common[@]}" \
  > "$work/a.log" 2>&1 &
pidA=$!
waitRPC "$nsA" || { echo "kwo_sync: node A did not start" >&2; tail -5 "$work/a.log" >&2; exit 1; }
want=$(rpc "$nsA" getbestblockhash)
height=$(rpc "$nsA" getblockcount)
outs=$(outCount "$nsA")

status=0
for run in $(seq 1 "$runs"); do
  rm -rf "$work/b" "$work/b.log"
  "$KWO" init -datadir "$work/b" > /dev/null 2>&1 || { echo "kwo_sync: kwo init failed" >&2; exit 1; }
  t0=$(date +%s.%N)
  startB "$@"
  left=$kills
  deadline=$(( $(date +%s) + 900 ))
  while :; do
    if [ "$left" -gt 0 ]; then
      # A random height of the download, above what B held at its (re)start.
      from=$(rpc "$nsB" getblockcount)
      while [ -z "$from" ]; do sleep 0.01; from=$(rpc "$nsB" getblockcount); done
      target=$(( from + 1 + RANDOM % ((height - from) * 2 / 3 + 1) ))
      while :; do
        at=$(rpc "$nsB" getblockcount)
        [ -n "$at" ] && [ "$at" -ge "$target" ] && break
        kill -0 "$pidB" 2>/dev/null || break
        sleep 0.005
      done
      kill -9 "$pidB" 2>/dev/null; wait "$pidB" 2>/dev/null
      echo "run $run: killed B at height ${at:-?} of $height"
      left=$((left - 1))
      startB "$@"
      continue
    fi
    # The same tip, and every ring payload applied once as on A.
    [ "$(rpc "$nsB" getbestblockhash)" = "$want" ] && [ "$(outCount "$nsB")" = "$outs" ] && break
    if [ "$(date +%s)" -gt "$deadline" ] || ! kill -0 "$pidB" 2>/dev/null; then
      echo "run $run: FAILED: B at height $(rpc "$nsB" getblockcount) hash $(rpc "$nsB" getbestblockhash) outputs $(outCount "$nsB"), want $height $want $outs" >&2
      tail -20 "$work/b.log" >&2
      status=1
      break
    fi
    sleep 0.01
  done
  t1=$(date +%s.%N)
  [ "$status" = 0 ] || break
  awk -v n="$height" -v a="$t0" -v b="$t1" -v k="$kills" \
    'BEGIN { if (k > 0) printf "synced %d blocks to the same tip after %d kills in %.2f s\n", n, k, b - a;
             else printf "synced %d blocks in %.2f s (%.0f blocks/s)\n", n, b - a, n / (b - a) }'
  kill -9 "$pidB" 2>/dev/null; wait "$pidB" 2>/dev/null; pidB=""
done
exit "$status"
