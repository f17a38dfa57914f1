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
# KWO_SYNC_ROGUE_CPUS pins the rogue peers (and a fork's mining) apart.
#
# Peers as they come in the wild: -caps R1,R2,... caps each serving node on its own (in order);
# -stop-first stops A1 (SIGSTOP) once B holds its first block, and lets it go on (SIGCONT) after the
# download; -kill-first kills A1 (SIGKILL) once B is a third of the way, and starts it again after the
# download; -silent adds a seed that proves every header and never serves a block, and -flood N an
# inbound peer that sends N invs a minute of 2,048 made-up block hashes and one the download wants
# (-flood-real M: M real block hashes of the chain instead, the next M each time, which B holds or
# wants) (both from rogue_peer.py, in a namespace of their own, which reaches A1 only to read the headers).
# Each line then also gives B's peak resident memory (rss_peak, VmHWM), the getdata entries the
# serving nodes were asked for blocks they do not hold (unknown_asked: made-up hashes), the times a
# serving node refused B for its message rate (refused) and, with -silent, the getdata the silent
# peer received and its connections. -wrong adds, in the silent peer's place, one that proves every
# header and answers each block asked with the real block changed in its last byte (a body that no
# longer matches its header), -fork one that proves 1,500 headers of a fork of its own branching at
# height 10 (less work than a 2,000-block chain) and serves nothing: a fork block asked of a serving
# node counts in unknown_asked. The fork is mined at the rogue's first connection (about two
# minutes: runs until then meet no fork) and kept in $KWO_SYNC_FORK_CACHE (default: the work folder),
# so a first invocation with -runs 1 can mine it for the runs of the next. -heavy SHAPE adds one
# (`rogue_peer.py heavy`) that is an honest peer until B asks it for a block of a heavier fork it proves
# once B holds the fork's branch point (KWO_SYNC_FORK_AT, default 1,200; KWO_SYNC_FORK_LEN headers,
# default 803), then: silent (stays connected, serves nothing more), hangup (closes; the same at each
# redial) or inbound (dials B itself and is never asked). Every line also gives the ban score B holds
# for each serving node at the end (getpeers; "-": not connected) and how often B dropped or closed one.
#
# -claims N puts N seeds (`rogue_peer.py claim`, each at an address of its own, dialled before the
# serving nodes) that serve the chain as honest peers until B holds its tip; then, one every 4 s,
# each sends a header branch of its own that forks within the reorganisation limit (144) below the
# tip and carries one block's work more than the chain (fork points spread from 144 to 32 below the
# tip), and sends it again every 5 s until the download's end; 4 s after the last of them, one more
# seed claims a branch forking 145 below the tip (past the limit). -claim-shape says what a claimer
# does when asked for a block of its branch: withhold (nothing) or empty (the claimed header with no
# transactions, a block B refuses). B is then watched for KWO_SYNC_CLAIM_WATCH seconds (default 90)
# after the last claim, and the line gives: the lowest height B's tip reached, the times it left the
# chain's tip, the longest time it stayed off it, whether it is on the tip at the end, the rewinds and
# kept-tip returns B logged, and the branch blocks B asked of each claimer (the last is the one
# forking past the limit). B dials at least every seed (-minpeers).
#
# -sole DIR makes the last serving node serve DIR instead (a longer chain, the same up to DIR's tip of
# -chain): it alone holds the blocks past that tip, and B's goal is its tip. Links capped with
# -caps then give a slow sole holder. Every line also counts the serving nodes B closed because a
# frame of theirs came too slowly (slow_closes).
#
#   bench/p2p_sync/kwo_sync.sh -chain DIR [-sole DIR2] [-runs N] [-kill K] [-peers P] [-cap RATE | -caps R1,R2,..]
#     [-stop-first] [-kill-first] [-silent | -wrong | -fork | -heavy SHAPE | -claims N [-claim-shape S]]
#     [-flood N [-flood-real M]] [-both]
#     [-- extra flags for node B]
#
# DIR is a data directory made by `kwo init` and `kwo mine` (the fast test clock: see
# bench/RESULTS.md for the commands).
set -u
KWO=${KWO:-$(dirname "$0")/../../build/bin/kwo}
chain="" sole="" runs=1 kills=0 npeers=1 cap="" both="" caps="" stopFirst="" killFirst="" silent="" flood="" floodReal=""
rogueMode=silent heavyShape="" claims="" claimShape=withhold
while [ $# -gt 0 ]; do
  case "$1" in
    -caps) caps=$2; shift 2 ;;
    -stop-first) stopFirst=1; shift ;;
    -kill-first) killFirst=1; shift ;;
    -silent) silent=1; shift ;;
    -wrong) silent=1; rogueMode=wrong; shift ;;
    -fork) silent=1; rogueMode=fork; shift ;;
    -heavy) silent=1; rogueMode=heavy; heavyShape=$2; shift 2 ;;
    -claims) silent=1; rogueMode=claim; claims=$2; shift 2 ;;
    -claim-shape) claimShape=$2; shift 2 ;;
    -flood) flood=$2; shift 2 ;;
    -flood-real) floodReal=$2; shift 2 ;;
    -chain) chain=$2; shift 2 ;;
    -sole) sole=$2; shift 2 ;;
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
pidSilent="" pidFlood=""
nsR=$tag-r
cleanup() {
  [ -n "$pidB" ] && kill -9 "$pidB" 2>/dev/null && wait "$pidB" 2>/dev/null
  for p in "${pidsA[@]}"; do kill -CONT "$p" 2>/dev/null; kill -9 "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  for p in $pidSilent $pidFlood; do kill -9 "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  for i in $(seq 1 "$npeers"); do ip netns del "$tag-a$i" 2>/dev/null; done
  ip netns del "$nsR" 2>/dev/null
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
  rate=$cap
  [ -n "$caps" ] && rate=$(echo "$caps" | cut -d, -f"$i")
  if [ -n "$rate" ]; then
    ip netns exec "$ns" tc qdisc add dev ksa$i root tbf rate "$rate" burst 32kbit latency 400ms || exit 1
  fi
  seeds=$seeds${seeds:+,}198.18.$i.1:33444
done

# The rogue peers' namespace: 198.18.9.1 towards B (198.18.9.2), 198.18.10.2 towards A1 (198.18.10.1).
rogue=$(dirname "$0")/rogue_peer.py
if [ -n "$silent$flood" ]; then
  ip netns add "$nsR" && ip -n "$nsR" link set lo up || exit 1
  ip link add ksr netns "$nsR" type veth peer name ksbr netns "$nsB" || exit 1
  ip -n "$nsR" addr add 198.18.9.1/24 dev ksr && ip -n "$nsB" addr add 198.18.9.2/24 dev ksbr || exit 1
  ip link add ksra netns "$nsR" type veth peer name ksar netns "$tag-a1" || exit 1
  ip -n "$nsR" addr add 198.18.10.2/24 dev ksra && ip -n "$tag-a1" addr add 198.18.10.1/24 dev ksar || exit 1
  ip -n "$nsR" link set ksr up && ip -n "$nsB" link set ksbr up && ip -n "$nsR" link set ksra up && ip -n "$tag-a1" link set ksar up || exit 1
  ip -n "$nsR" route add 198.18.1.1/32 via 198.18.10.1 && ip -n "$nsR" route add 198.18.1.2/32 via 198.18.9.2 || exit 1
fi
# The claimers: 198.18.9.11 on, one address each, dialled first (the last forks past the limit).
claimSeeds=""
if [ -n "$claims" ]; then
  for i in $(seq 0 "$claims"); do
    ip -n "$nsR" addr add 198.18.9.$((11 + i))/24 dev ksr || exit 1
    claimSeeds=$claimSeeds${claimSeeds:+,}198.18.9.$((11 + i)):33444
  done
  seeds=$claimSeeds,$seeds
  set -- -minpeers $((npeers + claims + 1)) "$@"
fi
# The inbound heavy peer is dialled only at its capture address (to learn B's version), then dials B.
if [ -n "$silent" ] && [ -z "$claims" ]; then
  if [ "$heavyShape" = inbound ]; then seeds=$seeds,198.18.9.1:33445; else seeds=$seeds,198.18.9.1:33444; fi
fi
[ -n "$flood" ] && seeds=$seeds,198.18.9.1:33445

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

startA() {  # startA I: serving node I on its copy of the chain
  ip netns exec "$tag-a$1" "$KWO" node -datadir "$work/a$1" -listen 198.18.$1.1:33444 -seeds=127.0.0.1 \
    "${common[@]}" >> "$work/a$1.log" 2>&1 &
  pidsA[$(($1 - 1))]=$!
}
unknownAsked() {  # getdata entries for blocks the serving nodes do not hold, so far
  cat "$work"/a*.log | sed -n 's/.*getdata unknown_blocks .*count=\([0-9]*\).*/\1/p' | awk '{ s += $1 } END { print s + 0 }'
}
honestAtB() {  # the serving nodes as B sees them now: ban scores (- when not connected), drops and closes
  local scores
  scores=$(call "$nsB" getpeers "" | python3 -c '
import json, sys
n = int(sys.argv[1])
try:
    peers = json.load(sys.stdin).get("result") or []
except ValueError:
    peers = []
score = {p.get("addr"): p.get("ban_score", 0) for p in peers}
print(",".join(str(score.get("198.18.%d.1:33444" % i, "-")) for i in range(1, n + 1)))' "$npeers")
  echo "honest_ban=$scores honest_drops=$(grep -c 'peer sync drop remote=198\.18\.[1-8]\.1:' "$work/b.log")" \
    "honest_closes=$(grep -c 'peer closed remote=198\.18\.[1-8]\.1:' "$work/b.log")" \
    "slow_closes=$(grep -c 'peer closed remote=198\.18\.[1-8]\.1:.*frame too slow' "$work/b.log")"
}
refusedB() {  # times a serving node closed B for its message rate, so far
  cat "$work"/a*.log | grep -c 'rate_limit'
}
for i in $(seq 1 "$npeers"); do
  from=$chain
  [ -n "$sole" ] && [ "$i" = "$npeers" ] && from=$sole
  cp -a "$from" "$work/a$i"
  startA "$i"
done
for i in $(seq 1 "$npeers"); do
  waitRPC "$tag-a$i" || { echo "kwo_sync: node A$i did not start" >&2; tail -5 "$work/a$i.log" >&2; exit 1; }
done
goal=$tag-a1
[ -n "$sole" ] && goal=$tag-a$npeers
want=$(rpc "$goal" getbestblockhash)
height=$(rpc "$goal" getblockcount)
outs=$(outCount "$goal")
wantDigest=$(digest "$goal" "$outs")
echo "peers=$npeers tip=$height outputs=$outs digest=$wantDigest"
rogueArgs=(--fork-cache "${KWO_SYNC_FORK_CACHE:-$work/fork.bin}" --listen 198.18.9.1:33444 --headers-from 198.18.1.1:33444)
if [ "$rogueMode" = heavy ]; then
  rogueArgs+=(--fork-at "${KWO_SYNC_FORK_AT:-1200}" --fork-len "${KWO_SYNC_FORK_LEN:-803}" --shape "$heavyShape")
  [ "$heavyShape" = inbound ] && rogueArgs+=(--capture 198.18.9.1:33445 --target 198.18.1.2:33444)
fi
claimEvery=4
if [ -n "$claims" ]; then
  # Fork points from 144 to 32 below the tip, then one at 145.
  forks=""
  for i in $(seq 0 $((claims - 1))); do
    step=0
    [ "$claims" -gt 1 ] && step=$((112 * i / (claims - 1)))
    forks=$forks${forks:+,}$((height - 144 + step))
  done
  forks=$forks,$((height - 145))
  rogueArgs=(--fork-cache "${KWO_SYNC_FORK_CACHE:-$work/claim}" --listen "$claimSeeds" --headers-from 198.18.1.1:33444
    --claim-at "$forks" --claim-shape "$claimShape" --claim-every "$claimEvery" --go-file "$work/claim-go")
  echo "claims at $forks ($claimShape)"
fi
if [ -n "$silent" ]; then
  ip netns exec "$nsR" ${KWO_SYNC_ROGUE_CPUS:+taskset -c "$KWO_SYNC_ROGUE_CPUS"} python3 "$rogue" "$rogueMode" "${rogueArgs[@]}" \
    2> "$work/silent.log" &
  pidSilent=$!
fi

# B's tip through the claims: go, then watch until KWO_SYNC_CLAIM_WATCH s after the last claim.
watchClaims() {
  local tGo now end hash h low=$height offs=0 on=1 left="" longest=0 lastLeft="" back=""
  touch "$work/claim-go"
  tGo=$(date +%s.%N)
  end=$(awk -v g="$tGo" -v n="$claims" -v e="$claimEvery" -v w="${KWO_SYNC_CLAIM_WATCH:-90}" 'BEGIN { printf "%.2f", g + n * e + w }')
  while :; do
    now=$(date +%s.%N)
    awk -v a="$now" -v b="$end" 'BEGIN { exit !(a > b) }' && break
    hash=$(rpc "$nsB" getbestblockhash)
    h=$(rpc "$nsB" getblockcount)
    if [ -n "$hash" ] && [ "$hash" != "$want" ]; then
      [ -n "$h" ] && [ "$h" -lt "$low" ] && low=$h
      if [ "$on" = 1 ]; then on=0 left=$now lastLeft=$now offs=$((offs + 1)); fi
    elif [ -n "$hash" ] && [ "$on" = 0 ]; then
      on=1 back=$now
      longest=$(awk -v a="$left" -v b="$now" -v s="$longest" 'BEGIN { d = b - a; printf "%.1f", (d > s ? d : s) }')
    fi
    sleep 0.1
  done
  if [ "$on" = 0 ]; then
    longest=$(awk -v a="$left" -v b="$now" 'BEGIN { printf ">%.1f", b - a }')
  fi
  local rel="-"
  [ -n "$lastLeft" ] && rel=$(awk -v a="$lastLeft" -v g="$tGo" 'BEGIN { printf "%.1f", a - g }')
  local relBack="-"
  [ -n "$back" ] && relBack=$(awk -v a="$back" -v g="$tGo" 'BEGIN { printf "%.1f", a - g }')
  echo "claims: lowest=$low left_tip=$offs longest_off=${longest}s last_left=+${rel}s last_back=+${relBack}s" \
    "on_tip_at_end=$([ "$on" = 1 ] && echo yes || echo no)" \
    "rewinds=$(grep -c 'seed divergence: rewind' "$work/b.log") kept_back=$(grep -c 'claimed branch .*: connect kept tip' "$work/b.log")" \
    "past_limit_skips=$(grep -c 'forks below the reorganisation limit' "$work/b.log")"
}

complete=0 total=0
# One download into a fresh B with the given extra flags; prints its line.
download() {
  local run=$1 label=$2
  shift 2
  rm -rf "$work/b" "$work/b.log"
  "$KWO" init -datadir "$work/b" > /dev/null 2>&1 || { echo "kwo_sync: kwo init failed" >&2; exit 1; }
  sent0=()
  for i in $(seq 1 "$npeers"); do sent0+=("$(txBytes "$i")"); done
  unknown0=$(unknownAsked)
  refused0=$(refusedB)
  if [ -n "$flood" ]; then
    ip netns exec "$nsR" ${KWO_SYNC_ROGUE_CPUS:+taskset -c "$KWO_SYNC_ROGUE_CPUS"} python3 "$rogue" flood --capture 198.18.9.1:33445 --target 198.18.1.2:33444 \
      --wanted "$want" --per-minute "$flood" ${floodReal:+--real "$floodReal" --headers-from 198.18.1.1:33444} 2> "$work/flood.log" &
    pidFlood=$!
    # B dials the capture address once at its start: it must be listening by then.
    for _ in $(seq 1 200); do
      ip netns exec "$nsR" ss -ltnH 'sport = :33445' | grep -q . && break
      sleep 0.05
    done
  fi
  t0=$(date +%s.%N)
  startB "$@"
  left=$kills killedAt="" peerHeld=""
  [ -n "$stopFirst$killFirst" ] && peerHeld=pending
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
    if [ "$peerHeld" = pending ] && [ -n "$h" ]; then
      if [ -n "$stopFirst" ] && [ "$h" -ge 1 ]; then kill -STOP "${pidsA[0]}"; peerHeld=stopped; fi
      if [ -n "$killFirst" ] && [ "$h" -ge $((height / 3)) ]; then
        kill -9 "${pidsA[0]}"; wait "${pidsA[0]}" 2>/dev/null; peerHeld=killed
      fi
    fi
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
  claimed=""
  [ -n "$claims" ] && [ "$result" = complete ] && claimed=$(watchClaims)
  honest=$(honestAtB)
  cpu=$(cpuOf "$pidB")
  rss=$(awk '/VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$pidB/status" 2>/dev/null)
  [ -n "$pidFlood" ] && { kill -9 "$pidFlood" 2>/dev/null; wait "$pidFlood" 2>/dev/null; pidFlood=""; }
  case "$peerHeld" in
    stopped) kill -CONT "${pidsA[0]}" ;;
    killed) startA 1; waitRPC "$tag-a1" || { echo "kwo_sync: node A1 did not start again" >&2; exit 1; } ;;
  esac
  extra="rss_peak=${rss:-?}MiB unknown_asked=$(( $(unknownAsked) - unknown0 )) refused=$(( $(refusedB) - refused0 )) $honest"
  [ -n "$flood" ] && extra="$extra flood: $(tail -1 "$work/flood.log" 2>/dev/null)"
  if [ -n "$silent" ]; then
    kill -TERM "$pidSilent" 2>/dev/null; wait "$pidSilent" 2>/dev/null
    extra="$extra silent: $(tail -1 "$work/silent.log")"
    rm -f "$work/claim-go"
    ip netns exec "$nsR" ${KWO_SYNC_ROGUE_CPUS:+taskset -c "$KWO_SYNC_ROGUE_CPUS"} python3 "$rogue" "$rogueMode" \
      "${rogueArgs[@]}" 2>> "$work/silent.log" &
    pidSilent=$!
  fi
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
  awk -v r="$run" -v res="$result${claims:+, ${claimed:-claims not watched}}" -v n="$height" -v a="$t0" -v b="$t1" -v k="$kills" -v at="$killedAt" \
    -v tip="${tTip:-$t1}" -v cpu="$cpu" -v pend="$pending" -v bytes="$perPeer" -v load="$load" -v lb="$label" \
    -v still="$still" -v extra="$extra" \
    'BEGIN { if (k > 0) printf "run %d %s: %s: %d kills at %s, tip %d, %.2f s to the tip, complete %.2f s after it, missing payloads found=%d, cpu_b(last start)=%s s load=%s\n", r, lb, res, k, at, n, tip - a, b - tip, pend, cpu, load;
             else printf "run %d %s: %s: synced %d blocks in %.2f s (%.0f blocks/s) still=%s s cpu_b=%s s bytes_per_peer=%s %s load=%s\n", r, lb, res, n, b - a, n / (b - a), still, cpu, bytes, extra, load }'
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
echo "complete $complete of $total downloads (peers=$npeers kills per run=$kills cap=${caps:-${cap:-none}}${stopFirst:+ stop-first}${killFirst:+ kill-first}${silent:+ $rogueMode}${claims:+ $claims $claimShape}${flood:+ flood=$flood/min}${floodReal:+ real=$floodReal})"
[ "$complete" = "$total" ]
