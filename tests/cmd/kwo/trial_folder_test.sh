#!/usr/bin/env bash
# scripts/trial.sh keeps its hands off folders it did not make: a non-empty folder without its
# marker (a checkout where scripts/run.sh keeps its chain in data/ and its wallet in wallet/, or any
# folder holding data/ and alice/) is refused with every file left as it was; a new folder gets the
# marker first, and starting over after a cut-short run removes only what the trial writes.
# The kwo used is one that fails at once, so no chain is made: what is checked is the folder.
#   trial_folder_test.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
trial="$(cd "$here/../../.." && pwd)/scripts/trial.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
listing() { (cd "$1" && find . -print0 | sort -z | xargs -0 ls -ld --time-style=+%s | awk '{print $1, $5, $6, $7}'); }
cd "$work"
export KWO_BIN=/bin/false

# Folders the trial did not make: refused, untouched.
mkdir -p run/data/mainnet/db run/wallet other/data other/alice other/miner
echo chain > run/data/mainnet/db/CURRENT
echo token > run/data/rpc.token
echo words > run/wallet/ringwallet.json
echo x > other/data/blocks
echo w > other/alice/ringwallet.json
echo 1 > other/clock
for d in run other; do
  before="$(listing "$d")"
  if bash "$trial" "$d" > "$d.out" 2>&1; then fail "trial.sh accepted the non-empty folder $d: $(cat "$d.out")"; fi
  grep -q "is not empty and was not made by the trial; nothing was changed" "$d.out" || fail "no refusal message for $d: $(cat "$d.out")"
  [ "$(listing "$d")" = "$before" ] || fail "trial.sh changed $d: $(cat "$d.out")"
done
# The current directory given as ".": the same refusal.
(cd run && if bash "$trial" . > ../dot.out 2>&1; then exit 1; fi) || fail "trial.sh accepted .: $(cat dot.out)"
[ -e run/data/mainnet/db/CURRENT ] || fail "trial.sh . removed the node's chain"
# A file in place of the folder.
echo f > afile
if bash "$trial" afile > afile.out 2>&1; then fail "trial.sh accepted a file"; fi
[ "$(cat afile)" = f ] || fail "trial.sh changed a file given as its folder"

# A new folder and an empty one: the marker comes first (the failing kwo stops the run after it).
mkdir empty
for d in fresh empty; do
  if bash "$trial" "$d" > "$d.out" 2>&1; then fail "the failing kwo made a chain in $d"; fi
  [ -e "$d/.kwo-trial" ] || fail "no marker in $d: $(cat "$d.out")"
done
# Starting over in its own folder removes what the trial writes, and nothing the user put beside it.
mkdir -p fresh/data fresh/alice fresh/bob
echo notes > fresh/notes.txt
echo b > fresh/bob/ringwallet.json
if bash "$trial" fresh > fresh2.out 2>&1; then fail "the failing kwo made a chain in fresh"; fi
[ ! -e fresh/data ] && [ ! -e fresh/alice ] || fail "the cut-short run's data and alice were not started over"
[ "$(cat fresh/notes.txt)" = notes ] && [ "$(cat fresh/bob/ringwallet.json)" = b ] || fail "trial.sh removed the user's files"
echo "ok: trial.sh refuses folders it did not make and keeps what it did not write"
