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
# miner runs on a fake wall clock instead: it starts a day after genesis and runs 200,000 times
# faster than the real one, so the 2.4 ms of real time that storing a block and building the next
# template take at the least already make one spacing, and the difficulty stays at the easy limit.
# A run would have to last about five real minutes before its clock passed the real now. (A clock
# that steps at every reading is not used: the process reads the wall clock thousands of times
# per block.) The monotonic clocks stay real, so timed waits behave as usual. The binary is the
# one under test, unchanged.
genesis=1736640000
start="$(date -u -d "@$((genesis + 86400))" '+%Y-%m-%d %H:%M:%S')"
address="$(sed -n 's/^address: //p' "$tpl/A.init")"
FAKETIME_DONT_FAKE_MONOTONIC=1 NO_FAKE_STAT=1 \
  faketime -f "@$start x200000" "$kwo" mine -n "$blocks" -datadir "$tpl/data" -address "$address" > "$tpl/mine.log"
echo "$blocks" > "$tpl/blocks"
