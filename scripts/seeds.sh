#!/usr/bin/env bash
# Runs every C++ test binary of a build under a range of scheduler seeds,
# one seed per job, as many jobs at once as there are processors.
# Usage: scripts/seeds.sh BUILD-DIR FIRST LAST
# A failure prints its seed and the command that replays it. The resource
# sweep, which already places hundreds of faults in one run, is left out
# (VX7_SEEDS_FILTER, a gtest filter, chooses otherwise).
set -uo pipefail
dir=$1 first=$2 last=$3
mapfile -t binaries < <(find "$dir/tests" -maxdepth 2 -type f -name '*_tests' -perm -u+x | sort)
[ ${#binaries[@]} -gt 0 ] || { echo "seeds: no test binaries under $dir/tests" >&2; exit 2; }
one_seed() {
  local seed=$1 b out failed=0
  shift
  for b in "$@"; do
    if ! out=$(VX7_SEED=$seed "$b" --gtest_brief=1 "--gtest_filter=${VX7_SEEDS_FILTER:--ResourceSweep.*}" 2>&1); then
      echo "$out" | grep -E '^\[  (FAILED|SEED) ' | sort -u
      echo "seeds: $(basename "$b") failed with VX7_SEED=$seed (replay: VX7_SEED=$seed $b)"
      failed=1
    fi
  done
  return $failed
}
export -f one_seed
if seq "$first" "$last" | xargs -P "$(nproc)" -I{} bash -c 'one_seed "$@"' _ {} "${binaries[@]}"; then
  echo "seeds: ${#binaries[@]} test binaries passed under seeds $first..$last"
  exit 0
fi
exit 1
