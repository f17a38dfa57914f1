#!/usr/bin/env bash
# Block download between `kwo node` processes over veth pairs, each node in a network namespace of
# its own: P serving nodes A1..AP each serve a copy of a mined data directory, a fresh node B has
# them all as seeds and syncs to their tip. A run is complete when B holds A's tip hash, A's ring
# output count and the same digest of all ring outputs (SHA-256 of every output record in order);
# it must be complete within 60 s of B reaching the tip. Prints one line per run:
#   "run N: complete: synced H blocks in S s (R blocks/s) cpu_b=C s bytes_per_peer=X,Y,Z load=L"
#
# With -kill K, B is killed (SIGKILL) K times at random heights of its download and restarted on the
# same data directory each time (the kill loop); the run is complete under the same rule. The
# summary line counts the complete runs; the exit status is 0 only when all runs are complete.
# Needs root, `ip` and curl. The namespaces and processes go with the script, whatever happens.
# KWO_SYNC_KEEP=1 keeps the work folder (data directories and logs) for a look afterwards.
#
# -cap RATE caps each serving node's egress on its link (tc tbf, e.g. 8mbit), so the peers' links
# and not B are the limit. -both makes every run two downloads side by side: the default one, then
# one with -watchdog -sync-parallel (each line says which). Each line also gives the longest time B's
# height stood still below the tip ("still").
# Pin it with taskset (every node inherits the cores): taskset -c 2-7 bench/p2p_sync/kwo_sync.sh ...
#
#   bench/p2p_sync/kwo_sync.sh -chain DIR [-runs N] [-kill K] [-peers P] [-cap RATE] [-both]
#     [-- extra flags for node B]
#
# DIR is a data directory made by `kwo init` and `kwo mine` (the fast test clock: see
# bench/RESULTS.md for the commands).
set -u
KWO=${KWO:-$(dirname "$0")/../../build/bin/kwo}
chain="" runs=1 kills=0 npeers=1 cap="" both=""
while [ $# -gt 0 ]; do
  case "$1" in
    -chain) chain=$2; shift 2 ;;
    -runs) runs=$2; shift 2 ;;
    -kill) kills=$2; shift 2 ;;
    -peers) npeers=$2; shift 2 ;;
    -cap) cap=$2; shift 2 ;;
    -both) both=1; shift ;;
    --) shift; break ;;
    *) echo "kwo_sync: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -d "$chain" ] || { echo "kwo_sync: -chain DIR is required" >&2; exit 2; }
[ "$npeers" -ge 1 ] && [ "$npeers" -le 8 ] || { echo "kwo_sync: -peers is 1 to 8" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "kwo_sync: needs root" >&2; exit 1; }

