#!/usr/bin/env bash
# kwo's HTTP servers under hostile clients: the node's RPC, `kwo merchantd` and the companion
# (`kwo client-scannerd`), each a fresh process per cell pinned to one core, attacked by
# attack.py from many loopback addresses on another core, while fresh calls (the probe, on a third
# core, from addresses of its own) time how the server still answers. Cells:
#   crash-md     80 public sign-in forms (POST /kwoadmin/login, one an address) stalled on their
#                bodies, then one POST /api/v1/client-transfer/submit announcing a Content-Length
#                of 2e18: is merchantd alive afterwards, and does it answer;
#   hold-rpc     40 connections each sending all but one byte of the RPC's body ceiling, then
#   hold-md      stalling (merchantd: of the sign-in form's): resident memory growth, fresh calls;
#   stall-rpc    600 connections that sent 70,000 bytes of a 1 MiB body and stalled (merchantd's
#   stall-md     sign-in form; the companion's POST /scan-outputs), on merchantd with 200 clients
#   stall-comp   more reading windows of the public output feed (a window of their own each, from a
#                node serving synthetic records) at 2 KB/s: threads, memory growth, fresh calls;
#   trickle-rpc  2,000 requests announcing a 100-byte body and sending a byte of it every 5 s, each
#   trickle-md   opened again when the server closes it: fresh calls answered, how fast;
#   trickle-comp
#   heads-rpc    10,000 connections from 256 addresses sending a request head a byte every 3 s,
#   heads-md     each opened again when the server closes it: fresh calls answered, how fast;
#   heads-comp
#   pending-md   300 GET /readyz kept pending while merchantd's node accepts and never answers:
#                how fast the quick GET /livez is answered;
#   expect-rpc   three rounds of 3,000 POSTs announcing 32 KiB with "Expect: 100-continue", each
#   expect-md    reset right after its head (the RPC, merchantd's sign-in form, the companion's
#   expect-comp  POST /scan-outputs): resident memory after each round (a handler the reset
#                abandons keeps what it holds for good);
#   owe-rpc      2,000 connections from 2,000 addresses, each announcing a body of 100,000 bytes
#   owe-md       (owe1m-*: 1 MiB), sending 10 bytes of it and then a byte a second, opened again
#   owe-comp     when closed: fresh calls during 25 s of it and in the 20 s after the attackers
#   owe1m-rpc    closed (the "/after" row), each within 2 s;
#   owe1m-md
#   owe1m-comp
#   wake         one address with 24 stalled 3 MiB RPC bodies and 2,000 connections waiting for
#                room behind them (each a 100,000-byte body sent whole), reopened when closed: the
#                kept-alive getblockcount rate of another address (wrk on the probe core) without
#                and with them;
#   maps         15,000 RPC connections each announcing 100 body bytes and sending 1, opened as fast
#                as they go: the server's memory mappings (lines of /proc/PID/maps) and resident
#                memory (maps-18k: 18,000, past the bound of handlers waiting at once; needs an
#                open files limit above 18,000); maps-pool: 17,500 from 4 addresses, each announcing
#                12,000 bytes and sending 11,000 (enough to pass the first window of the minimum
#                rate), a body the RPC hands from the loop to the handler pool before it reads it.
# Fresh calls: getblockcount on the RPC, GET /livez on merchantd (its /healthz asks the node), GET
# /health on the companion, each on a new connection. Per cell a line of figures (then the
# attackers' last counts), and at the end the table: threads before and at most, resident memory
# (VmRSS) before and at most (sampled every 0.2 s) and the growth, fresh calls answered of those
# made, answered within the cell's limit, the slowest answer, whether the server lived through the
# cell, the load average. Measures only; nothing passes or fails.
#
#   bench/http_attack/run.sh [bin dir, default build/bin]
#
# KWO_BENCH_CELLS (default all, in the order above) names the cells to run. The bin dir holds kwo
# (and the lattice library beside it). Runs as root in a private network namespace of its own
# (loopback only), with the open files limit raised for servers and attackers alike.
# KWO_SERVER_CPU (default 6) is the servers' core, KWO_ATTACK_CPU (default 7) the attackers' (and
# the stand-in nodes'), KWO_PROBE_CPU (default 5) the probe's: keep them off busy cores.
# KWO_RPC_BODY_CEILING and KWO_FORM_BODY_CEILING (default 32 MiB and 16 MiB) are the body ceilings
# the hold cells fill to one byte short. Never run by CI or a test.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here/../.."
bin="$(cd "${1:-build/bin}" && pwd)"
srvcpu="${KWO_SERVER_CPU:-6}"
atkcpu="${KWO_ATTACK_CPU:-7}"
probecpu="${KWO_PROBE_CPU:-5}"
rpc_ceiling="${KWO_RPC_BODY_CEILING:-$((32 << 20))}"
form_ceiling="${KWO_FORM_BODY_CEILING:-$((16 << 20))}"
all_cells="crash-md hold-rpc hold-md stall-rpc stall-md stall-comp trickle-rpc trickle-md trickle-comp heads-rpc heads-md heads-comp pending-md expect-rpc expect-md expect-comp owe-rpc owe-md owe-comp owe1m-rpc owe1m-md owe1m-comp wake maps maps-18k maps-pool"
cells="${KWO_BENCH_CELLS:-$all_cells}"
for tool in python3 curl taskset unshare; do
  if ! command -v "$tool" > /dev/null; then
    echo "bench/http_attack/run.sh: $tool not found; skipped"
    exit 0
  fi
