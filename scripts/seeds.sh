#!/usr/bin/env bash
# Runs every C++ test binary of a build under a range of scheduler seeds.
# Usage: scripts/seeds.sh BUILD-DIR FIRST LAST
# A failure prints its seed and the command that replays it.
set -uo pipefail
dir=$1 first=$2 last=$3
mapfile -t binaries < <(find "$dir/tests" -maxdepth 2 -type f -name '*_tests' -perm -u+x | sort)
[ ${#binaries[@]} -gt 0 ] || { echo "seeds: no test binaries under $dir/tests" >&2; exit 2; }
failed=0
for seed in $(seq "$first" "$last"); do
  for b in "${binaries[@]}"; do
    if ! out=$(VX7_SEED=$seed "$b" --gtest_brief=1 2>&1); then
      echo "$out" | grep -E '^\[  (FAILED|SEED) ' | sort -u
      echo "seeds: $(basename "$b") failed with VX7_SEED=$seed (replay: VX7_SEED=$seed $b)"
      failed=1
    fi
  done
done
[ $failed -eq 0 ] && echo "seeds: ${#binaries[@]} test binaries passed under seeds $first..$last"
exit $failed
