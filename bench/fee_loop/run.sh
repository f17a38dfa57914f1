#!/usr/bin/env bash
# Consecutive automatic-fee sends from one wallet on a live mining `kwo node`: before each send a
# `-quote-only` run, then the send, then a wait until the node reports it confirmed, so every
# block between two sends carries the previous transfer and the node's fee-rate samples come from
# real transfers. Prints one Markdown row per send (height, quoted fee, paid fee, state) and a
# summary line. Nothing passes or fails here; the figures go to bench/RESULTS.md.
#
#   bench/fee_loop/run.sh [build dir, default build] [sends, default 30]
#
# Runs in a private network namespace (scripts/netns-run.sh) so the node's default ports are its
# own; the node mines to a third wallet on the fast test clock of the wallet tests (the shared
# wallet chain fixture: 64 blocks minted to wallet A, built here when missing).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
sends=${2:-30}
if [ -z "${KWO_FEE_LOOP_INNER:-}" ]; then
  exec env KWO_FEE_LOOP_INNER=1 bash scripts/netns-run.sh bash "$0" "$@"
fi
kwo="$PWD/$build/bin/kwo"
tpl="$PWD/$build/fixtures/wallet-chain"
[ -f "$tpl/blocks" ] || bash tests/cmd/kwo/make_wallet_chain.sh "$kwo" "$tpl" > /dev/null

work=$(mktemp -d /tmp/kwo-fee-loop-XXXXXX)
node_pid=""
cleanup() {
  if [ -n "$node_pid" ]; then
    kill -TERM "$node_pid" 2> /dev/null || true
    wait "$node_pid" 2> /dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
cp -r "$tpl/A" "$tpl/B" "$tpl/data" "$work/"
"$kwo" ringwallet-init -walletdir "$work/C" > "$work/C.init"
miner=$(sed -n 's/^address: //p' "$work/C.init")
to=$(sed -n 's/^address: //p' "$tpl/B.init")
head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$work/rpc.token"
chmod 600 "$work/rpc.token"

lib="$(bash scripts/faketime-lib.sh)" || { echo "fee_loop: libfaketime is not installed" >&2; exit 1; }
# The fixture's last block lies 600 s after the one before, from a day after genesis; the node's
# clock starts one spacing later and runs 200 times the real rate, so blocks 3 s apart lie 600 s
# apart on the chain and the difficulty stays at the easy limit.
start=$(date -u -d "@$((1736640000 + 86400 + 65 * 600))" '+%Y-%m-%d %H:%M:%S')
LD_PRELOAD="$lib" FAKETIME="@$start x200" FAKETIME_DONT_FAKE_MONOTONIC=1 NO_FAKE_STAT=1 \
  "$kwo" node -datadir "$work/data" -rpc-token-file "$work/rpc.token" -nat-map=false -dnsseeds=, -seeds=127.0.0.1 \
  -mine -mine-address "$miner" -require-peers-for-mining=false -mine-every 3s -mine-startup-jitter 0 \
  -mine-tick-jitter 0 > "$work/node.log" 2>&1 &
node_pid=$!
for _ in $(seq 1 200); do
  grep -q "rpc started" "$work/node.log" && break
  sleep 0.1
done
grep -q "rpc started" "$work/node.log" || { echo "fee_loop: the node did not start" >&2; cat "$work/node.log" >&2; exit 1; }

rpcopts=(-rpc http://127.0.0.1:33555/ -rpc-token-file "$work/rpc.token")
json() { python3 -c "import json,sys; d=json.load(sys.stdin); print(eval(sys.argv[1]))" "$1"; }
height() {
  "$kwo" shell -rpc-token-file "$work/rpc.token" < <(printf 'status\nexit\n') | sed -n 's/.*高度: \([0-9-]*\).*/\1/p' | head -1
}

echo "| send | tip before | quoted fee | paid fee | state | tip when seen confirmed | seconds |"
echo "| ---: | ---: | ---: | ---: | --- | ---: | ---: |"
first=""; prev=""; maxStep="1.000"; maxRun="1.000"; confirmed=0; equal=0
for i in $(seq 1 "$sends"); do
  t0=$(date +%s.%N)
  "$kwo" ringwallet-sync -walletdir "$work/A" "${rpcopts[@]}" -progress=false > "$work/sync.out"
  h=$(height)
  "$kwo" ringwallet-send -walletdir "$work/A" -to "$to" -amount 1000 -quote-only "${rpcopts[@]}" > "$work/quote.out"
  quoted=$(sed -n '/^{/,$p' "$work/quote.out" | json 'd.get("quote",{}).get("estimated_fee", d.get("error"))')
  if ! "$kwo" ringwallet-send -walletdir "$work/A" -to "$to" -amount 1000 "${rpcopts[@]}" > "$work/send.out"; then
    echo "| $i | $h | $quoted | - | $(tr '\n' ' ' < "$work/send.out") | - | - |"
    continue
  fi
  paid=$(sed -n 's/^fee: //p' "$work/send.out")
  txid=$(sed -n 's/^txid: //p' "$work/send.out")
  state=pending; at="-"
  for _ in $(seq 1 480); do
    "$kwo" ringwallet-balance -walletdir "$work/A" "${rpcopts[@]}" > "$work/balance.out"
    state=$(sed -n '/^{/,$p' "$work/balance.out" |
      json "next((r['state'] for r in d.get('recent_sent', []) if r['txid'] == '$txid'), 'missing')")
    if [ "$state" = confirmed ]; then
      at=$(height)
      break
    fi
    sleep 0.25
  done
  t1=$(date +%s.%N)
  [ "$state" = confirmed ] && confirmed=$((confirmed + 1))
  [ "$quoted" = "$paid" ] && equal=$((equal + 1))
  [ -n "$first" ] || first=$paid
  if [ -n "$prev" ]; then
    maxStep=$(python3 -c "print('%.3f' % max($maxStep, $paid / $prev))")
  fi
  maxRun=$(python3 -c "print('%.3f' % max($maxRun, $paid / $first))")
  prev=$paid
  echo "| $i | $h | $quoted | $paid | $state | $at | $(python3 -c "print('%.1f' % ($t1 - $t0))") |"
done
echo
echo "sends=$sends confirmed=$confirmed quote_equals_paid=$equal max_fee_step=${maxStep}x max_fee_over_first=${maxRun}x load: $(cut -d' ' -f1-3 /proc/loadavg)"
