#!/usr/bin/env bash
# Mines a local test chain on the fast test clock: blocks 1..<blocks> into a stopped node's data
# directory (its genesis installed), each paying <address>.
#   mine-test-chain.sh <kwo binary> <datadir> <address> <blocks>
# Prints nothing but the miner's lines (to standard output); fails when libfaketime is missing.
#
# On the main network's parameters a block found less than one target spacing (480 s) after its
# parent is harder than the last, so blocks mined back to back would take about an hour for 64.
# Each block is mined instead by its own `kwo mine -n 1` on a fake wall clock that starts 600 s
# after the previous block's and then runs at the real rate: a block's time is its clock's start
# plus the few real milliseconds before the miner reads it, so every block lies at least one
# spacing after its parent whatever the machine's load, the difficulty stays at the easy limit, and
# the chain lies a day after genesis, long before the real now. (One process on a clock that runs
# faster gives spacings that depend on timing; one that steps at every reading runs past the real
# now, as the process reads the wall clock thousands of times per block.) The monotonic clocks stay
# real, so timed waits behave as usual. The binary is the one given, unchanged.
#
# The block at height h lies at TEST_CHAIN_GENESIS + 86400 + h * TEST_CHAIN_SPACING (seconds since
# 1970); a node that goes on mining the chain starts its clock one spacing after the last block.
set -euo pipefail
kwo="$1"
datadir="$2"
address="$3"
blocks="$4"
genesis=1736640000
spacing=600
# The fake-clock library is preloaded directly: its `faketime` wrapper keeps a semaphore named after
# its process id that a killed wrapper leaves behind, and a later wrapper given the same id then fails.
lib="$(bash "$(dirname "$0")/faketime-lib.sh")" ||
  { echo "mine-test-chain.sh: libfaketime is not installed (bash scripts/install-deps.sh installs it)" >&2; exit 1; }
for ((h = 1; h <= blocks; h++)); do
  start="$(date -u -d "@$((genesis + 86400 + h * spacing))" '+%Y-%m-%d %H:%M:%S')"
  LD_PRELOAD="$lib" FAKETIME="@$start" FAKETIME_DONT_FAKE_MONOTONIC=1 NO_FAKE_STAT=1 \
    "$kwo" mine -n 1 -datadir "$datadir" -address "$address"
done