done
if [ "${KWO_BENCH_IN_NETNS:-}" != 1 ]; then
  exec env KWO_BENCH_IN_NETNS=1 unshare -n bash "$0" "$bin"
fi
ip link set lo up
# 10,000 attacking connections on each side of loopback, plus the servers' own files.
ulimit -Hn 65536 2> /dev/null || true
ulimit -n "$(ulimit -Hn)"
# shellcheck source=bench/http_compare/procstat.sh
. "$here/../http_compare/procstat.sh"
# shellcheck source=bench/merchantd_load/merchantd.sh
. "$here/../merchantd_load/merchantd.sh"

work="$(mktemp -d)"
pids=()
cleanup() {
  set +e
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null; done
  for p in "${pids[@]}"; do
    for _ in $(seq 150); do kill -0 "$p" 2> /dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2> /dev/null
    wait "$p" 2> /dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

attack=(python3 "$here/attack.py")
rpc_port=33555 md_port=8390 comp_port=28999 stand_in_port=33556

# ---- the servers: one at a time, srv_pid and srv_name set; stop_server ends it ----
start_node() {
  mkdir -p "$work/$cell"
  taskset -c "$srvcpu" "$bin/kwo" node -datadir "$work/$cell/node" -nat-map=false -dnsseeds=, -seeds=127.0.0.1 \
    -relay-auto=false -listen 127.0.0.1:33444 -rpc "127.0.0.1:$rpc_port" > "$work/$cell/server.log" 2>&1 &
  srv_pid=$! srv_name=rpc srv_port=$rpc_port probe_kind=(--rpc)
  pids+=("$srv_pid")
  await_answer "http://127.0.0.1:$rpc_port/" -X POST -d '{"jsonrpc":"2.0","id":1,"method":"getblockcount"}'
}
# start_md [MERCHANTD FLAGS...]
start_md() {
  mkdir -p "$work/$cell"
  start_merchantd "$work/$cell" "$bin/kwo" taskset -c "$srvcpu" -- "$@"
  srv_pid=$md_pid srv_name=merchantd srv_port=$md_port probe_kind=(--path /livez)
  pids+=("$srv_pid")
  await_answer "http://127.0.0.1:$md_port/livez"
}
start_comp() {
  mkdir -p "$work/$cell"
  taskset -c "$srvcpu" "$bin/kwo" client-scannerd -listen "127.0.0.1:$comp_port" > "$work/$cell/server.log" 2>&1 &
  srv_pid=$! srv_name=companion srv_port=$comp_port probe_kind=(--path /health)
  pids+=("$srv_pid")
  await_answer "http://127.0.0.1:$comp_port/health"
}
await_answer() {
  for _ in $(seq 200); do
    curl -s -o /dev/null -m 2 "$@" && return 0
    sleep 0.1
  done
  echo "$cell: the server did not answer" >&2
  exit 1
}
alive() { [ -e "/proc/$1/stat" ] && [ "$(awk '{print $3}' "/proc/$1/stat" 2> /dev/null)" != Z ]; }
stop_server() {
  kill "$srv_pid" 2> /dev/null || true
  for _ in $(seq 150); do alive "$srv_pid" || break; sleep 0.1; done
  kill -KILL "$srv_pid" 2> /dev/null || true
  wait "$srv_pid" 2> /dev/null || true
}

# ---- attackers, stand-in nodes and the probe ----
# attacker NAME MODE ARGS...: attack.py against the cell's server on the attackers' core.
attacker() {
  local name=$1 mode=$2
  shift 2
  taskset -c "$atkcpu" "${attack[@]}" "$mode" 127.0.0.1 "$srv_port" "$@" > "$work/$cell/$name.out" 2>&1 &
  pids+=($!)
  eval "${name}_pid=\$!"
}
# await_ready NAME TENTHS: until the attacker says its connections were all tried (bounded).
await_ready() {
  for _ in $(seq "$2"); do
    grep -qs '^ready' "$work/$cell/$1.out" && return 0
    sleep 0.1
  done
}
# stand_in_node [--hang]: a node for merchantd on the attackers' core (attack.py node).
stand_in_node() {
  taskset -c "$atkcpu" "${attack[@]}" node 127.0.0.1 "$stand_in_port" --secs 300 "$@" > "$work/stand_in.out" 2>&1 &
  stand_in_pid=$!
  pids+=("$stand_in_pid")
  for _ in $(seq 50); do
    grep -q listening "$work/stand_in.out" 2> /dev/null && return 0
    sleep 0.1
  done
}
# probe COUNT EVERY LIMIT: fresh calls on the probe core; the summary goes to the row.
# PROBE_OUT (default probe.out) names the file of the calls, for cells with more than one probe.
probe() {
  taskset -c "$probecpu" "${attack[@]}" probe 127.0.0.1 "$srv_port" "${probe_kind[@]}" --count "$1" --every "$2" \
    --limit "$3" --timeout 10 > "$work/$cell/${PROBE_OUT:-probe.out}" 2>&1 || true
  probe_limit=$3
}

# ---- samples of the server's threads and resident memory ----
sample_start() {
  base_threads="$(field "$srv_pid" Threads)" base_rss="$(field "$srv_pid" VmRSS)"
  (
    while :; do
      t="" r=""
      while read -r k v _; do
        case $k in Threads:) t=$v ;; VmRSS:) r=$v ;; esac
      done < "/proc/$srv_pid/status" 2> /dev/null || break
      echo "$t $r"
      sleep 0.2
    done
  ) > "$work/$cell/samples" 2> /dev/null &
  sampler=$!
  pids+=("$sampler")
}
sample_stop() {
  kill "$sampler" 2> /dev/null || true
  wait "$sampler" 2> /dev/null || true
}

