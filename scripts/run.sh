#!/usr/bin/env bash
# The main job: builds `kwo` (only that: the test command builds the rest), then runs a solo
# mining node in this checkout. It makes the wallet ./wallet on first use (showing its address,
# never its recovery phrase), an RPC token ./data/rpc.token (random, mode 0600) when missing, and
# starts `kwo node` mining to the wallet.
# Arguments are passed on to `kwo node` (later options override earlier ones).
# KWO_SKIP_BUILD=1 skips the build step (the binaries in build/bin must exist).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${KWO_SKIP_BUILD:-}" != 1 ]; then
  bash scripts/build.sh
fi
kwo=./build/bin/kwo

# ringwallet-init opens an existing wallet or creates one; its output holds the recovery phrase,
# so only the address line is taken from it.
if [ ! -e ./wallet/ringwallet.json ]; then
  echo "creating wallet ./wallet (recovery phrase: run '$kwo ringwallet-init -walletdir ./wallet' yourself to see it)"
fi
init_out=$("$kwo" ringwallet-init -walletdir ./wallet)
address=$(printf '%s\n' "$init_out" | sed -n 's/^address: //p' | head -n 1)
unset init_out
if [ -z "$address" ]; then
  echo "run.sh: could not read the wallet address from ringwallet-init" >&2
  exit 1
fi
echo "wallet address: $address"

mkdir -p ./data
if [ ! -s ./data/rpc.token ]; then
  (umask 077 && od -An -N32 -tx1 /dev/urandom | tr -d ' \n' > ./data/rpc.token)
fi
chmod 600 ./data/rpc.token

# The last three options keep a solo node from contacting other machines: no router port
# mapping, no DNS seeds, and the seed list replaced by the node's own address.
exec "$kwo" node -datadir ./data -rpc-token-file ./data/rpc.token \
  -mine -mine-address "$address" -require-peers-for-mining=false \
  -mine-every 2s -mine-startup-jitter 0 -mine-tick-jitter 0 \
  -nat-map=false -dnsseeds=, -seeds=127.0.0.1 "$@"
