#!/usr/bin/env bash
# The handshake flood of bench_gateway_attack (tlshsflood: 16 addresses x 256 ClientHellos in
# flight, reset once the server's flight comes) against a kwo gateway and nginx side by side, the
# handshakes a second of each: vs_nginx.sh with that attack (see there for the servers, the honest
# client, the rounds, cores and perf).
#
#   bench/relay_attack/hsflood_nginx.sh BENCH_PROGRAM KWO
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 BENCH_PROGRAM KWO" >&2
  exit 2
fi
exec "$(cd "$(dirname "$0")" && pwd)/vs_nginx.sh" "$1" "$2" -attack tlshsflood
