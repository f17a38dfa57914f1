#!/usr/bin/env bash
# The HTTP serving of kwo's servers beside nginx answering the same bytes, on the same one core.
#
# Cells, each measured kwo first and nginx second, the given number of rounds, with wrk -t2
# keep-alive for the given seconds:
#   rpc c=64, rpc c=512   POST getblockcount to the RPC server over an empty chain (rpc_load_server,
#                         read-only, so no token), against nginx answering its captured reply;
#   me c=64, me c=512     GET /api/v1/me with a merchant's X-API-Key to `kwo merchantd`, against
#                         nginx answering the captured reply of that merchant.
# For each run: requests/s, p99 (wrk --latency), answers other than 200 (must be 0 for the figure to
# count), socket errors, the server's processor time per answer (user plus system time of its
# processes over the run, divided by the answers), its most threads seen during the run, and how
# busy the server core was with it and in all (the difference is someone else's work) and the wrk
# cores (at 100% the figure is the client's, not the server's); per round the kwo/nginx ratio of
# requests/s; at the end the medians. Then, on fresh RPC servers:
#   idle      10,000 silent TCP connections: the server's resident memory and threads before and
#             with them held, how many it keeps open after 5 s, and one new client's call meanwhile;
#   trickle   1,100 requests announcing a 100-byte body and sending one byte of it every 5 s, while
#             a new client calls getblockcount once a second for 30 s: each call's time.
# Every figure line carries the load average. Measures only; nothing passes or fails, except that
# nginx must answer the same status, content type and body as kwo.
#
#   bench/http_compare/run.sh [bin dir, default build/bin] [seconds per cell, default 10] [rounds, default 3]
#
# KWO_BENCH_PARTS (default "cells idle trickle") runs only the parts it names, KWO_BENCH_CELLS
# (default "rpc-64 rpc-512 me-64 me-512") only the cells it names.
#
# The bin dir holds kwo and rpc_load_server (a build's bin folder or a copy of one). Runs as root in
# a private network namespace of its own (loopback only). KWO_SERVER_CPU (default 6) is the one core
# of every server, KWO_WRK_CPUS (default 7) those of the clients; keep both off busy cores. Skipped
# when wrk or nginx (/usr/sbin/nginx) is missing. Not run by CI.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here/../.."
bin="$(cd "${1:-build/bin}" && pwd)"
secs="${2:-10}"
rounds="${3:-3}"
srvcpu="${KWO_SERVER_CPU:-6}"
wrkcpus="${KWO_WRK_CPUS:-7}"
nginx=/usr/sbin/nginx
for tool in wrk curl ss python3; do
  if ! command -v "$tool" > /dev/null; then
    echo "bench/http_compare/run.sh: $tool not found; skipped"
    exit 0
  fi
done
if [ ! -x "$nginx" ]; then
  echo "bench/http_compare/run.sh: $nginx not found; skipped"
  exit 0
fi
if [ "${KWO_BENCH_IN_NETNS:-}" != 1 ]; then
  exec env KWO_BENCH_IN_NETNS=1 unshare -n bash "$0" "$bin" "$secs" "$rounds"
fi
ip link set lo up
# 10,000 held connections on each side of loopback, plus the server's own files; where the hard
# limit cannot be raised (no CAP_SYS_RESOURCE), as far as it goes.
ulimit -n 40000 2> /dev/null || ulimit -n "$(ulimit -Hn)"
work="$(mktemp -d)"
pids=()
keepers=()
# shellcheck source=bench/http_compare/procstat.sh
. "$here/procstat.sh"
trap cleanup EXIT
trap 'exit 130' INT TERM

stop_rpc() {
  kill "$rpc_keeper" 2> /dev/null || true
  wait "$rpc_pid" 2> /dev/null || true
}
# One getblockcount call from the client cores; curl's options and the address follow.
getblockcount() {
  taskset -c "$wrkcpus" curl -s -X POST -H 'Content-Type: application/json' -d '{"jsonrpc":"2.0","id":1,"method":"getblockcount"}' "$@"
}
# start_trickle OUT TENTHS PORT ARGS...: trickle.py against 127.0.0.1:PORT on the client cores,
# its lines in OUT; waits (at most TENTHS tenths of a second) until it says its connections are
# open. Sets trickle_pid.
start_trickle() {
  local out="$1" tenths="$2" port="$3"
  shift 3
  taskset -c "$wrkcpus" python3 "$here/trickle.py" 127.0.0.1 "$port" "$@" > "$out" 2>&1 &
  trickle_pid=$!
  pids+=("$trickle_pid")
  for _ in $(seq "$tenths"); do
    grep -q '^opened' "$out" && break
    kill -0 "$trickle_pid" 2> /dev/null || break
    sleep 0.1
  done
}