# row [LABEL]: the cell's line of figures (also kept for the table); the fresh calls are those of
# PROBE_OUT (default probe.out), the row named LABEL (default the cell).
row() {
  local label="${1:-$cell}" lived=yes max_threads max_rss calls
  alive "$srv_pid" || lived=no
  max_threads="$(awk 'NF == 2 && $1 > m {m = $1} END {print m + 0}' "$work/$cell/samples")"
  max_rss="$(awk 'NF == 2 && $2 > m {m = $2} END {print m + 0}' "$work/$cell/samples")"
  calls="$(awk '/^summary/ {print $5 "/" $3, $9, $11, $14}' "$work/$cell/${PROBE_OUT:-probe.out}" 2> /dev/null || true)"
  [ -n "$calls" ] || calls="0/0 0 0 -"
  set -- $calls
  printf '%-16s %-9s threads %4s -> %4s  RSS %5s -> %5s MB (+%s)  fresh calls answered %s, within %s s %s, slowest %s s (%s)  alive %s  load %s\n' \
    "$label" "$srv_name" "$base_threads" "$max_threads" "$(mb "$base_rss")" "$(mb "$max_rss")" \
    "$(mb $((max_rss - base_rss)))" "$1" "$probe_limit" "$2" "$3" "$4" "$lived" "$(load)" | tee -a "$work/rows"
}
mb() { awk -v k="$1" 'BEGIN {printf "%.0f", k / 1024}'; }
# details NAMES...: the attackers' last lines and the probes' statuses.
details() {
  local n f
  for n in "$@"; do echo "  $n: $(grep -E '^(ready|end)' "$work/$cell/$n.out" | tr '\n' ';' | sed 's/;$//')"; done
  for f in "$work/$cell"/probe*.out; do
    [ -e "$f" ] && echo "  $(basename "$f" .out): $(grep '^summary' "$f")"
  done
}
# end_cell ATTACKERS...: stops the attackers (their last lines kept), then the server.
end_cell() {
  local n p
  for n in "$@"; do
    p="${n}_pid"
    kill "${!p}" 2> /dev/null || true
    wait "${!p}" 2> /dev/null || true
  done
  details "$@"
  stop_server
  if [ -n "${stand_in_pid:-}" ]; then
    kill "$stand_in_pid" 2> /dev/null || true
    wait "$stand_in_pid" 2> /dev/null || true
    stand_in_pid=""
  fi
}

