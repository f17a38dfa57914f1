#!/usr/bin/env bash
# Builds the shared wallet test chain: wallets A and B, and a data directory whose 64 blocks pay
# their rewards to A. Tests copy the template, never change it.
#   make_wallet_chain.sh <kwo binary> <template path>
#
# Any ctest run that needs the chain runs this first, also a developer's rerun of one test while a
# full run goes on in the same build tree, so the template in use is never changed in place:
# <template path> is a symbolic link to a complete version named after what built it (this script,
# kwo and the lattice library beside it). A current version is reused at once; a new one is built in
# a folder of its own and the link is swapped to it by one rename. Builders take turns on a lock, and
# the version the link left stays until the next swap, for the copies that may still read it.
set -euo pipefail
kwo="$1"
link="$2"
blocks=64
parent="$(dirname "$link")"
name="$(basename "$link")"
mkdir -p "$parent"
exec 9> "$link.lock"
flock 9

lattice="$(dirname "$kwo")/libxolun_lattice_phase2_ci.so"
id="$(cat "$0" "$kwo" $([ -e "$lattice" ] && echo "$lattice") | sha256sum | cut -c1-16)"
version="$name.$id"
if [ -L "$link" ] && [ "$(readlink "$link")" = "$version" ] && [ -f "$parent/$version/blocks" ]; then
  echo "make_wallet_chain.sh: reusing $parent/$version"
  exit 0
fi
# A template folder of the earlier layout is replaced; builds cut short by a kill are dropped.
if [ -d "$link" ] && [ ! -L "$link" ]; then rm -rf "$link"; fi
rm -rf "$parent/.$name.building."*
if [ ! -f "$parent/$version/blocks" ]; then
  rm -rf "${parent:?}/$version"
  tpl="$parent/.$name.building.$$"
  mkdir -p "$tpl"
  trap 'rm -rf "$tpl"' EXIT
  "$kwo" ringwallet-init -walletdir "$tpl/A" > "$tpl/A.init"
  "$kwo" ringwallet-init -walletdir "$tpl/B" > "$tpl/B.init"
  "$kwo" init -datadir "$tpl/data" > "$tpl/init.log"

  # On the main network's parameters a block found less than one target spacing (480 s) after its
  # parent is harder than the last, so 64 blocks mined back to back would take about an hour. Each
  # block is mined instead by its own `kwo mine -n 1` on a fake wall clock that starts 600 s after
  # the previous block's and then runs at the real rate: a block's time is its clock's start plus the
  # few real milliseconds before the miner reads it, so every block lies at least one spacing after
  # its parent whatever the machine's load, the difficulty stays at the easy limit, and the whole
  # chain lies a day after genesis, long before the real now. (One process on a clock that runs
  # faster gives spacings that depend on timing; one that steps at every reading runs past the real
  # now, as the process reads the wall clock thousands of times per block.) The monotonic clocks
  # stay real, so timed waits behave as usual. The binary is the one under test, unchanged.
  genesis=1736640000
  spacing=600
  address="$(sed -n 's/^address: //p' "$tpl/A.init")"
  # The fake-clock library is preloaded directly: its `faketime` wrapper keeps a semaphore named after
  # its process id that a killed wrapper leaves behind, and a later wrapper given the same id then fails.
  lib="$(bash "$(dirname "$0")/../../../scripts/faketime-lib.sh")" ||
    { echo "make_wallet_chain.sh: libfaketime is not installed" >&2; exit 1; }
  for ((h = 1; h <= blocks; h++)); do
    start="$(date -u -d "@$((genesis + 86400 + h * spacing))" '+%Y-%m-%d %H:%M:%S')"
    LD_PRELOAD="$lib" FAKETIME="@$start" FAKETIME_DONT_FAKE_MONOTONIC=1 NO_FAKE_STAT=1 \
      "$kwo" mine -n 1 -datadir "$tpl/data" -address "$address" >> "$tpl/mine.log"
  done
  echo "$blocks" > "$tpl/blocks"
  mv -T "$tpl" "$parent/$version"
  trap - EXIT
fi
previous="$(readlink "$link" 2> /dev/null || true)"
ln -sfn "$version" "$link.new.$$"
mv -T "$link.new.$$" "$link"
for old in "$parent/$name".*; do
  case "$(basename "$old")" in
    "$version" | "$previous" | "$name.lock") ;;
    *) rm -rf "$old" ;;
  esac
done
