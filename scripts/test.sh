#!/usr/bin/env bash
# Builds everything and runs every test, configured from a preset of
# CMakePresets.json: "default", the plain build (build/), or "sanitize",
# AddressSanitizer and UndefinedBehaviorSanitizer (build/sanitize/).
# Usage: scripts/test.sh [--preset NAME] [build-dir] [cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
preset=default
if [ "${1:-}" = "--preset" ]; then
  preset=$2
  shift 2
fi
case $preset in
  default) dir=build ;;
  *) dir=build/$preset ;;
esac
if [ $# -gt 0 ]; then
  dir=$1
  shift
fi
cmake --preset "$preset" -B "$dir" "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
ctest --test-dir "$dir" --output-on-failure --no-label-summary -j"$(nproc)" --timeout 300
