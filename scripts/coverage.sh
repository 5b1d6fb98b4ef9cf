#!/usr/bin/env bash
# How much of the drivers (reader/, sam/) vx7 explore reaches on its own: a
# build of its own (build/coverage, the driver modules instrumented for gcov,
# everything else as the default preset builds it) runs only
#   vx7 explore --seeds 1..2000 --jobs 2
# and gcovr prints the line summary of reader/ and sam/ and, file by file,
# the lines never reached. Not part of CI (about as long as the seeds).
#
# Usage: scripts/coverage.sh [--seeds A..B] [--jobs N] [--build DIR]
# Exit status: 0 when the explorer found nothing, 1 when it failed seeds (the
# figures are printed all the same), 2 on a usage or build error.
set -euo pipefail
cd "$(dirname "$0")/.."
seeds=1..2000 jobs=2 dir=build/coverage
while [ $# -gt 0 ]; do
  case $1 in
    --seeds) seeds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --build) dir=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "coverage.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
command -v gcovr >/dev/null || { echo "coverage.sh: gcovr is missing (scripts/deps.sh installs it)" >&2; exit 2; }

# Objects that are not instrumented come from the cache of the default build.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
unset VX7_DRIVER_DIR  # the modules of this build, from its own tree
cmake --preset default -B "$dir" -DVX7_COVERAGE=ON >/dev/null || exit 2
cmake --build "$dir" -j"$jobs" --target vx7 vx7rd vx7sam >/dev/null || exit 2
find "$dir" -name '*.gcda' -delete

status=0
"$dir/tools/vx7" explore --seeds "$seeds" --jobs "$jobs" -q || status=1
[ $status = 0 ] || echo "coverage.sh: vx7 explore failed seeds (above); the coverage below is still theirs" >&2

# Line coverage only; the "Missing" column lists the lines never reached.
gcovr --root . --filter 'reader/' --filter 'sam/' --print-summary --sort-percentage "$dir"
exit $status
