#!/usr/bin/env bash
# Keep-alive getblockcount on the RPC server of several builds (or, see below, the gateway's TLS
# port), beside nginx answering the same bytes, each server alone on the same one core and wrk on
# others: for telling what a change to the HTTP serving cost or won, with the same machine load on
# every build.
#
#   bench/http_compare/builds.sh NAME=BIN_DIR [NAME=BIN_DIR...]
#
# Each BIN_DIR holds rpc_load_server (a build's bin folder, or a copy of one); the first build's
# answer is what nginx serves: once as lean as it goes (no log, none of its own headers), once as
# the distribution configures it ("nginx-log": every request logged, its Server and Date headers;
# KWO_BENCH_NGINX_LOGGED=0 leaves it out). Every server starts once and serves the whole run; each round
# measures every build and then nginx, one wrk -t2 run of KWO_BENCH_SECS seconds (default 5) each,
# for KWO_BENCH_ROUNDS rounds (default 3), at each count of KWO_BENCH_CONNS (default "64 512"). Each
# run prints requests/s, p99, answers other than 200 (must be 0 for the figure to count), socket
# errors, the server's processor time per answer, how busy the server core was (by the server and
# in all: the difference is someone else's work) and the wrk cores (at 100% the figure is the
# client's limit, not the server's) and the load average; at the end, requests/s per round and the
# median of each server, and each build's ratio to nginx by round.
# Measures only; nothing passes or fails.
#
# KWO_BENCH_SERVE=gateway-tls measures the relay gateway's TLS port instead: each BIN_DIR holds kwo,
# whose `kwo gateway -node=false` serves keep-alive `GET /api/mesh` over TLS (a fresh self-signed
# RSA-2048 certificate), beside nginx answering the first build's mesh bytes over TLS with the same
# certificate and key; wrk speaks TLS to both.
#
# Runs as root in a private network namespace of its own (loopback only). KWO_SERVER_CPU (default
# 6) is the server core, KWO_WRK_CPUS (default 7) the clients'. Skipped when wrk or nginx
# (/usr/sbin/nginx) is missing. Not run by CI.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
secs="${KWO_BENCH_SECS:-5}"
rounds="${KWO_BENCH_ROUNDS:-3}"
conns_list="${KWO_BENCH_CONNS:-64 512}"
srvcpu="${KWO_SERVER_CPU:-6}"
wrkcpus="${KWO_WRK_CPUS:-7}"
nginx=/usr/sbin/nginx
if [ $# -eq 0 ]; then
  echo "usage: $0 NAME=BIN_DIR [NAME=BIN_DIR...]" >&2
  exit 2
fi
for tool in wrk curl python3; do
  if ! command -v "$tool" > /dev/null; then
    echo "bench/http_compare/builds.sh: $tool not found; skipped"
    exit 0
  fi
done
if [ ! -x "$nginx" ]; then
  echo "bench/http_compare/builds.sh: $nginx not found; skipped"
  exit 0
fi
serve="${KWO_BENCH_SERVE:-rpc}"
case "$serve" in
  rpc) server=rpc_load_server ;;
  gateway-tls) server=kwo ;;
  *)
    echo "KWO_BENCH_SERVE: rpc or gateway-tls, not $serve" >&2
    exit 2
    ;;
esac
names=()
bins=()
for arg in "$@"; do
  name="${arg%%=*}"
  dir="${arg#*=}"
  if [ "$name" = "$arg" ] || [ "$name" = nginx ] || [ ! -x "$dir/$server" ]; then
    echo "$arg: want NAME=BIN_DIR (NAME not nginx) with $server in BIN_DIR" >&2
    exit 2
  fi
  names+=("$name")
  bins+=("$(cd "$dir" && pwd)")
done
if [ "${KWO_BENCH_IN_NETNS:-}" != 1 ]; then
  args=()
  for i in "${!names[@]}"; do args+=("${names[$i]}=${bins[$i]}"); done
  exec env KWO_BENCH_IN_NETNS=1 KWO_BENCH_SERVE="$serve" unshare -n bash "$0" "${args[@]}"
