#!/usr/bin/env bash
# Constant-time check: runs tests/ct/ct_check under valgrind's memcheck with the secrets of
# Dilithium2 key generation and signing, ML-KEM-768 decapsulation and note opening marked
# undefined. Any branch or memory index that depends on a secret is reported and fails the run
# (exit status 1). Needs valgrind (scripts/install-deps.sh installs it).
#
#   scripts/ct-check.sh              builds ct_check in build/ and runs it
#   scripts/ct-check.sh <ct_check>   runs the given binary as it is (how CTest calls it)
set -euo pipefail
bin=""
if [ $# -ge 1 ]; then bin=$(realpath "$1"); fi
cd "$(dirname "$0")/.."
if [ -z "$bin" ]; then
  bash scripts/install-deps.sh
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release ${KWO_CMAKE_ARGS:-} > /dev/null
  cmake --build build -j"${KWO_JOBS:-$(nproc)}" --target ct_check
  bin=build/bin/ct_check
fi
# --track-origins names the secret behind a report; leaks are not this check's business (the
# expanded-key cache lives until exit on purpose).
exec valgrind -q --error-exitcode=1 --track-origins=yes --leak-check=no \
  --suppressions=tests/ct/openssl.supp "$bin"
