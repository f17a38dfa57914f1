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
#                how fast the quick GET /livez is answered.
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
all_cells="crash-md hold-rpc hold-md stall-rpc stall-md stall-comp trickle-rpc trickle-md trickle-comp heads-rpc heads-md heads-comp pending-md"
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
probe() {
  taskset -c "$probecpu" "${attack[@]}" probe 127.0.0.1 "$srv_port" "${probe_kind[@]}" --count "$1" --every "$2" \
    --limit "$3" --timeout 10 > "$work/$cell/probe.out" 2>&1 || true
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

# row NOTE: the cell's line of figures (also kept for the table).
row() {
  local lived=yes max_threads max_rss calls
  alive "$srv_pid" || lived=no
  max_threads="$(awk 'NF == 2 && $1 > m {m = $1} END {print m + 0}' "$work/$cell/samples")"
  max_rss="$(awk 'NF == 2 && $2 > m {m = $2} END {print m + 0}' "$work/$cell/samples")"
  calls="$(awk '/^summary/ {print $5 "/" $3, $9, $11, $14}' "$work/$cell/probe.out")"
  [ -n "$calls" ] || calls="0/0 0 0 -"
  set -- $calls
  printf '%-12s %-9s threads %4s -> %4s  RSS %5s -> %5s MB (+%s)  fresh calls answered %s, within %s s %s, slowest %s s (%s)  alive %s  load %s\n' \
    "$cell" "$srv_name" "$base_threads" "$max_threads" "$(mb "$base_rss")" "$(mb "$max_rss")" \
    "$(mb $((max_rss - base_rss)))" "$1" "$probe_limit" "$2" "$3" "$4" "$lived" "$(load)" | tee -a "$work/rows"
}
mb() { awk -v k="$1" 'BEGIN {printf "%.0f", k / 1024}'; }
# details NAMES...: the attackers' last lines and the probe's statuses.
details() {
  local n
  for n in "$@"; do echo "  $n: $(grep -E '^(ready|end)' "$work/$cell/$n.out" | tr '\n' ';' | sed 's/;$//')"; done
  echo "  probe: $(grep '^summary' "$work/$cell/probe.out")"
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
