#!/usr/bin/env bash
# Installs dependencies, builds, and starts the main job: a full node on the default data directory.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
exec ./build/bin/kwo node "$@"
