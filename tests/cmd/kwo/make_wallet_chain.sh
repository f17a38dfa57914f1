#!/usr/bin/env bash
# Builds the shared wallet test chain: wallets A and B, and a data directory whose 64 blocks pay
# their rewards to A. Tests copy the template, never change it.
#   make_wallet_chain.sh <kwo binary> <template path>
#
# Any ctest run that needs the chain runs this first, also a developer's rerun of one test while a
# full run goes on in the same build tree, so the template in use is never changed in place:
# <template path> is a symbolic link to a complete version named after what built it (this script,
# the chain miner scripts/mine-test-chain.sh, kwo and the lattice library beside it). A current version is reused at once; a new one is built in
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

scripts="$(cd "$(dirname "$0")/../../../scripts" && pwd)"
lattice="$(dirname "$kwo")/libxolun_lattice_phase2_ci.so"
id="$(cat "$0" "$scripts/mine-test-chain.sh" "$kwo" $([ -e "$lattice" ] && echo "$lattice") | sha256sum | cut -c1-16)"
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

  # The blocks are mined on the fast test clock, one spacing apart from a day after genesis (see
  # scripts/mine-test-chain.sh, which the local trial script uses too).
  address="$(sed -n 's/^address: //p' "$tpl/A.init")"
  bash "$scripts/mine-test-chain.sh" "$kwo" "$tpl/data" "$address" "$blocks" >> "$tpl/mine.log"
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