form=(--method POST --path /kwoadmin/login --content-type application/x-www-form-urlencoded)

cell_crash-md() {
  start_md
  sample_start
  attacker forms body "${form[@]}" --conns 80 --addrs 80 --length 4096 --send 10 --secs 60
  await_ready forms 200
  sleep 2
  attacker huge body --method POST --path /api/v1/client-transfer/submit --conns 1 --addrs 1 \
    --length 2000000000000000000 --send 65536 --secs 20 --ready-secs 5
  await_ready huge 100
  sleep 3
  probe 10 0.3 1
  sample_stop
  row
  if ! alive "$srv_pid"; then
    wait "$srv_pid" 2> /dev/null && st=0 || st=$?
    echo "  merchantd ended with status $st: $(grep -m1 -E 'terminate|bad_alloc|what\(\)' "$work/$cell/merchantd.log" || echo '(nothing logged)')" |
      tee -a "$work/rows"
  fi
  end_cell forms huge
}

# hold CEILING [BODY ARGS...]: 40 connections × (ceiling − 1 byte), stalled.
hold() {
  local ceiling=$1
  shift
  sample_start
  attacker hold body "$@" --conns 40 --addrs 40 --length "$ceiling" --send $((ceiling - 1)) --secs 90 --ready-secs 40
  await_ready hold 450
  sleep 1
  probe 10 0.5 1
  sample_stop
  row
  end_cell hold
}
cell_hold-rpc() { start_node; hold "$rpc_ceiling" --method POST --path /; }
cell_hold-md() { start_md; hold "$form_ceiling" "${form[@]}"; }

# stall [BODY ARGS...]: 600 bodies of 1 MiB stalled after 70,000 bytes.
stall() {
  attacker stall body "$@" --conns 600 --addrs 256 --length $((1 << 20)) --send 70000 --secs 90 --ready-secs 20
  await_ready stall 250
}
cell_stall-rpc() {
  start_node
  sample_start
  stall --method POST --path /
  sleep 2
  probe 10 0.5 1
  sample_stop
  row
  end_cell stall
}
cell_stall-comp() {
  start_comp
  sample_start
  stall --method POST --path /scan-outputs
  sleep 2
  probe 10 0.5 1
  sample_stop
  row
  end_cell stall
}
cell_stall-md() {
  stand_in_node --records $((2048 * 256))
  start_md -rpc "http://127.0.0.1:$stand_in_port/"
  sample_start
  stall "${form[@]}"
  # Readers from four addresses (under merchantd's cap per address), a window of their own each.
  # Started ten a second, so that the windows' builds keep up.
  attacker feed read --path '/api/v1/client-scan/outputs?start={window}' --conns 200 --addrs 4 --net 3 --rate 2048 \
    --ramp 10 --secs 90
  await_ready feed 300
  sleep 5
  probe 10 0.5 1
  sample_stop
  row
  end_cell stall feed
}