echo "== kwo HTTP serving beside nginx ($("$nginx" -v 2>&1 | sed 's/.*: //'))"
echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs) ($(nproc) vCPUs); date $(date -u +%Y-%m-%dT%H:%MZ)"
echo "open files limit $(ulimit -n)"
s0="$(corestat "$srvcpu")" w0="$(corestat "$wrkcpus")" a0="$(corestat 0-$(($(nproc) - 1)))"
sleep 1
echo "bin: $bin; server core $srvcpu, wrk -t2 on cores $wrkcpus; ${secs}s per run, $rounds rounds"
echo "busy in the second before start: server core $(share "$s0" "$(corestat "$srvcpu")"), wrk cores $(share "$w0" "$(corestat "$wrkcpus")"), all cores $(share "$a0" "$(corestat 0-$(($(nproc) - 1)))"); load $(load)"

# The servers under test, and one answer of each to serve from nginx.
start_rpc cells
rpc_main_pid=$rpc_pid
rpc_main_addr=$rpc_addr
# shellcheck source=bench/merchantd_load/merchantd.sh
. "$here/../merchantd_load/merchantd.sh"
start_merchantd "$work" "$bin/kwo" taskset -c "$srvcpu"
pids+=("$md_pid")
md_base=http://127.0.0.1:8390
key=$md_key
export KWO_BENCH_HEADER="X-API-Key: $key"
getblockcount -o "$work/rpc.body" -D "$work/rpc.kwo.head" "http://$rpc_main_addr/"
curl -s -H "X-API-Key: $key" -o "$work/me.body" -D "$work/me.kwo.head" "$md_base/api/v1/me"
ctype() { tr -d '\r' < "$1" | awk 'tolower($1) == "content-type:" {sub(/^[^:]*: */, ""); print}'; }
status() { head -1 "$1" | awk '{print $2}'; }
for f in rpc me; do
  [ "$(status "$work/$f.kwo.head")" = 200 ] || { echo "$f: kwo answered $(head -1 "$work/$f.kwo.head")" >&2; exit 1; }
done

start_nginx 18082 "18081:$work/rpc.body:$(ctype "$work/rpc.kwo.head")" "18082:$work/me.body:$(ctype "$work/me.kwo.head")"
getblockcount -o "$work/rpc.ng.body" -D "$work/rpc.ng.head" http://127.0.0.1:18081/
curl -s -H "X-API-Key: $key" -o "$work/me.ng.body" -D "$work/me.ng.head" http://127.0.0.1:18082/api/v1/me
for f in rpc me; do
  echo "-- $f answer headers, kwo | nginx (bodies: $(wc -c < "$work/$f.body") bytes)"
  paste -d'|' <(tr -d '\r' < "$work/$f.kwo.head" | awk 'NF' | sed 's/^/  /') <(tr -d '\r' < "$work/$f.ng.head" | awk 'NF' | sed 's/^/ /')
  if ! cmp -s "$work/$f.body" "$work/$f.ng.body" || [ "$(status "$work/$f.ng.head")" != 200 ] ||
    [ "$(ctype "$work/$f.kwo.head")" != "$(ctype "$work/$f.ng.head")" ]; then
    echo "$f: nginx does not answer the same status, content type and body as kwo" >&2
    exit 1
  fi
done
[ -n "$ng_module" ] || echo "  (headers-more module missing: nginx adds Server and Date)"

