#!/usr/bin/env bash
# Installs the build and test dependencies on Debian 12. Idempotent: packages that
# are already present are skipped, and apt-get update runs at most once per call.
set -euo pipefail

PKGS=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  librocksdb-dev libsqlite3-dev libssl-dev nlohmann-json3-dev libboost-dev
  libcurl4-openssl-dev zlib1g-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  # Router device descriptions and SOAP answers of port mapping (src/p2p).
  libexpat1-dev
  # The fuzz targets (fuzz/): clang with libFuzzer and the sanitizer runtimes; 16 is the first
  # clang that compiles libstdc++ 12's <expected>.
  clang-16 libclang-rt-16-dev
  # bench/table.py formats the benchmark table.
  python3
  # bench/rpc/wrk.sh drives the RPC server over HTTP.
  wrk
  # The constant-time check (scripts/ct-check.sh): memcheck and its client-request headers.
  valgrind
  # The shared wallet test chain mines on a fake wall clock (tests/cmd/kwo/make_wallet_chain.sh).
  faketime
  # The peer tests' network namespaces and veth pairs (scripts/netns-run.sh, tests/p2p).
  iproute2
  # The dashboard page tests drive headless Chromium under `unshare -n` (tests/cmd/kwo/node).
  chromium
  # The merchant web tests' SMTP sink (tests/product/web), run by the system python3.
  python3-aiosmtpd
  # The companion's multi-chain addresses: secp256k1 keys and the taproot tweak (src/companion).
  libsecp256k1-dev
  # The QR encoder's tests compare modules with an independent encoder and read the rendered
  # symbol back (tests/qr); the console page tests read back the QR code the page draws.
  python3-segno zbar-tools librsvg2-bin
  # The wallet page's logic tables run under Node's own test runner (tests/web/wallet).
  nodejs
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PKGS[@]} packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