fi
ip link set lo up
ulimit -n 4096 2> /dev/null || true
work="$(mktemp -d)"
pids=()
keepers=()
# shellcheck source=bench/http_compare/procstat.sh
. "$here/procstat.sh"
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ "$serve" = rpc ]; then
  body='{"jsonrpc":"2.0","id":1,"method":"getblockcount"}'
  scheme=http path=/ what="getblockcount on the RPC server"
  call() { taskset -c "$wrkcpus" curl -s -X POST -H 'Content-Type: application/json' -d "$body" "$@"; }
else
  body=""
  scheme=https path=/api/mesh what="GET /api/mesh on the relay gateway's TLS port"
  call() { taskset -c "$wrkcpus" curl -sk "$@"; }
fi

echo "== $what of each build beside nginx ($("$nginx" -v 2>&1 | sed 's/.*: //'))"
echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs) ($(nproc) vCPUs); date $(date -u +%Y-%m-%dT%H:%MZ)"
echo "server core $srvcpu, wrk -t2 on cores $wrkcpus; ${secs}s per run, $rounds rounds; load $(load)"

# start_gateway I: the build's `kwo gateway` (no node, its default options but the TLS certificate)
# on the server core, on port 35450 + I; sets rpc_pid and rpc_addr.
start_gateway() {
  local port=$((35450 + $1)) dir="$work/gw.$1"
  mkdir -p "$dir"
  taskset -c "$srvcpu" "$bin/kwo" gateway -node=false -listen "127.0.0.1:$port" -datadir "$dir" \
    -gateway-state "$dir/state.json" -tls-cert "$work/cert.pem" -tls-key "$work/key.pem" > "$dir/log" 2>&1 &
  rpc_pid=$!
  pids+=("$rpc_pid")
  rpc_addr="127.0.0.1:$port"
  for _ in $(seq 100); do
    curl -sk -o /dev/null "https://$rpc_addr$path" && return
    sleep 0.1
  done
  echo "kwo gateway did not start:" >&2
  cat "$dir/log" >&2
  exit 1
}
if [ "$serve" = gateway-tls ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout "$work/key.pem" \
    -out "$work/cert.pem" > /dev/null 2>&1
fi

# Every build's server, each on the server core (the RPC server over a fresh empty chain).
addrs=()
procs=()
for i in "${!names[@]}"; do
  bin="${bins[$i]}"
  if [ "$serve" = rpc ]; then start_rpc "$i"; else start_gateway "$i"; fi
  procs+=("$rpc_pid")
  addr="$rpc_addr"
  addrs+=("$addr")
  echo "${names[$i]}: ${bins[$i]} at $addr"
done

# nginx answers with the first build's bytes (over TLS with the same certificate for the gateway).
call -o "$work/rpc.body" -D "$work/rpc.head" "$scheme://${addrs[0]}$path"
ctype="$(tr -d '\r' < "$work/rpc.head" | awk 'tolower($1) == "content-type:" {sub(/^[^:]*: */, ""); print}')"
[ "$serve" = rpc ] || export KWO_NGINX_TLS="$work/cert.pem:$work/key.pem"
start_nginx 18081 "18081:$work/rpc.body:$ctype"
ngs=("nginx $scheme://127.0.0.1:18081$path $ng_pid $ng_worker")
# And nginx as the distribution configures it (every request logged, its own headers), unless
# KWO_BENCH_NGINX_LOGGED=0.
if [ "${KWO_BENCH_NGINX_LOGGED:-1}" = 1 ]; then
  ng_name=nginx-log KWO_NGINX_LOGGED=1 start_nginx 18082 "18082:$work/rpc.body:$ctype"
  ngs+=("nginx-log $scheme://127.0.0.1:18082$path $ng_pid $ng_worker")
fi
for ng in "${ngs[@]}"; do
  read -r ng_label ng_url _ <<< "$ng"
  call -o "$work/ng.body" "$ng_url"
  if ! cmp -s "$work/rpc.body" "$work/ng.body"; then
    echo "$ng_label does not answer the same body" >&2
    exit 1
  fi
done
for i in "${!names[@]}"; do
  call -o "$work/b.$i" "$scheme://${addrs[$i]}$path"
  cmp -s "$work/rpc.body" "$work/b.$i" || echo "  note: ${names[$i]} answers other bytes than ${names[0]}"
done

# One wrk run; prints a figure line and appends "conns round server req/s" to the results.
run() {
  local conns=$1 round=$2 name=$3 url=$4 proc=$5 t0 t1 s0 s1 w0 w1 rps p99 ans non200 sockerr
  t0="$(ticks $proc)"
  s0="$(corestat "$srvcpu")"
  w0="$(corestat "$wrkcpus")"
  # Without a body the load script asks GET.
  local benv=()
  [ -z "$body" ] || benv=(KWO_BENCH_BODY="$body")
  taskset -c "$wrkcpus" env "${benv[@]}" wrk -t2 -c"$conns" -d"${secs}s" --timeout 10s --latency \
    -s "$here/../merchantd_load/forwarded.lua" "$url" > "$work/wrk.out" 2>&1 || true
  t1="$(ticks $proc)"
  s1="$(corestat "$srvcpu")"
  w1="$(corestat "$wrkcpus")"
  rps="$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' "$work/wrk.out")"
  p99="$(awk '$1 == "p99" {print $2}' "$work/wrk.out")"
  ans="$(awk '$1 == "requests" && $2 ~ /^[0-9]+$/ {print $2}' "$work/wrk.out")"
  non200="$(awk '$1 == "non-200" {print $2}' "$work/wrk.out")"
  sockerr="$(awk '$1 == "socket" && $2 == "errors" {print $3}' "$work/wrk.out")"
  if [ -z "$rps" ] || [ -z "$ans" ]; then
    echo "wrk failed:" >&2
    cat "$work/wrk.out" >&2
    rps=0 p99=0 ans=0 non200=0 sockerr=0
  fi
  printf '  %-9s %7s req/s  p99 %8s ms  cpu %5s us/answer  non-200 %s  socket errors %s  (server core %s by it, %s in all; wrk cores %s)  load %s\n' \
    "$name" "$rps" "$p99" "$(awk -v t="$((t1 - t0))" -v hz="$hz" -v n="$ans" 'BEGIN {printf "%.1f", (n > 0 ? t * 1e6 / hz / n : 0)}')" \
    "$non200" "$sockerr" "$(awk -v t="$((t1 - t0))" -v hz="$hz" -v s="$secs" 'BEGIN {printf "%.0f%%", 100 * t / hz / s}')" \
    "$(share "$s0" "$s1")" "$(share "$w0" "$w1")" "$(load)"
  echo "$conns $round $name $rps" >> "$work/results"
}

: > "$work/results"
for conns in $conns_list; do
  echo "== c=$conns"
  for r in $(seq "$rounds"); do
    echo " round $r"
    for i in "${!names[@]}"; do run "$conns" "$r" "${names[$i]}" "$scheme://${addrs[$i]}$path" "${procs[$i]}"; done
    for ng in "${ngs[@]}"; do
      read -r ng_label ng_url ng_procs <<< "$ng"
      run "$conns" "$r" "$ng_label" "$ng_url" "$ng_procs"
    done
  done
done
echo "== requests/s by round, and the median (load $(load))"
python3 - "$work/results" <<'EOF'
import statistics
import sys
rows = [line.split() for line in open(sys.argv[1])]
servers = list(dict.fromkeys(r[2] for r in rows))
for conns in dict.fromkeys(r[0] for r in rows):
    for s in servers:
        v = [int(r[3]) for r in rows if r[0] == conns and r[2] == s]
        print("c=%-4s %-9s %s  median %d" % (conns, s, " ".join("%7d" % x for x in v), statistics.median(v)))
    # Each build against nginx of the same round.
    ng = {r[1]: int(r[3]) for r in rows if r[0] == conns and r[2] == "nginx"}
    for s in servers:
        if s.startswith("nginx"):
            continue
        q = [int(r[3]) / ng[r[1]] for r in rows if r[0] == conns and r[2] == s and ng.get(r[1])]
        if q:
            print("c=%-4s %-9s / nginx by round %s  median %.2f" % (conns, s, " ".join("%.2f" % x for x in q),
                                                                 statistics.median(q)))
EOF
