#!/usr/bin/env bash
# The strength of the suite and of vx7 explore, measured: each deliberately
# broken build of mutants.txt is built in a scratch copy of the tree, then
#   (a) vx7 explore of the build as it is (BUILD/tools/vx7) runs the seeds
#       against the broken driver modules (and the broken smart card library,
#       preloaded), stopping at the first failing seed;
#   (b) the suite's C++ test binaries that link the changed file, built from
#       the broken tree, run with a bound of wall time each, stopping at the
#       first failing test.
# It prints which catch each mutant, or SURVIVED, and the totals. Results are
# kept in the scratch folder: a second run reports them again without running
# them (--again runs them anew). Not part of CI: a whole run takes hours on a
# loaded machine.
#
# Usage: tests/explore/strength/run.sh [--only NAME[,NAME...]] [--seeds A..B] [--jobs N]
#          [--build DIR] [--scratch DIR] [--suite-timeout S] [--again] [--list] [--check]
#   --only       only these mutants (names of mutants.txt; a name may end in * for a prefix)
#   --seeds      vx7 explore's seeds (default 1..2000)
#   --jobs       vx7 explore's worker processes (default 2)
#   --build      the build whose vx7 explores (default build; made if missing)
#   --scratch    the scratch copy and its build (default /tmp/vx7-strength-$USER)
#   --suite-timeout  wall-clock seconds per test binary (default 900)
#   --again      run mutants that already have a result
#   --list       print the mutants and exit
#   --check      apply, build and undo each mutant, run nothing
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
data="$here/mutants.txt"
only="" seeds="1..2000" jobs=2 build="$root/build" scratch="/tmp/vx7-strength-${USER:-$(id -un)}"
suiteTimeout=900 again=0 list=0 check=0
while [ $# -gt 0 ]; do
  case $1 in
    --only) only=$2; shift 2 ;;
    --seeds) seeds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --scratch) scratch=$(realpath -m "$2"); shift 2 ;;
    --suite-timeout) suiteTimeout=$2; shift 2 ;;
    --again) again=1; shift ;;
    --list) list=1; shift ;;
    --check) check=1; shift ;;
    -h|--help) sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

