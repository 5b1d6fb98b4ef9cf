#!/usr/bin/env bash
# vx7 explore's instructions per scenario under callgrind, a figure that a
# loaded machine does not change: one worker (--jobs 1) over the seeds with
# no seed run twice (--determinism 0), so that the worker's process holds
# every scenario's work (seeds that pass: a failing one ends its worker).
# Given a second vx7 (a build of the base of a change), it counts that one
# too and prints the ratio.
#
# Usage: bench/explore_instructions.sh [VX7] [OTHER-VX7] [SEEDS]
#   VX7 defaults to build/tools/vx7, SEEDS to 1..200.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
vx7=${1:-$root/build/tools/vx7}
other=${2:-}
seeds=${3:-1..200}
command -v valgrind >/dev/null || {
  echo "explore_instructions: valgrind is not installed" >&2
  exit 77
}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# count LABEL VX7: prints the instructions of the run's worker, the largest
# of its processes (the command itself only waits for it).
count() {
  local label=$1 program=$2
  mkdir "$out/$label"
  valgrind --tool=callgrind --trace-children=yes --callgrind-out-file="$out/$label/cg.%p" \
    "$program" explore --seeds "$seeds" --jobs 1 --determinism 0 -q >"$out/$label/log" 2>&1 || true
  grep -h '^totals:' "$out/$label"/cg.* | awk '{ print $2 }' | sort -n | tail -1
}

first=${seeds%..*}
last=${seeds#*..}
scenarios=$((last - first + 1))
this=$(count this "$vx7")
echo "this:  $this instructions, $((this / scenarios)) per scenario (seeds $seeds)"
if [ -n "$other" ]; then
  theirs=$(count other "$other")
  echo "other: $theirs instructions, $((theirs / scenarios)) per scenario"
  awk -v a="$this" -v b="$theirs" 'BEGIN { printf "this build runs %.3f times the other'"'"'s instructions\n", a / b }'
fi