# One wrk run against the server whose processes are given; prints a figure line and appends
# "cell round server req/s p99_ms cpu_us threads non200 sockerr" to the results.
run() {
  local cell=$1 round=$2 name=$3 url=$4 lua=$5 conns=$6 procs=$7 sampler t0 t1 s0 s1 w0 w1 rps p99 ans non200 sockerr cpu core th
  : > "$work/threads"
  (
    while :; do
      threads $procs >> "$work/threads" 2> /dev/null || true
      sleep 0.2
    done
  ) &
  sampler=$!
  pids+=("$sampler")
  t0="$(ticks $procs)"
  s0="$(corestat "$srvcpu")"
  w0="$(corestat "$wrkcpus")"
  taskset -c "$wrkcpus" wrk -t2 -c"$conns" -d"${secs}s" --timeout 10s --latency -s "$lua" "$url" > "$work/wrk.out" 2>&1 || true
  t1="$(ticks $procs)"
  s1="$(corestat "$srvcpu")"
  w1="$(corestat "$wrkcpus")"
  kill "$sampler" 2> /dev/null || true
  wait "$sampler" 2> /dev/null || true
  rps="$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' "$work/wrk.out")"
  p99="$(awk '$1 == "99%" {v = $2; if (v ~ /us$/) m = v / 1000; else if (v ~ /ms$/) m = v + 0;
    else if (v ~ /m$/) m = v * 60000; else m = v * 1000; printf "%.2f", m}' "$work/wrk.out")"
  ans="$(awk '$1 == "requests" && $2 ~ /^[0-9]+$/ {print $2}' "$work/wrk.out")"
  non200="$(awk '$1 == "non-200" {print $2}' "$work/wrk.out")"
  sockerr="$(awk '$1 == "socket" && $2 == "errors" {print $3}' "$work/wrk.out")"
  if [ -z "$rps" ] || [ -z "$ans" ]; then
    echo "wrk failed:" >&2
    cat "$work/wrk.out" >&2
    rps=0 p99=0 ans=0 non200=0 sockerr=0
  fi
  cpu="$(awk -v t="$((t1 - t0))" -v hz="$hz" -v n="$ans" 'BEGIN {printf "%.1f", (n > 0 ? t * 1e6 / hz / n : 0)}')"
  core="$(awk -v t="$((t1 - t0))" -v hz="$hz" -v s="$secs" 'BEGIN {printf "%.0f%%", 100 * t / hz / s}')"
  th="$(sort -n "$work/threads" | tail -1)"
  printf '  %-5s %7s req/s  p99 %7s ms  cpu %6s us/answer  threads %4s  non-200 %s  socket errors %s  (server core: %s by it, %s in all; wrk cores %s)  load %s\n' \
    "$name" "$rps" "$p99" "$cpu" "$th" "$non200" "$sockerr" "$core" "$(share "$s0" "$s1")" "$(share "$w0" "$w1")" "$(load)"
  echo "$cell $round $name $rps $p99 $cpu $th $non200 $sockerr" >> "$work/results"
  last_rps=$rps
}

parts=" ${KWO_BENCH_PARTS:-cells idle trickle} "
want() { [[ "$parts" == *" $1 "* ]]; }
: > "$work/results"
# KWO_BENCH_CELLS (default all four: "rpc-64 rpc-512 me-64 me-512") picks the cells.
cells_wanted=" ${KWO_BENCH_CELLS:-rpc-64 rpc-512 me-64 me-512} "
# The merchant service's load script, which also makes the RPC call when given its body.
lua="$here/../merchantd_load/forwarded.lua"
want cells && for cell in "rpc 64" "rpc 512" "me 64" "me 512"; do
  [[ "$cells_wanted" == *" ${cell/ /-} "* ]] || continue
  set -- $cell
  what=$1 conns=$2
  if [ "$what" = rpc ]; then
    echo "== rpc c=$conns: POST getblockcount, wrk -t2 -c$conns --latency"
    kwo_url="http://$rpc_main_addr/" ng_url=http://127.0.0.1:18081/ kwo_procs=$rpc_main_pid
    export KWO_BENCH_BODY='{"jsonrpc":"2.0","id":1,"method":"getblockcount"}'
  else
    echo "== me c=$conns: GET /api/v1/me with X-API-Key, wrk -t2 -c$conns --latency"
    kwo_url="$md_base/api/v1/me" ng_url=http://127.0.0.1:18082/api/v1/me kwo_procs=$md_pid
    unset KWO_BENCH_BODY
  fi
  for r in $(seq "$rounds"); do
    echo " round $r"
    run "$what-$conns" "$r" kwo "$kwo_url" "$lua" "$conns" "$kwo_procs"
    k=$last_rps
    run "$what-$conns" "$r" nginx "$ng_url" "$lua" "$conns" "$ng_pid $ng_worker"
    echo "  ratio kwo/nginx $(awk -v a="$k" -v b="$last_rps" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')"
  done
done
want cells && echo "== medians over $rounds rounds (nginx threads: master + worker process)"
want cells && python3 - "$work/results" <<'EOF'
import statistics
import sys
rows = [line.split() for line in open(sys.argv[1])]
cells = []
for r in rows:
    if r[0] not in cells:
        cells.append(r[0])
print("%-8s %-6s %9s %9s %12s %8s %8s %8s" % ("cell", "server", "req/s", "p99 ms", "cpu us/ans", "threads",
                                             "non-200", "ratio"))
