#!/usr/bin/env bash
# A second run of the wallet-chain builder with the same kwo (a developer rerunning one test while a
# full run copies the chain) must reuse the current template: same version, same files, nothing
# rebuilt or moved under the readers.
#   wallet_chain_reuse_test.sh <kwo binary> <template path>
set -euo pipefail
kwo="$1"
link="$2"
here="$(cd "$(dirname "$0")" && pwd)"
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -L "$link" ] || fail "$link is not a link to a template version"
before="$(readlink "$link")"
stamp_before="$(stat -c '%i %Y' "$link/blocks" "$link/data")"
out="$(bash "$here/make_wallet_chain.sh" "$kwo" "$link")"
case "$out" in *reusing*) ;; *) fail "the builder did not reuse the template: $out" ;; esac
[ "$(readlink "$link")" = "$before" ] || fail "the link moved from $before to $(readlink "$link")"
[ "$(stat -c '%i %Y' "$link/blocks" "$link/data")" = "$stamp_before" ] || fail "the template's files changed"
echo "ok: $before reused"
