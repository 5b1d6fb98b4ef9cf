#!/usr/bin/env bash
# Builds the programs (those cmake --install takes) and runs its demo on the built-in simulated reader.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build build -j"$(nproc)" --target programs  # what cmake --install takes
exec build/tools/vx7 demo "$@"