for c in cells:
    med = {}
    for s in ("kwo", "nginx"):
        sel = [r for r in rows if r[0] == c and r[2] == s]
        med[s] = [statistics.median(float(r[i]) for r in sel) for i in (3, 4, 5)]
        med[s].append(max(int(r[6] or 0) for r in sel))
        med[s].append(sum(int(r[7] or 0) for r in sel))
    ratios = [float(k[3]) / float(n[3]) for k, n in zip([r for r in rows if r[0] == c and r[2] == "kwo"],
                                                        [r for r in rows if r[0] == c and r[2] == "nginx"]) if float(n[3])]
    for s in ("kwo", "nginx"):
        m = med[s]
        extra = ("%.2f (rounds %s)" % (med["kwo"][0] / med["nginx"][0], " ".join("%.2f" % x for x in ratios))
                 if s == "kwo" and med["nginx"][0] else "")
        print("%-8s %-6s %9.0f %9.2f %12.1f %8d %8d   %s" % (c, s, m[0], m[1], m[2], m[3], m[4], extra))
EOF
echo "load $(load)"
kill "$md_pid" 2> /dev/null || true
kill "$ng_pid" 2> /dev/null || true
stop_rpc

if want idle; then
# Idle connections: what holding them costs the server, and whether a new client still gets in;
# once with the RPC server as it is configured (a table of 1,024 connections, 5 s for a first
# request), once with the bare server and a table large enough to hold them all for a minute.
for idle_server in "rpc_load_server 127.0.0.1:0" "http_plain_server 127.0.0.1:0 {\"jsonrpc\":\"2.0\",\"result\":-1,\"id\":1} 12000"; do
[ -x "$bin/${idle_server%% *}" ] || { echo "== idle: $bin/${idle_server%% *} missing; skipped"; continue; }
echo "== idle: 10,000 silent connections to a fresh ${idle_server%% *}"
# shellcheck disable=SC2086
start_rpc idle $idle_server
port="${rpc_addr##*:}"
established() { ss -Htn state established "( dport = :$port )" | wc -l; }
call_time() { getblockcount -o /dev/null --max-time 30 -w '%{http_code} in %{time_total} s' "http://$rpc_addr/" || true; }
echo "  before: VmRSS $(field "$rpc_pid" VmRSS) kB, threads $(threads "$rpc_pid"); load $(load)"
start_trickle "$work/idle.out" 1200 "$port" 10000 20 20 --silent
idle_pid=$trickle_pid
echo "  $(head -1 "$work/idle.out")"
echo "  held: VmRSS $(field "$rpc_pid" VmRSS) kB, threads $(threads "$rpc_pid"), established $(established); new client's call: $(call_time); load $(load)"
sleep 5
echo "  5 s later: VmRSS $(field "$rpc_pid" VmRSS) kB (peak VmHWM $(field "$rpc_pid" VmHWM) kB), threads $(threads "$rpc_pid"), established $(established) of 10000; new client's call: $(call_time); load $(load)"
wait "$idle_pid" || true
echo "  $(tail -1 "$work/idle.out")"
echo "  after they closed: VmRSS $(field "$rpc_pid" VmRSS) kB, threads $(threads "$rpc_pid")"
stop_rpc
done
fi

if want trickle; then
# Trickled bodies: requests that hold a place while their bodies arrive a byte every 5 s.
echo "== trickle: 1,100 requests announcing 100 body bytes, one byte every 5 s; a new client's getblockcount once a second for 30 s"
start_rpc trickle
port="${rpc_addr##*:}"
start_trickle "$work/trickle.out" 600 "$port" 1100 5 300
echo "  $(head -1 "$work/trickle.out"); server threads $(threads "$rpc_pid"), VmRSS $(field "$rpc_pid" VmRSS) kB; load $(load)"
calls=()
for i in $(seq 0 29); do
  getblockcount -o /dev/null --max-time 70 -w '%{http_code} %{time_total}' "http://$rpc_addr/" > "$work/call.$i" 2> /dev/null &
  calls+=($!)
  pids+=($!)
  sleep 1
done
th="$(threads "$rpc_pid")"
for p in "${calls[@]}"; do wait "$p" || true; done
kill "$trickle_pid" 2> /dev/null || true
wait "$trickle_pid" || true
for i in $(seq 0 29); do
  read -r code t < "$work/call.$i" || true
  if [ "${code:-000}" = 000 ]; then
    echo "  call at t=${i} s: no answer, gave up after ${t:-?} s"
  else
    echo "  call at t=${i} s: status $code, $t s"
  fi
done
for i in $(seq 0 29); do cat "$work/call.$i"; echo; done | awk '
  {n++; if ($2 > max) max = $2; if ($2 > 1) slow++; if ($1 != 200) bad++}
  END {printf "  calls %d: max %.3f s, over 1 s %d, not answered 200 %d\n", n, max, slow, bad}'
echo "  server threads at t=30 s: $th"
sed 's/^/  trickle /' "$work/trickle.out" | tail -n +2
echo "  load $(load)"
stop_rpc
fi
