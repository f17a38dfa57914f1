#!/usr/bin/env bash
# A local trial of a first private send, in minutes: makes a local test chain of 64 blocks (what a
# first ring send needs) on the fast test clock, paying a new wallet `alice`, starts a node on it in
# the background, mining one block every few seconds on the same clock, and prints the next commands.
#   bash scripts/trial.sh [folder]           (default trial, made in the current directory)
# Run it again on the same folder to start the node again on the chain it left. The chain is for
# trying things out only: its blocks lie in early 2025 on a clock that runs 200 times the real
# rate, on loopback ports of their own (-port-offset, so a node of scripts/run.sh keeps its ports).
# Environment:
#   KWO_BIN               the kwo binary to use (default: build/bin/kwo of this checkout, which
#                         scripts/build.sh builds first, `kwo` only, unless KWO_SKIP_BUILD=1)
#   KWO_TRIAL_PORT_OFFSET added to the node's ports 33444 and 33555 (default 100)
#   KWO_TRIAL_CHAIN       a folder holding such a chain already (data/ and its wallet A/), copied
#                         instead of mining one: the tests' wallet chain, made by the same miner
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
dir="${1:-trial}"

# The folder is the trial's own: made empty, it gets the marker before anything else, and a
# non-empty folder without the marker is refused untouched (it may hold a node's chain or a
# wallet). A folder of an earlier trial, made before the marker, is known by its chain.done.
marker=.kwo-trial
if [ -e "$dir" ] && [ ! -d "$dir" ]; then
  echo "trial.sh: $dir is not a folder; nothing was changed" >&2
  exit 1
fi
if [ ! -e "$dir/$marker" ]; then
  if [ -d "$dir" ] && [ -n "$(ls -A "$dir")" ] && [ ! -e "$dir/chain.done" ]; then
    echo "trial.sh: $dir is not empty and was not made by the trial; nothing was changed." >&2
    echo "Give a new or empty folder, e.g. bash $0 trial" >&2
    exit 1
  fi
  mkdir -p "$dir"
  echo "a local trial of kwo (scripts/trial.sh); the script may remove what it made here" > "$dir/$marker"
fi
offset="${KWO_TRIAL_PORT_OFFSET:-100}"
blocks=64
# The clock of the test chain (scripts/mine-test-chain.sh): block h at genesis + 86400 + h * 600.
genesis=1736640000
spacing=600
every=3
speed=$((spacing / every))

if [ -n "${KWO_BIN:-}" ]; then
  kwo="$KWO_BIN"
else
  if [ "${KWO_SKIP_BUILD:-}" != 1 ]; then (cd "$here/.." && bash scripts/build.sh); fi
  kwo="$here/../build/bin/kwo"
fi
[ -x "$kwo" ] || { echo "trial.sh: no kwo binary at $kwo" >&2; exit 1; }
kwo="$(realpath "$kwo")"
rpc_url="http://127.0.0.1:$((33555 + offset))/"

if [ -s "$dir/node.pid" ] && kill -0 "$(cat "$dir/node.pid")" 2> /dev/null; then
  echo "trial.sh: the trial node already runs (pid $(cat "$dir/node.pid"), log $dir/node.log)"
