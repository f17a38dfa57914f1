#!/usr/bin/env bash
# Builds the shared wallet test chain once per test run: wallets A and B, and a data directory whose
# chain pays its block rewards to A. Tests copy the template, never change it.
#   make_wallet_chain.sh <kwo binary> <template dir>
set -euo pipefail
kwo="$1"
tpl="$2"
rm -rf "$tpl"
mkdir -p "$tpl"
"$kwo" ringwallet-init -walletdir "$tpl/A" > "$tpl/A.init"
"$kwo" ringwallet-init -walletdir "$tpl/B" > "$tpl/B.init"
"$kwo" init -datadir "$tpl/data" > "$tpl/init.log"
# Blocks mined to A: at the main network's difficulty a block takes about a minute here, too long
# for every test run, so the count is chosen by KWO_WALLET_CHAIN_BLOCKS (default none).
blocks="${KWO_WALLET_CHAIN_BLOCKS:-0}"
if [ "$blocks" -gt 0 ]; then
  address="$(sed -n 's/^address: //p' "$tpl/A.init")"
  "$kwo" mine -n "$blocks" -datadir "$tpl/data" -address "$address" > "$tpl/mine.log"
fi
echo "$blocks" > "$tpl/blocks"
