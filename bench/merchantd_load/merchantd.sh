# Sourced by the load scripts: a `kwo merchantd` of their own with one registered merchant.
#
# start_merchantd WORK KWO [COMMAND PREFIX...] [-- MERCHANTD FLAGS...]: starts KWO merchantd on
# 127.0.0.1:8390 (its data, a fresh data key and its log in WORK), run behind the prefix (a
# taskset, say) with the further flags given (its node's -rpc, say), waits until it listens and
# registers a merchant; sets md_pid and md_key (that merchant's API key).
start_merchantd() {
  local work="$1" kwo="$2" prefix=() flags=()
  shift 2
  while [ $# -gt 0 ] && [ "$1" != -- ]; do prefix+=("$1"); shift; done
  [ $# -eq 0 ] || { shift; flags=("$@"); }
  head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$work/data.key"
  "${prefix[@]}" "$kwo" merchantd -data-dir "$work/md" -data-encryption-key-file "$work/data.key" \
    -admin-token bench-admin -dashboard-password bench-console-password "${flags[@]}" > "$work/merchantd.log" 2>&1 &
  md_pid=$!
  for _ in $(seq 300); do
    grep -q "merchantd listening on" "$work/merchantd.log" && break
    sleep 0.1
  done
  md_key="$(curl -s -X POST -H 'Authorization: Bearer bench-admin' -d '{"name":"Bench Shop"}' \
    http://127.0.0.1:8390/api/v1/admin/register |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["api_key"]["plaintext"])')"
}
