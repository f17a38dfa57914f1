#!/usr/bin/env bash
# One TLS attack of bench_gateway_attack against a kwo gateway and nginx side by side: the same
# self-signed RSA-2048 certificate and key, the same core, the same flood and the same honest client
# (every try a fresh TLS `GET /api/mesh`, from an address no attacker uses), interleaved per round: a
# fresh gateway with its default options, then a fresh nginx (one worker, worker_connections 20000,
# TLS 1.2 and 1.3, bench/http_compare/nginx_conf.py, its default backlog) answering the bytes the
# gateway answers to `GET /api/mesh`.
#
#   bench/relay_attack/vs_nginx.sh BENCH_PROGRAM KWO -attack NAME [bench flags...]
#
# KWO may name several builds, NAME=PATH[,NAME=PATH...] (today=..,new=..): each round then runs every
# build in that order and nginx last, their rows labelled by NAME (a bare PATH is "kwo").
# The flags after KWO go to the bench as they are (-addrs, -n, -tries, -partial, -hold; see
# gateway_attack_main.cpp), with -honest mesh added. With -v6 among them the attackers come from
# addresses of fd00:6b77::/64, routed to lo in the private namespace this script runs in, the honest
# client from ::1, and both servers are reached at [::1] (the gateway listening on [::], nginx on
# [::1] beside 127.0.0.1). With -v6spread each attacker has a /64 of its own, all in fd00:6b77::/48,
# and the /48 is routed to lo instead. For example:
#
#   vs_nginx.sh BENCH KWO -attack tlshsflood -addrs 4096 -n 1        4,096 addresses, one hello each
#   vs_nginx.sh BENCH KWO -attack tlshsstall -addrs 128 -n 64        stalled handshakes
#   vs_nginx.sh BENCH KWO -attack tlskeptalive -addrs 16 -n 1024 -tries 10 [-partial 10|record]
#   vs_nginx.sh BENCH KWO -attack tlshsflood -addrs 4096 -n 1 -v6    the same from one /64
#   vs_nginx.sh BENCH KWO -attack tlshsflood -addrs 4096 -n 1 -v6spread -honestbusy 4
#                                        a /64 each, the honest address busy with 4 handshakes a second
#   vs_nginx.sh BENCH KWO -attack tlshsflood -addrs 4096 -n 1 -fresh   every connection a new address
#   vs_nginx.sh BENCH KWO -attack tlshsstall -addrs 8192 -n 1 -v6spread
#   vs_nginx.sh BENCH KWO -attack tlshsflood                         16 x 256: handshakes a second
#   vs_nginx.sh BENCH KWO -attack tlshsflood -addrs 4096 -n 1 -fresh -resetafter 6 -honestafter 30 -fds
#                                        each client resets after 6 s unanswered; descriptors sampled
#   vs_nginx.sh BENCH KWO -attack tlshsstall -addrs 6144 -n 1 -poke 1 -honestdelay 1500 -within 4
#                                        trickled stalls, the honest client a phone on a slow link
#   vs_nginx.sh BENCH KWO -attack tlshsstall -addrs 16000 -n 1 -fresh -rate 4000 -resetafter 4
#               -hellorecord 16384 -honestafter 60   16 KiB first flights at 4,000 a second, open loop
#   vs_nginx.sh BENCH KWO -attack tlshsstall -addrs 6144 -n 1 -honestdelay 1500 -within 4 -honestphones 10
#               -signatures          the honest address ten phones (about 15 handshakes open at once);
#                                    the server's signatures counted, a stalled handshake signed twice
#
# KWO_BENCH_ROUNDS rounds (default 3); the servers on KWO_SERVER_CPU (default 6), the bench on
# KWO_CLIENT_CPU (default 7). With KWO_BENCH_PERF=SECONDS, `perf record -g` samples each server
# process that long, from 8 s into its run (the flood in place; KWO_BENCH_PERF_CALLGRAPH=dwarf for
# call chains through libraries built without frame pointers), and the top of `perf report`
# (symbols by their own share) is printed after the row; the recordings are kept in
# KWO_BENCH_PERF_DIR when it is set. After each row, the namespace's listen-queue overflows and SYN
# cookies sent during that run: a server whose queue overflows makes its clients wait for their SYN's
# retry (1 s, then 3 s, ...) whatever its core does. Runs itself in a private network namespace
# (scripts/netns-run.sh). Measures only; not run by CI.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ "${KWO_IN_NETNS:-}" != 1 ]; then
  KWO_IN_NETNS=1 exec "$here/../../scripts/netns-run.sh" "$0" "$@"