# trickle [BODY ARGS...]: 2,000 bodies of 100 bytes, a byte every 5 s, reopened when closed.
trickle() {
  sample_start
  attacker trickle body "$@" --conns 2000 --addrs 256 --length 100 --send 0 --every 5 --reopen --secs 60 \
    --ready-secs 15
  await_ready trickle 200
  sleep 2
  probe 40 0.5 2
  sample_stop
  row
  end_cell trickle
}
cell_trickle-rpc() { start_node; trickle --method POST --path /; }
cell_trickle-md() { start_md; trickle "${form[@]}"; }
cell_trickle-comp() { start_comp; trickle --method POST --path /scan-outputs; }

# heads: 10,000 request heads from 256 addresses, a byte every 3 s, reopened when closed.
heads() {
  sample_start
  attacker heads heads --path / --conns 10000 --addrs 256 --every 3 --ramp 2500 --secs 75 --ready-secs 20
  await_ready heads 300
  sleep 3
  probe 40 0.5 2
  sample_stop
  row
  end_cell heads
}
cell_heads-rpc() { start_node; heads; }
cell_heads-md() { start_md; heads; }
cell_heads-comp() { start_comp; heads; }

cell_pending-md() {
  stand_in_node --hang
  start_md -rpc "http://127.0.0.1:$stand_in_port/"
  sample_start
  attacker pending wait --path /readyz --conns 300 --addrs 8 --secs 60
  await_ready pending 100
  sleep 3
  probe 20 0.5 1
  sample_stop
  row
  end_cell pending
}

# expect [REQUEST ARGS...]: three rounds of 3,000 heads asking to go ahead on a 32 KiB body, each
# reset at once; resident memory 3 s after each round.
expect() {
  local r p after=()
  sample_start
  for r in 1 2 3; do
    attacker "expect$r" expect "$@" --conns 3000 --addrs 256 --length 32768
    p="expect${r}_pid"
    wait "${!p}" 2> /dev/null || true
    sleep 3
    after+=("$(field "$srv_pid" VmRSS 2> /dev/null || echo 0)")
  done
  probe 10 0.5 1
  sample_stop
  row
  echo "  RSS after each round: $(mb "${after[0]}") -> $(mb "${after[1]}") -> $(mb "${after[2]}") MB (third - first: $(mb $((after[2] - after[0]))) MB)" |
    tee -a "$work/rows"
  end_cell expect1 expect2 expect3
}
cell_expect-rpc() { start_node; expect --method POST --path /; }
cell_expect-md() { start_md; expect "${form[@]}"; }
cell_expect-comp() { start_comp; expect --method POST --path /scan-outputs; }

# owe LENGTH [BODY ARGS...]: 2,000 connections from 2,000 addresses, each announcing LENGTH body
# bytes, sending 10 of them and then a byte a second, opened again when closed; fresh calls during
# 25 s of it, then in the 20 s after the attackers closed.
owe() {
  local length=$1
  shift
  sample_start
  attacker owe body "$@" --conns 2000 --addrs 2000 --length "$length" --send 10 --every 1 --reopen --secs 120 \
    --ready-secs 15
  await_ready owe 200
  sleep 2
  probe 50 0.5 2
  row
  kill "$owe_pid" 2> /dev/null || true
  wait "$owe_pid" 2> /dev/null || true
  PROBE_OUT=probe-after.out probe 40 0.5 2
  sample_stop
  PROBE_OUT=probe-after.out row "$cell/after"
  end_cell owe
}
cell_owe-rpc() { start_node; owe 100000 --method POST --path /; }
cell_owe-md() { start_md; owe 100000 "${form[@]}"; }
cell_owe-comp() { start_comp; owe 100000 --method POST --path /scan-outputs; }
cell_owe1m-rpc() { start_node; owe $((1 << 20)) --method POST --path /; }
cell_owe1m-md() { start_md; owe $((1 << 20)) "${form[@]}"; }
cell_owe1m-comp() { start_comp; owe $((1 << 20)) --method POST --path /scan-outputs; }

