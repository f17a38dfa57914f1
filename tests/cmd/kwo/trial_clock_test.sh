#!/usr/bin/env bash
# The trial node's fast clock is the chain's alone: the blocks it mines lie a spacing (600 s) apart
# on the chain while it mines one every few real seconds, and everything else in the node keeps the
# real time (its own time stamps, its time-outs and waits). A wallet restored from alice's words
# makes its first sync through it. Runs in a network namespace of its own, on a copy of the wallet
# chain, and stops the node on every exit path.
#   trial_clock_test.sh <kwo binary> <wallet chain template>
set -euo pipefail
source "$(dirname "$0")/trial_rig.sh" "$1" "$2"

KWO_BIN="$kwo" KWO_TRIAL_CHAIN="$template" bash "$repo/scripts/trial.sh" trial > trial.out 2>&1 ||
  { cat trial.out >&2; fail "trial.sh failed"; }
rpc=(-rpc http://127.0.0.1:33655/ -rpc-token-file trial/rpc.token)

# A restore of alice from her words: the first sync through the trial node reads the whole chain.
mnemonic="$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["mnemonic"])' trial/alice/ringwallet.json)"
mkdir -m 700 restored
(umask 077 && printf '{"mnemonic": "%s"}\n' "$mnemonic" > restored/ringwallet.json)
"$kwo" ringwallet-init -walletdir restored > init.out || fail "ringwallet-init of the words: $(cat init.out)"
"$kwo" ringwallet-sync -walletdir restored "${rpc[@]}" -progress=false > sync.out 2>&1 || fail "first sync: $(cat sync.out)"
balance="$(sed -n 's/^  "balance": \([0-9]*\),\{0,1\}$/\1/p' sync.out | tail -n 1)"
[ "$balance" = 320000000000 ] || fail "the restored wallet's balance is '$balance', not 320000000000: $(cat sync.out)"

# Two blocks the node mined: on the chain a spacing apart (at least 480 s, so no harder than the
# last), though mined seconds apart.
for ((i = 0; i < 120; i++)); do grep -q "^\[Mine\] mined height=66 " trial/node.log && break; sleep 0.5; done
grep -q "^\[Mine\] mined height=66 " trial/node.log || fail "the node did not mine blocks 65 and 66"
times="$(python3 - "$(cat trial/rpc.token)" << 'PY'
import json, struct, sys, urllib.request
def header_time(h):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "getblockbyheight", "params": [h]}).encode()
    req = urllib.request.Request("http://127.0.0.1:33655/", body, {"Authorization": "Bearer " + sys.argv[1]})
    raw = bytes.fromhex(json.load(urllib.request.urlopen(req, timeout=30))["result"]["raw"])
    return struct.unpack("<I", raw[68:72])[0]
print(header_time(64), header_time(65), header_time(66))
PY
)" || fail "could not read the blocks' times"
read -r t64 t65 t66 <<< "$times"
[ $((t65 - t64)) -ge 480 ] && [ $((t66 - t65)) -ge 480 ] ||
  fail "blocks 64, 65 and 66 lie at $t64, $t65 and $t66 on the chain: less than 480 s apart"

# The node's own clock is the real one: its log lines are stamped with the real date and time.
stamp="$(grep -m 1 -o '^20[0-9][0-9]/[0-9][0-9]/[0-9][0-9] [0-9:]*' trial/node.log)" || fail "no stamped log line"
stamped="$(date -d "$stamp" +%s)"
now="$(date +%s)"
[ $((now - stamped)) -ge 0 ] && [ $((now - stamped)) -le 600 ] ||
  fail "the node stamps its log lines $stamp, not the real time $(date '+%Y/%m/%d %H:%M:%S')"
echo "ok: restored wallet synced (balance $balance); blocks $((t65 - t64)) s and $((t66 - t65)) s apart; node stamps $stamp"