tag=kwo-sync-$$
nsB=$tag-b
work=$(mktemp -d /tmp/$tag.XXXXXX)
pidB=""
pidsA=()
cleanup() {
  [ -n "$pidB" ] && kill -9 "$pidB" 2>/dev/null && wait "$pidB" 2>/dev/null
  for p in "${pidsA[@]}"; do kill -9 "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  for i in $(seq 1 "$npeers"); do ip netns del "$tag-a$i" 2>/dev/null; done
  ip netns del "$nsB" 2>/dev/null
  if [ -n "${KWO_SYNC_KEEP:-}" ]; then echo "kwo_sync: logs kept in $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Peer i lives in namespace $tag-a<i> at 198.18.<i>.1; B reaches it over its own veth pair.
ip netns add "$nsB" && ip -n "$nsB" link set lo up || exit 1
seeds=""
for i in $(seq 1 "$npeers"); do
  ns=$tag-a$i
  ip netns add "$ns" && ip -n "$ns" link set lo up || exit 1
  ip link add ksa$i netns "$ns" type veth peer name ksb$i netns "$nsB" || exit 1
  ip -n "$ns" addr add 198.18.$i.1/24 dev ksa$i && ip -n "$nsB" addr add 198.18.$i.2/24 dev ksb$i || exit 1
  ip -n "$ns" link set ksa$i up && ip -n "$nsB" link set ksb$i up || exit 1
  if [ -n "$cap" ]; then
    ip netns exec "$ns" tc qdisc add dev ksa$i root tbf rate "$cap" burst 32kbit latency 400ms || exit 1
  fi
  seeds=$seeds${seeds:+,}198.18.$i.1:33444
done

common=(-nat-map=false -dnsseeds=, -rpc 127.0.0.1:33555)
call() {  # call NS METHOD PARAMS: the whole answer
  ip netns exec "$1" curl -s -m 10 -H 'Content-Type: application/json' \
    -d "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"$2\",\"params\":[$3]}" http://127.0.0.1:33555/
}
rpc() {  # rpc NS METHOD: the result member of the answer
  call "$1" "$2" "" | sed -n 's/.*"result":"\{0,1\}\([^",}]*\).*/\1/p'
}
outCount() {  # outCount NS: the ring outputs the node has applied
  call "$1" getxolunnativeoutcount "" | sed -n 's/.*"out_count":\([0-9]*\).*/\1/p'
}
digest() {  # digest NS COUNT: SHA-256 over every ring output record, pages of 2,048, in order
  local start=0
  while [ "$start" -lt "$2" ]; do
    call "$1" getoutputsrange "$start,2048" | sed -e 's/.*"outputs":\[//' -e 's/\],"start".*//'
    start=$((start + 2048))
  done | sha256sum | cut -c1-16
}
waitRPC() {  # waitRPC NS: until the node answers
  for _ in $(seq 1 600); do
    [ -n "$(rpc "$1" getblockcount)" ] && return 0
    sleep 0.05
  done
  return 1
}
startB() {
  # KWO_SYNC_B_CPUS pins B alone (the serving nodes keep the script's own cores).
  ip netns exec "$nsB" ${KWO_SYNC_B_CPUS:+taskset -c "$KWO_SYNC_B_CPUS"} "$KWO" node -datadir "$work/b" -listen 198.18.1.2:33444 -seeds="$seeds" \
    "${common[@]}" "$@" >> "$work/b.log" 2>&1 &
  pidB=$!
}
cpuOf() {  # cpuOf PID: user + system seconds so far
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat" 2>/dev/null
}
txBytes() {  # txBytes I: bytes peer I has sent on its link
  ip netns exec "$tag-a$1" cat "/sys/class/net/ksa$1/statistics/tx_bytes"
}

for i in $(seq 1 "$npeers"); do
  cp -a "$chain" "$work/a$i"
  ip netns exec "$tag-a$i" "$KWO" node -datadir "$work/a$i" -listen 198.18.$i.1:33444 -seeds=127.0.0.1 \
    "${common[@]}" > "$work/a$i.log" 2>&1 &
  pidsA+=($!)
done
for i in $(seq 1 "$npeers"); do
  waitRPC "$tag-a$i" || { echo "kwo_sync: node A$i did not start" >&2; tail -5 "$work/a$i.log" >&2; exit 1; }
done
want=$(rpc "$tag-a1" getbestblockhash)
height=$(rpc "$tag-a1" getblockcount)
outs=$(outCount "$tag-a1")
wantDigest=$(digest "$tag-a1" "$outs")
echo "peers=$npeers tip=$height outputs=$outs digest=$wantDigest"

complete=0 total=0
# One download into a fresh B with the given extra flags; prints its line.
download() {
  local run=$1 label=$2
  shift 2
  rm -rf "$work/b" "$work/b.log"
  "$KWO" init -datadir "$work/b" > /dev/null 2>&1 || { echo "kwo_sync: kwo init failed" >&2; exit 1; }
  sent0=()
  for i in $(seq 1 "$npeers"); do sent0+=("$(txBytes "$i")"); done
  t0=$(date +%s.%N)
  startB "$@"
  left=$kills killedAt=""
  deadline=$(( $(date +%s) + ${KWO_SYNC_LIMIT:-900} ))
  result="" tTip="" tDone=""
  lastH=-1 lastMove=$t0 still=0.00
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
      killedAt=$killedAt${killedAt:+,}${at:-?}
      left=$((left - 1))
      startB "$@"
      continue
    fi
    # The longest stand-still of B's height below the tip, from its first block on (before it, no
    # peer has proven anything to B).
    h=$(rpc "$nsB" getblockcount)
    now=$(date +%s.%N)
    if [ -n "$h" ] && [ "$h" != "$lastH" ]; then
      lastH=$h lastMove=$now
    elif [ -n "$h" ] && [ "$h" -gt 0 ] && [ "$h" -lt "$height" ]; then
      still=$(awk -v a="$lastMove" -v b="$now" -v s="$still" 'BEGIN { d = b - a; printf "%.2f", (d > s ? d : s) }')
    fi
    if [ -z "$tTip" ] && [ "$(rpc "$nsB" getbestblockhash)" = "$want" ]; then tTip=$(date +%s.%N); fi
    if [ -n "$tTip" ]; then
      # On the tip: the same ring outputs, counted and digested, within 60 s.
      # The time is taken when the count matches; the digest (a few seconds of reading) then confirms.
      got=$(outCount "$nsB")
      if [ "$got" = "$outs" ]; then
        tDone=$(date +%s.%N)
        if [ "$(digest "$nsB" "$outs")" = "$wantDigest" ]; then result=complete; break; fi
      fi
      if awk -v a="$tTip" -v b="$(date +%s.%N)" 'BEGIN { exit !(b - a > 60) }'; then
        result="INCOMPLETE: outputs ${got:-?} of $outs 60 s after reaching the tip"
        break
      fi
    fi
    if [ "$(date +%s)" -gt "$deadline" ] || ! kill -0 "$pidB" 2>/dev/null; then
      result="INCOMPLETE: B at height $(rpc "$nsB" getblockcount) outputs $(outCount "$nsB"), want $height $want $outs"
      break
    fi
    sleep 0.01
  done
  t1=${tDone:-$(date +%s.%N)}
  cpu=$(cpuOf "$pidB")
  perPeer=""
  for i in $(seq 1 "$npeers"); do perPeer=$perPeer${perPeer:+,}$(( $(txBytes "$i") - sent0[i-1] )); done
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  # Times B found a ring payload missing at its pending height (and went asking peers for it).
  pending=$(grep -c 'PayloadPending\] missing' "$work/b.log")
  total=$((total + 1))
  if [ "$result" = complete ]; then
    complete=$((complete + 1))
  else
    grep -E 'missing_payload|rate_limit|PayloadPending|peer closed' "$work/b.log" | tail -5 >&2
    [ -n "${KWO_SYNC_KEEP:-}" ] && cp "$work/b.log" "$work/b-run$run-$label.log"
  fi
  awk -v r="$run" -v res="$result" -v n="$height" -v a="$t0" -v b="$t1" -v k="$kills" -v at="$killedAt" \
    -v tip="${tTip:-$t1}" -v cpu="$cpu" -v pend="$pending" -v bytes="$perPeer" -v load="$load" -v lb="$label" \
    -v still="$still" \
    'BEGIN { if (k > 0) printf "run %d %s: %s: %d kills at %s, tip %d, %.2f s to the tip, complete %.2f s after it, missing payloads found=%d, cpu_b(last start)=%s s load=%s\n", r, lb, res, k, at, n, tip - a, b - tip, pend, cpu, load;
             else printf "run %d %s: %s: synced %d blocks in %.2f s (%.0f blocks/s) still=%s s cpu_b=%s s bytes_per_peer=%s load=%s\n", r, lb, res, n, b - a, n / (b - a), still, cpu, bytes, load }'
  kill -9 "$pidB" 2>/dev/null; wait "$pidB" 2>/dev/null; pidB=""
}

for run in $(seq 1 "$runs"); do
  if [ -n "$both" ]; then
    download "$run" default "$@"
    download "$run" parallel -watchdog -sync-parallel "$@"
  else
    download "$run" "$*" "$@"
  fi
done
echo "complete $complete of $total downloads (peers=$npeers kills per run=$kills cap=${cap:-none})"
[ "$complete" = "$total" ]