# keepalive_rate: getblockcount calls a second over 8 kept-alive connections from 127.0.0.1 (wrk,
# one thread on the probe core, 8 s).
keepalive_rate() {
  printf 'wrk.method = "POST"\nwrk.body = %s\nwrk.headers["Content-Type"] = "application/json"\n' \
    "'{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"getblockcount\"}'" > "$work/getblockcount.lua"
  taskset -c "$probecpu" wrk -t1 -c8 -d8s --timeout 5s -s "$work/getblockcount.lua" "http://127.0.0.1:$srv_port/" \
    > "$work/$cell/wrk-$1.out" 2>&1 || true
  awk '/^Requests\/sec:/ {printf "%.0f", $2}' "$work/$cell/wrk-$1.out"
}
cell_wake() {
  if ! command -v wrk > /dev/null; then
    echo "  wrk not found; skipped"
    return 0
  fi
  start_node
  sample_start
  local without with
  without="$(keepalive_rate without)"
  # One address (127.3.0.1): 24 bodies of 3 MiB sent but for their last byte, more than the
  # address's share of the budget, so the share stays full; then 2,000 requests behind them.
  attacker stall3 body --method POST --path / --conns 24 --addrs 1 --net 3 --length $((3 << 20)) \
    --send $(((3 << 20) - 1)) --reopen --secs 120 --ready-secs 8
  await_ready stall3 120
  attacker waiters body --method POST --path / --conns 2000 --addrs 1 --net 3 --length 100000 --send 100000 \
    --reopen --secs 120 --ready-secs 15
  await_ready waiters 200
  sleep 3
  with="$(keepalive_rate with)"
  probe 10 0.5 1
  sample_stop
  row
  echo "  kept-alive getblockcount from another address: ${without:-?}/s without the waiters, ${with:-?}/s with them ($(awk -v a="${with:-0}" -v b="${without:-0}" 'BEGIN {printf "%.2fx", (b > 0 ? a / b : 0)}'))" |
    tee -a "$work/rows"
  end_cell stall3 waiters
}

# waiting_handlers CONNS [ADDRS LENGTH SEND]: CONNS RPC connections from ADDRS addresses (256) each
# announcing LENGTH body bytes (100) and sending SEND of them (1).
waiting_handlers() {
  start_node
  sample_start
  local before
  before="$(wc -l < "/proc/$srv_pid/maps")"
  (while n="$(wc -l < "/proc/$srv_pid/maps" 2> /dev/null)"; do echo "$n"; sleep 0.5; done) > "$work/$cell/maps" &
  local maps_sampler=$!
  pids+=("$maps_sampler")
  attacker waiting many --method POST --path / --conns "$1" --addrs "${2:-256}" --length "${3:-100}" --send "${4:-1}" --secs 60
  await_ready waiting 600
  probe 6 0.5 1
  kill "$maps_sampler" 2> /dev/null || true
  wait "$maps_sampler" 2> /dev/null || true
  sample_stop
  row
  echo "  memory mappings: $before before, at most $(awk '$1 > m {m = $1} END {print m + 0}' "$work/$cell/maps") with $1 connections waiting on their bodies" |
    tee -a "$work/rows"
  end_cell waiting
}
cell_maps() { waiting_handlers 15000; }
cell_maps-18k() { waiting_handlers 18000; }
cell_maps-pool() { waiting_handlers 17500 4 12000 11000; }

echo "== kwo HTTP servers under hostile clients"
echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs) ($(nproc) vCPUs); date $(date -u +%Y-%m-%dT%H:%MZ)"
echo "bin: $bin ($(git rev-parse --short HEAD 2> /dev/null || echo '?')); server core $srvcpu, attackers core $atkcpu, probe core $probecpu; open files limit $(ulimit -n)"
s0="$(corestat "$srvcpu")" a0="$(corestat 0-$(($(nproc) - 1)))"
sleep 1
echo "busy in the second before start: server core $(share "$s0" "$(corestat "$srvcpu")"), all cores $(share "$a0" "$(corestat 0-$(($(nproc) - 1)))"); load $(load)"
: > "$work/rows"
for cell in $cells; do
  [[ " $all_cells " == *" $cell "* ]] || { echo "unknown cell $cell (cells: $all_cells)" >&2; exit 2; }
  echo "== $cell"
  t0=$SECONDS
  "cell_$cell"
  echo "  ($((SECONDS - t0)) s)"
done
echo "== table"
cat "$work/rows"
echo "load $(load)"
