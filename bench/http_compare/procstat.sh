# Sourced by the HTTP load scripts: readings of processes and cores from /proc, and the servers they start.
load() { cut -d' ' -f1-3 /proc/loadavg; }
hz="$(getconf CLK_TCK)"
# User plus system time of the given processes so far, in clock ticks.
ticks() { local t=0 p; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo "$t"; }
# Threads of the given processes together.
threads() { local n=0 p; for p in "$@"; do n=$((n + $(awk '/^Threads:/ {print $2}' "/proc/$p/status"))); done; echo "$n"; }
# A member of a process's status (VmRSS, VmHWM, Threads), its number alone.
field() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

# The cores of a taskset list, one a line.
cores() { tr ',' '\n' <<< "$1" | awk -F- '{for (c = $1; c <= (NF == 2 ? $2 : $1); c++) print c}'; }
# Busy and total clock ticks of the given cores so far (steal counted as neither).
corestat() {
  local c
  for c in $(cores "$1"); do awk -v c="cpu$c" '$1 == c {print $2 + $3 + $4 + $7 + $8, $2 + $3 + $4 + $5 + $6 + $7 + $8}' /proc/stat; done |
    awk '{b += $1; t += $2} END {print b, t}'
}
# Busy share between two corestat readings.
share() { awk -v a="$1" -v b="$2" 'BEGIN {split(a, x, " "); split(b, y, " "); t = y[2] - x[2]; printf "%.0f%%", (t > 0 ? 100 * (y[1] - x[1]) / t : 0)}'; }

# On the way out of a script that started servers: they are in pids (with the holders of their
# standard input in keepers) and its scratch folder in work.
cleanup() {
  set +e
  # Closing their standard input stops the RPC servers the way they expect (removing their stores).
  for p in "${keepers[@]}"; do kill "$p" 2> /dev/null; done
  for p in "${pids[@]}"; do
    for _ in $(seq 30); do kill -0 "$p" 2> /dev/null || break; sleep 0.1; done
    kill "$p" 2> /dev/null
  done
  for p in "${keepers[@]}" "${pids[@]}"; do wait "$p" 2> /dev/null; done
  rm -rf "$work"
}

# start_nginx PROBE_PORT SITE...: nginx on the server core, answering each SITE
# ("port:body file:content type") with that file; sets ng_pid, ng_worker (its one worker) and
# ng_module (the module that drops its own headers, empty when it is not installed). Its files are
# in $work/nginx, or $work/$ng_name when ng_name is set (for a second one). With KWO_NGINX_TLS
# (CERT_FILE:KEY_FILE) every site speaks TLS.
start_nginx() {
  local probe=$1 dir="$work/${ng_name:-nginx}" scheme=http
  [ -z "${KWO_NGINX_TLS:-}" ] || scheme=https
  shift
  mkdir -p "$dir"
  ng_module=/usr/lib/nginx/modules/ngx_http_headers_more_filter_module.so
  [ -f "$ng_module" ] || ng_module=""
  python3 "$here/nginx_conf.py" "$dir" "$ng_module" "$@" > "$dir/nginx.conf"
  taskset -c "$srvcpu" "$nginx" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" > "$dir/stdout" 2>&1 &
  ng_pid=$!
  pids+=("$ng_pid")
  for _ in $(seq 100); do
    curl -sk -o /dev/null "$scheme://127.0.0.1:$probe/" && break
    sleep 0.1
  done
  ng_worker="$(cat "/proc/$ng_pid/task/$ng_pid/children" 2> /dev/null | xargs)"
  if [ -z "$ng_worker" ]; then
    echo "nginx did not start:" >&2
    cat "$dir/error.log" "$dir/stdout" >&2
    exit 1
  fi
}

# start_rpc NAME [PROGRAM ARGS...]: a server from $bin on the server core (default the RPC server
# over a fresh empty chain) that prints "listening <addr>" and serves until its standard input (a
# fifo held by rpc_keeper) closes; sets rpc_pid, rpc_addr and rpc_keeper.
start_rpc() {
  local fifo="$work/rpc.$1.in" out="$work/rpc.$1.out"
  shift
  local prog=("$@")
  [ ${#prog[@]} -gt 0 ] || prog=(rpc_load_server 127.0.0.1:0)
  rm -f "$fifo"
  mkfifo "$fifo"
  taskset -c "$srvcpu" "$bin/${prog[0]}" "${prog[@]:1}" < "$fifo" > "$out" 2>&1 &
  rpc_pid=$!
  pids+=("$rpc_pid")
  sleep infinity > "$fifo" &
  rpc_keeper=$!
  keepers+=("$rpc_keeper")
  for _ in $(seq 100); do
    grep -q '^listening ' "$out" && break
    sleep 0.1
  done
  rpc_addr="$(sed -n 's/^listening //p' "$out")"
  if [ -z "$rpc_addr" ]; then
    echo "rpc_load_server did not start:" >&2
    cat "$out" >&2
    exit 1
  fi
}