fi
if [ $# -lt 4 ] || [ "$3" != -attack ]; then
  echo "usage: $0 BENCH_PROGRAM KWO -attack NAME [bench flags...]" >&2
  exit 2
fi
bench="$(realpath "$1")"
names=()
kwos=()
IFS=, read -ra builds <<< "$2"
for s in "${builds[@]}"; do
  if [[ "$s" == *=* ]]; then
    names+=("${s%%=*}")
    kwos+=("$(realpath "${s#*=}")")
  else
    names+=(kwo)
    kwos+=("$(realpath "$s")")
  fi
done
kwo="${kwos[0]}"
shift 2
flags=("$@")
attack="$2"
v6=0
v6prefix=fd00:6b77::/64
for f in "${flags[@]}"; do
  [ "$f" != -v6 ] || v6=1
  if [ "$f" = -v6spread ]; then
    v6=1
    v6prefix=fd00:6b77::/48
  fi
done
nginx=/usr/sbin/nginx
rounds="${KWO_BENCH_ROUNDS:-3}"
srvcpu="${KWO_SERVER_CPU:-6}"
clicpu="${KWO_CLIENT_CPU:-7}"
perfsecs="${KWO_BENCH_PERF:-}"
ngport=35450
work="$(mktemp -d /tmp/vsnginxXXXXXX)"
server=""
cleanup() {
  [ -z "$server" ] || kill "$server" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
perfdir="${KWO_BENCH_PERF_DIR:-$work}"
mkdir -p "$perfdir"

ngtarget="127.0.0.1:$ngport"
nglisten="127.0.0.1"
if [ "$v6" = 1 ]; then
  # The attack /64 (or /48) routed to lo, so the attackers bind its addresses: only in a namespace of
  # our own, never the host's.
  if [ "$(readlink /proc/self/ns/net)" = "$(readlink /proc/1/ns/net)" ]; then
    echo "-v6 needs a private network namespace (run as root with unshare and ip)" >&2
    exit 2
  fi
  ip -6 route add local "$v6prefix" dev lo
  ngtarget="[::1]:$ngport"
  nglisten="127.0.0.1 [::1]"
fi

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout "$work/key.pem" -out "$work/cert.pem" > /dev/null 2>&1

# The gateway's answer to `GET /api/mesh`, for nginx to serve.
"$kwo" gateway -node=false -listen 127.0.0.1:35460 -datadir "$work/capture" -gateway-state "$work/capture.json" \
  -tls-cert "$work/cert.pem" -tls-key "$work/key.pem" > "$work/capture.log" 2>&1 &
server=$!
for _ in $(seq 100); do
  curl -sk -D "$work/mesh.head" -o "$work/mesh.body" https://127.0.0.1:35460/api/mesh && break
  sleep 0.1
done
kill "$server"
wait "$server" 2> /dev/null || true
server=""
ctype="$(grep -i '^content-type:' "$work/mesh.head" | head -n1 | cut -d' ' -f2- | tr -d '\r')"

# perf over pid from 8 s on, then its top symbols.
profile() {
  local pid="$1" name="$2"
  [ -n "$perfsecs" ] || return 0
  sleep 8
  perf record --call-graph "${KWO_BENCH_PERF_CALLGRAPH:-fp}" -q -o "$perfdir/$name.perf" -p "$pid" -- sleep "$perfsecs" > /dev/null 2>&1 || true
}
# With KWO_BENCH_PROBE=SECONDS, from 8 s into a run the server's port is sampled ten times a second
# that long (on KWO_PROBE_CPU, default 5): the listen queue's length (accepted by the kernel, not
# yet by the server), the server's established connections beyond it (taken in by the server) and
# the half-open ones; medians and the largest printed after the row.
probesecs="${KWO_BENCH_PROBE:-}"
probe() {
  local port="$1" out="$2"
  [ -n "$probesecs" ] || return 0
  sleep 8
  local end=$((SECONDS + probesecs))
  while [ "$SECONDS" -lt "$end" ]; do
    local q e h
    q="$(ss -ltnH "sport = :$port" | awk '{ print $2; exit }')"
    e="$(ss -tnH state established "sport = :$port" | wc -l)"
    h="$(ss -tnH state syn-recv "sport = :$port" | wc -l)"
    echo "${q:-0} $((e - ${q:-0})) $h" >> "$out"
    sleep 0.1
  done
}
probed() {
  local out="$1"
  [ -n "$probesecs" ] && [ -s "$out" ] || return 0
  python3 - "$out" <<'PY'
import statistics, sys
rows = [list(map(int, l.split())) for l in open(sys.argv[1]) if l.strip()]
cols = list(zip(*rows))
names = ("listen queue", "taken in", "half-open")
print("-- probe (%d samples): " % len(rows) + "; ".join(
    "%s median %d, largest %d" % (n, statistics.median(c), max(c)) for n, c in zip(names, cols)))
PY
}
report() {
  local name="$1"
  [ -n "$perfsecs" ] && [ -s "$perfdir/$name.perf" ] || return 0
  local flat=(-i "$perfdir/$name.perf" --no-children --stdio -g none --percent-limit 0.3)
  echo "-- perf, $name: samples by object"
  perf report "${flat[@]}" --sort dso 2> /dev/null < /dev/null | grep -E '^ +[0-9]' | sed -E 's/[ -]*$//' | head -n 12 || true
  echo "-- perf, $name: top symbols by own share"
  perf report "${flat[@]}" --sort dso,symbol 2> /dev/null < /dev/null | grep -E '^ +[0-9]' | sed -E 's/[ -]*$//' | head -n 30 || true
  echo "-- perf, $name: the server's own code (shares of all samples)"
  perf report "${flat[@]}" --percentage absolute --dsos "$2" --sort symbol 2> /dev/null < /dev/null | grep -E '^ +[0-9]' |
    sed -E 's/[ -]*$//' | head -n 15 || true
}

echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs) ($(nproc) vCPUs); date $(date -u +%Y-%m-%dT%H:%MZ); load $(cut -d' ' -f1-3 /proc/loadavg); nginx $("$nginx" -v 2>&1 | sed 's/.*: //'); servers on core $srvcpu, bench on core $clicpu"
echo "bench flags: ${flags[*]} -honest mesh"
# The kernel's counts of this namespace, from the last call on.
export NSTAT_HISTORY="$work/nstat"
nstat -n > /dev/null 2>&1 || true
queue() {
  nstat 2> /dev/null | awk '$1 == "TcpExtListenOverflows" { o = $2 } $1 == "TcpExtSyncookiesSent" { c = $2 }
    END { printf "-- listen queue: %d overflows, %d SYN cookies sent\n", o, c }' || true
}
header=0
for r in $(seq "$rounds"); do
  for k in "${!kwos[@]}"; do
    name="${names[$k]}"
    echo "== $name $attack round $r ($(date -u +%H:%M:%S))"
    rm -f "$work/pid"
    nstat -n > /dev/null 2>&1 || true
    KWO_BENCH_PIDFILE="$work/pid" taskset -c "$clicpu" "$bench" -kwo "${kwos[$k]}" -cpu "$srvcpu" -tlscert "$work/cert.pem:$work/key.pem" \
      "${flags[@]}" -honest mesh > "$work/row" &
    run=$!
    for _ in $(seq 200); do [ -s "$work/pid" ] && break; sleep 0.05; done
    rm -f "$work/probe"
    taskset -c "${KWO_PROBE_CPU:-5}" bash -c "$(declare -f probe); probesecs=$probesecs; probe 35440 $work/probe" &
    profile "$(cat "$work/pid")" "$name-$r"
    wait "$run"
    if [ "$header" = 0 ]; then
      head -n 2 "$work/row"
      header=1
    fi
    tail -n 1 "$work/row"
    queue
    wait
    probed "$work/probe"
    report "$name-$r" "$(basename "${kwos[$k]}")"
  done

  echo "== nginx $attack round $r ($(date -u +%H:%M:%S))"
  rm -rf "$work/ng"
  mkdir -p "$work/ng"
  nstat -n > /dev/null 2>&1 || true
  KWO_NGINX_TLS="$work/cert.pem:$work/key.pem" KWO_NGINX_TLS_PROTOCOLS="TLSv1.2 TLSv1.3" KWO_NGINX_CONNECTIONS=20000 \
    KWO_NGINX_LISTEN="$nglisten" python3 "$here/../http_compare/nginx_conf.py" "$work/ng" "" \
    "$ngport:$work/mesh.body:$ctype" > "$work/ng/nginx.conf"
  taskset -c "$srvcpu" "$nginx" -e "$work/ng/error.log" -c "$work/ng/nginx.conf" &
  server=$!
  worker=""
  for _ in $(seq 100); do
    worker="$(ps --ppid "$server" -o pid= | head -n1 | xargs || true)"
    [ -n "$worker" ] && curl -sk -o /dev/null "https://127.0.0.1:$ngport/api/mesh" && break
    sleep 0.1
  done
  taskset -c "$clicpu" "$bench" -target "$ngtarget" -pid "$worker" "${flags[@]}" -honest mesh > "$work/row" &
  run=$!
  rm -f "$work/probe"
  taskset -c "${KWO_PROBE_CPU:-5}" bash -c "$(declare -f probe); probesecs=$probesecs; probe $ngport $work/probe" &
  profile "$worker" "nginx-$r"
  wait "$run"
  tail -n 1 "$work/row"
  queue
  wait "$!" 2> /dev/null || true
  probed "$work/probe"
  report "nginx-$r" nginx
  kill -QUIT "$server"
  wait "$server" 2> /dev/null || true
  server=""
done
