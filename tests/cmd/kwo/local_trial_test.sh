#!/usr/bin/env bash
# The README's local trial end to end: scripts/trial.sh makes the chain and starts the node, then the
# commands it prints run as printed (a second wallet, a sync, a send, the balance until the send is
# confirmed, both wallets' syncs), and the balances must show the send. The node is stopped on every
# exit path. Runs in a network namespace of its own, so the trial's ports are the test's own.
# The chain is the tests' wallet chain (made by the script's own miner, scripts/mine-test-chain.sh),
# so the test spends its time on the trial, not on mining again.
#   local_trial_test.sh <kwo binary> <wallet chain template>
set -euo pipefail
source "$(dirname "$0")/trial_rig.sh" "$1" "$2"

KWO_BIN="$kwo" KWO_TRIAL_CHAIN="$template" bash "$repo/scripts/trial.sh" trial > trial.out 2>&1 || { cat trial.out >&2; fail "trial.sh failed"; }
grep -q "trial node started" trial.out || { cat trial.out >&2; fail "no start line"; }

# The printed commands: the indented lines after "Next,", each without its trailing comment.
mapfile -t steps < <(sed -n '/^Wallet /,/^Stop the node/p' trial.out | sed -n 's/^  \(.*\)$/\1/p' | sed 's/  *# .*$//')
[ "${#steps[@]}" -eq 8 ] || { cat trial.out >&2; fail "expected 8 commands, found ${#steps[@]}"; }
n=0
for step in "${steps[@]}"; do
  n=$((n + 1))
  echo "+ $step"
  case "$step" in
    *ringwallet-balance*)
      confirmed=
      for ((i = 0; i < 120; i++)); do
        eval "$step" > "step$n.out" 2>&1 || fail "step $n failed: $(cat "step$n.out")"
        if grep -q '"state": "confirmed"' "step$n.out"; then confirmed=1; break; fi
        sleep 1
      done
      [ -n "$confirmed" ] || fail "the send was not confirmed: $(cat "step$n.out")"
      ;;
    *)
      eval "$step" > "step$n.out" 2>&1 || fail "step $n failed: $(cat "step$n.out")"
      ;;
  esac
  cat "step$n.out"
done

# The steps in the order printed: kwo=, rpc=, bob=, alice's sync, the send, the balance, bob's
# sync, alice's sync. The syncs print each wallet's balance: bob holds the amount sent, alice what
# she had less the amount and the fee.
balance() { sed -n 's/^  "balance": \([0-9]*\),\{0,1\}$/\1/p' "$1" | tail -n 1; }
before="$(balance step4.out)"
fee="$(sed -n 's/^fee: //p' step5.out)"
bob_after="$(balance step7.out)"
alice_after="$(balance step8.out)"
[ -n "$before" ] && [ -n "$fee" ] || fail "no balance or fee to compare (before=$before fee=$fee)"
[ "$bob_after" = 100000000 ] || fail "bob's balance is $bob_after, not 100000000"
[ "$alice_after" = "$((before - 100000000 - fee))" ] ||
  fail "alice's balance is $alice_after, not $before - 100000000 - $fee"

pid="$(cat trial/node.pid)"
kill "$pid"
for ((i = 0; i < 150; i++)); do kill -0 "$pid" 2> /dev/null || break; sleep 0.2; done
kill -0 "$pid" 2> /dev/null && fail "the node did not stop on SIGTERM"
echo "ok: local trial sent 100000000 from alice to bob (fee $fee) and saw it confirmed"
