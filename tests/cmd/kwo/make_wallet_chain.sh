#!/usr/bin/env bash
# Builds the shared wallet test chain once per test run: wallets A and B, and a data directory whose
# 64 blocks pay their rewards to A. Tests copy the template, never change it.
#   make_wallet_chain.sh <kwo binary> <template dir>
set -euo pipefail
kwo="$1"
tpl="$2"
blocks=64
rm -rf "$tpl"
mkdir -p "$tpl"
"$kwo" ringwallet-init -walletdir "$tpl/A" > "$tpl/A.init"
"$kwo" ringwallet-init -walletdir "$tpl/B" > "$tpl/B.init"
"$kwo" init -datadir "$tpl/data" > "$tpl/init.log"

# On the main network's parameters a block found less than one target spacing (480 s) after its
# parent is harder than the last, so 64 blocks mined back to back would take about an hour. The
# miner runs on a fake wall clock instead: it starts a day after genesis and moves 480 s forward
# at every reading, so each block's time is at least one spacing past its parent's and the
# difficulty stays at the easy limit. The monotonic clocks stay real, so timed waits and the
# database behave as usual. The binary is the one under test, unchanged.
genesis=1736640000
start="$(date -u -d "@$((genesis + 86400))" '+%Y-%m-%d %H:%M:%S')"
address="$(sed -n 's/^address: //p' "$tpl/A.init")"
FAKETIME_DONT_FAKE_MONOTONIC=1 FAKETIME_NO_CACHE=1 \
  faketime -f "@$start i480,0" "$kwo" mine -n "$blocks" -datadir "$tpl/data" -address "$address" > "$tpl/mine.log"
echo "$blocks" > "$tpl/blocks"