else
  # The chain: made once; a run cut short before its end starts it over. What is removed here was
  # written by this script only: the folder had the marker before any of it existed.
  if [ ! -e "$dir/chain.done" ]; then
    rm -rf "$dir/alice" "$dir/miner" "$dir/data" "$dir/clock"
    echo "making the test chain ($blocks blocks paying a new wallet $dir/alice; about a minute)..."
    if [ -n "${KWO_TRIAL_CHAIN:-}" ]; then
      # A chain this script's miner made before (the tests' wallet chain): its data and wallet A.
      cp -R "$KWO_TRIAL_CHAIN/data" "$dir/data"
      cp -R "$KWO_TRIAL_CHAIN/A" "$dir/alice"
    else
      alice="$("$kwo" ringwallet-init -walletdir "$dir/alice" | sed -n 's/^address: //p')"
      "$kwo" init -datadir "$dir/data" > "$dir/init.log"
      bash "$here/mine-test-chain.sh" "$kwo" "$dir/data" "$alice" "$blocks" > "$dir/mine.log"
    fi
    # The node's blocks pay a wallet of their own, so that the two wallets' balances change only by
    # what they send and receive.
    "$kwo" ringwallet-init -walletdir "$dir/miner" > /dev/null
    touch "$dir/chain.done"
  fi
  miner="$("$kwo" ringwallet-init -walletdir "$dir/miner" | sed -n 's/^address: //p')"
  if [ ! -s "$dir/rpc.token" ]; then
    (umask 077 && od -An -N32 -tx1 /dev/urandom | tr -d ' \n' > "$dir/rpc.token")
  fi
  chmod 600 "$dir/rpc.token"

  # The chain's clock (the time the node's miner writes into blocks) starts one spacing after the
  # last block and runs `speed` times the real rate, so the node mines a block each `every` real
  # seconds at one spacing from its parent: the difficulty stays at the easy limit. Only that clock
  # runs fast: the node's time-outs, deadlines and waits keep real time. A restart goes on from
  # where the clock would be had it run all along, so it never falls behind a block mined before.
  now="$(date +%s)"
  if [ -s "$dir/clock" ]; then
    read -r fake_start real_start < "$dir/clock"
    fake=$((fake_start + (now - real_start) * speed))
  else
    fake=$((genesis + 86400 + (blocks + 1) * spacing))
    echo "$fake $now" > "$dir/clock"
  fi
  : > "$dir/node.log"
  setsid "$kwo" node -datadir "$dir/data" -port-offset "$offset" -rpc-token-file "$dir/rpc.token" \
    -chain-clock-start "$fake" -chain-clock-rate "$speed" \
    -mine -mine-address "$miner" -require-peers-for-mining=false -mine-every "${every}s" \
    -mine-startup-jitter 0 -mine-tick-jitter 0 -nat-map=false -dnsseeds=, -seeds=127.0.0.1 \
    >> "$dir/node.log" 2>&1 < /dev/null &
  echo $! > "$dir/node.pid"
  for ((i = 0; i < 120; i++)); do
    grep -q "^rpc started addr=" "$dir/node.log" && break
    if ! kill -0 "$(cat "$dir/node.pid")" 2> /dev/null; then
      echo "trial.sh: the node stopped; its log ($dir/node.log) ends:" >&2
      tail -n 20 "$dir/node.log" >&2
      exit 1
    fi
    sleep 0.5
  done
  grep -q "^rpc started addr=" "$dir/node.log" || { echo "trial.sh: the node's RPC did not start; see $dir/node.log" >&2; exit 1; }
  echo "trial node started (pid $(cat "$dir/node.pid"), log $dir/node.log), RPC $rpc_url"
fi

cat << EOF

Wallet $dir/alice was paid the rewards of the chain's first $blocks blocks; the node mines a block every
$every seconds. Next, in this directory (amounts are in base units, 100000000 to a coin):

  kwo=$kwo
  rpc="-rpc $rpc_url -rpc-token-file $dir/rpc.token"
  bob=\$(\$kwo ringwallet-init -walletdir $dir/bob | sed -n 's/^address: //p'); echo "\$bob"
  \$kwo ringwallet-sync -walletdir $dir/alice \$rpc
  \$kwo ringwallet-send -walletdir $dir/alice -to "\$bob" -amount 100000000 \$rpc
  \$kwo ringwallet-balance -walletdir $dir/alice \$rpc    # again until its "recent_sent" says "confirmed"
  \$kwo ringwallet-sync -walletdir $dir/bob \$rpc
  \$kwo ringwallet-sync -walletdir $dir/alice \$rpc

Stop the node:   kill \$(cat $dir/node.pid)
Start it again:  bash $0 $dir
EOF
