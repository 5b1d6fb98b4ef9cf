#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time, from
# the corpus kept in the tree (tests/fuzz/corpus/TARGET) and what earlier
# runs in the same build folder found. A crash leaves its input in the build
# folder and prints how to replay it.
# Usage: tests/fuzz/run.sh [build-dir] [seconds-per-target]
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${1:-build/fuzz}
seconds=${2:-30}
cmake -S . -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVX7_FUZZ=ON -DVX7_WERROR=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=$(sed -n 's/^vx7_fuzzer(\([a-z0-9_]*\).*/\1/p' tests/fuzz/CMakeLists.txt)
cmake --build "$dir" -j"$(nproc)" --target $targets
for t in $targets; do
  echo "fuzzing $t for ${seconds}s"
  mkdir -p "$dir/corpus/$t" "$dir/crashes"
  corpora=("$dir/corpus/$t")
  [ -d "tests/fuzz/corpus/$t" ] && corpora+=("tests/fuzz/corpus/$t")
  if ! "$dir/tests/fuzz/$t" -max_total_time="$seconds" -max_len=4096 -print_final_stats=0 \
    -artifact_prefix="$dir/crashes/$t-" "${corpora[@]}" >"$dir/$t.log" 2>&1; then
    tail -n 40 "$dir/$t.log"
    echo "$t failed; replay: $dir/tests/fuzz/$t $(ls -t "$dir"/crashes/"$t"-* 2>/dev/null | head -n 1)"
    exit 1
  fi
  tail -n 1 "$dir/$t.log"
done
