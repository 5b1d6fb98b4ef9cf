#!/usr/bin/env bash
# Instructions per link exchange in virtual time: the emulated kernel, the
# serial port driver and the simulated reader, no wall clock. Runs
# link_bench (APDU-sized exchanges at three rates) twice, with SHORT and
# LONG exchanges per rate, counts the instructions of each run, and divides
# the difference by the exchanges it adds: the steady state, with boot,
# power-up and teardown cancelled out. The count is the machine's
# instruction count, not time: it does not depend on the load of a shared
# machine. Under callgrind (valgrind) by default, which also names where
# they go (callgrind_annotate on the kept output); `perf stat -e
# instructions` with --perf.
#
# Usage: bench/vtime_bench.sh [--perf] [--keep DIR] [LINK_BENCH] [SHORT] [LONG]
#   LINK_BENCH defaults to build/bench/link_bench, SHORT to 100, LONG to 300.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tool=callgrind
keep=
while [ $# -gt 0 ]; do
  case $1 in
    --perf) tool=perf; shift ;;
    --keep) keep=$2; shift 2 ;;
    *) break ;;
  esac
done
bench=$(realpath "${1:-$root/build/bench/link_bench}")
short=${2:-100}
long=${3:-300}
rates=3 # link_bench runs each count at 9600, 19200 and 38400 bit/s
out=${keep:-$(mktemp -d)}
mkdir -p "$out"
[ -n "$keep" ] || trap 'rm -rf "$out"' EXIT

# count N: the instructions of one run of N exchanges per rate.
count() {
  local n=$1
  case $tool in
    callgrind)
      valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.$n" "$bench" "$n" >"$out/run.$n" 2>"$out/valgrind.$n"
      awk '/^summary:/ { print $2 }' "$out/callgrind.$n"
      ;;
    perf)
      perf stat -x, -e instructions:u -o "$out/perf.$n" "$bench" "$n" >"$out/run.$n"
      local got
      got=$(awk -F, '$3 ~ /^instructions/ { print $1 }' "$out/perf.$n")
      if ! [[ $got =~ ^[0-9]+$ ]]; then
        echo "perf counts no instructions here ($got): run without --perf" >&2
        exit 1
      fi
      echo "$got"
      ;;
  esac
}

a=$(count "$short")
b=$(count "$long")
grep -h "bit/s" "$out/run.$long"
awk -v a="$a" -v b="$b" -v n=$(((long - short) * rates)) -v tool="$tool" 'BEGIN {
  printf "%s: %.0f instructions per link exchange (%d exchanges: %d - %d instructions)\n", tool, (b - a) / n, n, b, a
}'
[ -z "$keep" ] || echo "kept in $out (callgrind_annotate $out/callgrind.$long)"