# The mutants, one per line: name<TAB>file (mutants.txt parsed by mutant.py).
mutant() { python3 "$here/mutant.py" "$data" "$@"; }
mapfile -t all < <(mutant list) || exit 2
[ ${#all[@]} -gt 0 ] || { echo "run.sh: no mutants in $data" >&2; exit 2; }

selected=()
for row in "${all[@]}"; do
  name=${row%%$'\t'*}
  if [ -n "$only" ]; then
    keep=0
    IFS=, read -ra wanted <<<"$only"
    for w in "${wanted[@]}"; do
      # shellcheck disable=SC2053  # a pattern on purpose: NAME* selects a prefix
      [[ $name == $w ]] && keep=1
    done
    [ $keep = 1 ] || continue
  fi
  selected+=("$row")
done
[ ${#selected[@]} -gt 0 ] || { echo "run.sh: no mutant matches --only $only" >&2; exit 2; }

if [ $list = 1 ]; then
  for row in "${selected[@]}"; do printf '%-30s %s\n' "${row%%$'\t'*}" "${row#*$'\t'}"; done
  exit 0
fi

log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*"; }
# Objects of the scratch copy and of other copies hit the same cache entries:
# paths under the base folder are taken as relative, the build folder is not
# hashed (RelWithDebInfo's debug information names it).
export CCACHE_BASEDIR CCACHE_NOHASHDIR=1
unset VX7_DRIVER_DIR   # every program takes its modules from its own build tree

# ------------------------------------------------------------ the explorer
if [ $check = 0 ]; then
  if [ ! -x "$build/tools/vx7" ] || [ ! -f "$build/reader/vx7rd.so" ] || [ ! -f "$build/sam/vx7sam.so" ]; then
    log "building vx7 and the drivers in $build"
    [ -f "$build/CMakeCache.txt" ] || (cd "$root" && CCACHE_BASEDIR=$root nice -n 10 cmake --preset default >/dev/null) ||
      exit 2
    CCACHE_BASEDIR=$root nice -n 10 cmake --build "$build" -j2 --target vx7 vx7rd vx7sam >/dev/null || exit 2
  fi
  vx7="$build/tools/vx7"
fi

# ------------------------------------------------------------ the scratch copy
src="$scratch/src" obj="$scratch/build" results="$scratch/results"
mkdir -p "$src" "$obj" "$results"
# The tree's files (tracked, and new ones not ignored) into the scratch copy.
# Only files whose content differs are copied, with the time of the copy, so
# that the scratch build recompiles exactly them (times are not preserved: a
# file put back with an older time than its object would not be rebuilt).
sync() {
  (cd "$root" && git ls-files -z --cached --others --exclude-standard) | while IFS= read -r -d '' f; do
    [ -f "$root/$f" ] || continue  # deleted in the working tree
    cmp -s "$root/$f" "$src/$f" && continue
    mkdir -p "$(dirname "$src/$f")" && cp "$root/$f" "$src/$f" || exit 2
  done
}
sync || exit 2
CCACHE_BASEDIR=$scratch
if [ ! -f "$obj/CMakeCache.txt" ]; then
  log "configuring the scratch build in $obj"
  nice -n 10 cmake -S "$src" -B "$obj" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    >"$scratch/configure.log" 2>&1 || { echo "run.sh: configure failed, see $scratch/configure.log" >&2; exit 2; }
fi

# The suite's test binaries that link a file, cheapest first.
binaries() {
  case $1 in
    reader/*) echo reader_serial_tests reader_link_tests driver_tests ;;
    sam/*) echo driver_tests ;;
    platform/smclib/*) echo smclib_tests reader_link_tests driver_tests ;;
    all) echo reader_serial_tests smclib_tests reader_link_tests driver_tests ;;
    *) echo "run.sh: no test binaries known for $1" >&2; return 1 ;;
  esac
}
binaryPath() {
  case $1 in
    smclib_tests) echo "$obj/tests/smclib/smclib_tests" ;;
    *) echo "$obj/tests/$1" ;;
  esac
}

# Runs the suite's binaries for FILE; prints "binary: first failed test",
# "binary: timeout after S s" or "binary: exit status N", or nothing.
suite() {
  local bin out status
  for bin in $(binaries "$1"); do
    out="$scratch/suite.$bin.log"
    if [ ! -x "$(binaryPath "$bin")" ]; then
      echo "!error: no $(binaryPath "$bin")"
      return
    fi
    # The shell's own word of a crash goes to the log as well.
    (cd "$obj/tests" && nice -n 10 timeout -k 10 "$suiteTimeout" "$(binaryPath "$bin")" --gtest_fail_fast \
      >"$out" 2>&1) 2>>"$out"
    status=$?
    [ $status = 0 ] && continue
    # A test that fails names itself; one that crashes or hangs is the last one begun.
    local running
    running=$(grep '^\[ RUN      \]' "$out" | tail -1 | sed 's/^\[ RUN      \] //')
    if [ $status = 124 ] || [ $status = 137 ]; then
      echo "$bin: $running: timeout after ${suiteTimeout} s"
    elif grep -qm1 '^\[  FAILED  \]' "$out"; then
      echo "$bin: $(grep -m1 '^\[  FAILED  \]' "$out" | sed 's/^\[  FAILED  \] //; s/ ([0-9]* ms)$//')"
    elif [ $status -gt 128 ]; then
      echo "$bin: $running: signal $((status - 128))"
    else
      echo "$bin: $running: exit status $status"
    fi
    return
  done
}

# Runs vx7 explore against the scratch modules; stops at the first failing
# seed and prints "seed N: checker: text", or nothing.
explore() {
  local file=$1 out="$scratch/explore.log" pid status preload=""
  [[ $file == platform/smclib/* ]] && preload="$obj/platform/smclib/libvx7smclib.so"
  # A session of its own, so that the workers and each scenario's process
  # end with it when the first failure is in.
  LD_PRELOAD=$preload nice -n 10 setsid "$vx7" explore --seeds "$seeds" --jobs "$jobs" \
    --driver "$obj/reader/vx7rd.so" --sam-driver "$obj/sam/vx7sam.so" >"$out" 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    if grep -qm1 '^FAIL' "$out"; then
      kill -TERM -- "-$pid" 2>/dev/null
      break
    fi
    sleep 1
  done
  wait "$pid" 2>/dev/null
  status=$?
  if grep -qm1 '^FAIL' "$out"; then
    grep -m1 '^FAIL' "$out" | sed 's/^FAIL //' | cut -c1-150
  elif [ $status != 0 ]; then
    # Not a failure of a seed: vx7 explore itself did not run (see its log).
    echo "!error: vx7 explore exited with $status: $(tail -1 "$out")"
  fi
}

undo() {  # puts the file back with the time of now: its next build compiles it again
  cp "$root/$1" "$src/$1"
}

start=$(date +%s) failed=0
# The tree as it is first: a failure here would be counted as a catch of
# every mutant.
pending=0
for row in "${selected[@]}"; do [ $again = 1 ] || [ ! -f "$results/${row%%$'\t'*}" ] && pending=1; done
if [ $check = 0 ] && [ $pending = 1 ]; then
  log "the tree as it is: building, vx7 explore --seeds $seeds, the suite"
  # shellcheck disable=SC2046  # the targets are words
  nice -n 10 cmake --build "$obj" -j2 --target vx7rd vx7sam $(binaries all) >"$scratch/build.log" 2>&1 ||
    { echo "run.sh: the scratch copy does not build, see $scratch/build.log" >&2; exit 2; }
  found=$(explore all) caught=$(suite all)
  if [ -n "$found$caught" ]; then
    echo "run.sh: the tree as it is fails: ${found:+vx7 explore: $found }${caught:+the suite: $caught}" >&2
    exit 2
  fi
fi
for row in "${selected[@]}"; do
  name=${row%%$'\t'*} file=${row#*$'\t'}
  result="$results/$name"
  if [ $check = 0 ] && [ $again = 0 ] && [ -f "$result" ]; then continue; fi
  if ! mutant apply "$name" "$src"; then
    echo "run.sh: $name does not apply" >&2
    exit 2
  fi
  log "$name: building ($file)"
  targets="vx7rd vx7sam $(binaries "$file")"
  # shellcheck disable=SC2086  # the targets are words
  if ! nice -n 10 cmake --build "$obj" -j2 --target $targets >"$scratch/build.log" 2>&1; then
    undo "$file"
    cp "$scratch/build.log" "$scratch/build.$name.log"
    echo "run.sh: $name does not build, see $scratch/build.$name.log" >&2
    failed=1
    continue
  fi
  if grep -q 'warning:' "$scratch/build.log"; then
    echo "run.sh: $name builds with warnings:" >&2
    grep 'warning:' "$scratch/build.log" >&2
  fi
  if [ $check = 1 ]; then
    undo "$file"
    continue
  fi
  t0=$(date +%s)
  log "$name: vx7 explore --seeds $seeds"
  found=$(explore "$file")
  t1=$(date +%s)
  log "$name: ${found:-nothing in seeds $seeds} ($((t1 - t0)) s); the suite"
  caught=$(suite "$file")
  t2=$(date +%s)
  log "$name: ${caught:-the suite passes} ($((t2 - t1)) s)"
  undo "$file"
  for said in "$found" "$caught"; do
    if [[ $said == '!error'* ]]; then
      echo "run.sh: $name: ${said#!error: }" >&2
      exit 2
    fi
  done
  printf '%s\t%s\t%s\t%s\n' "$file" "${caught:--}" "${found:--}" "$((t2 - t0))" >"$result"
done
if [ $check = 1 ]; then
  [ $failed = 0 ] && log "every mutant applies and builds"
  nice -n 10 cmake --build "$obj" -j2 --target vx7rd vx7sam >/dev/null 2>&1
  exit $failed
fi

# ------------------------------------------------------------ the table
total=0 bySuite=0 byExplore=0 survived=0 missing=0
tableRow() { printf '%-30s %-66s %s\n' "$1" "${2:0:66}" "${3:0:80}"; }
echo
tableRow MUTANT "SUITE: first failed test" "VX7 EXPLORE --seeds $seeds: first failing seed"
for row in "${selected[@]}"; do
  name=${row%%$'\t'*}
  result="$results/$name"
  if [ ! -f "$result" ]; then
    tableRow "$name" "not run" ""
    missing=$((missing + 1))
    continue
  fi
  IFS=$'\t' read -r _ caught found _ <"$result"
  total=$((total + 1))
  [ "$caught" != - ] && bySuite=$((bySuite + 1))
  [ "$found" != - ] && byExplore=$((byExplore + 1))
  if [ "$caught" = - ] && [ "$found" = - ]; then
    survived=$((survived + 1))
    tableRow "$name" SURVIVED SURVIVED
  else
    tableRow "$name" "$caught" "$found"
  fi
done
echo
echo "$total mutants run: $((total - survived)) caught ($bySuite by the suite, $byExplore by vx7 explore)," \
  "$survived survived$([ $missing = 0 ] || echo ", $missing not run")"
echo "wall time of this run: $(($(date +%s) - start)) s"
for row in "${selected[@]}"; do
  name=${row%%$'\t'*}
  [ -f "$results/$name" ] || continue
  IFS=$'\t' read -r _ caught found _ <"$results/$name"
  if [ "$caught" = - ] && [ "$found" = - ]; then
    echo "survivor $name: $(mutant note "$name")"
  fi
done
[ $survived = 0 ] && [ $failed = 0 ]
