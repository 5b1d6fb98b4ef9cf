#!/usr/bin/env bash
# The IFD handler's instructions per short APDU, at 9600, 19200 and 38400
# bit/s on the network serial port: the handler's process (bench/ifd_bench:
# the handler's kernel loop and the line's reader thread, no pcscd) under
# callgrind, with SHORT and LONG APDUs a run, each run against a simulator
# started afresh; the difference divided by the APDUs it adds is the steady
# state, with the load, the open, the power-up and the teardown cancelled
# out. An instruction count, not a time: the load of a shared machine does
# not change it (the figures move by a few hundred instructions from run to
# run: the handler runs in real time, and where the line's characters fall
# against its loop varies). Given a second build (of the base of a change),
# it counts that one too, and the two in turn at each rate.
#
# APDU: GET CHALLENGE (00 84 00 00 08), T=1.
#
# Usage: bench/handler_instructions.sh [BUILD-DIR] [OTHER-BUILD-DIR] [SHORT] [LONG]
#   BUILD-DIR defaults to build/, SHORT to 50, LONG to 250.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
other=${2:-}
short=${3:-50}
long=${4:-250}
[ -n "$other" ] && other=$(realpath "$other")
command -v valgrind >/dev/null || {
  echo "handler_instructions: valgrind is not installed" >&2
  exit 77
}
builds=("$build")
[ -n "$other" ] && builds+=("$other")
for b in "${builds[@]}"; do
  for f in "$b/bench/ifd_bench" "$b/sim/vx7-readersim" "$b/ifd/libifd-vx7.so"; do
    [ -e "$f" ] || { echo "handler_instructions: $f is missing: build first"; exit 1; }
  done
done
readersim=$build/sim/vx7-readersim # the same far end for both builds
source "$root/tests/pcsc/common.sh"
export VX7_IFD_CONTROLS=all # the benchmark sets the line rate with the vendor control

# count BUILD RATE COUNT: the instructions of one ifd_bench run.
count() {
  local b=$1 rate=$2 n=$3 out
  start_sim >/dev/null
  out=$tmp/cg.$n
  rm -f "$out"
  valgrind --tool=callgrind --callgrind-out-file="$out" \
    "$b/bench/ifd_bench" "$b/ifd/libifd-vx7.so" "$device" "$rate" "$n" 0084000008 >/dev/null 2>"$tmp/valgrind.log" ||
    fail "ifd_bench failed under callgrind ($b, $rate bit/s, $n APDUs): $(tail -n 3 "$tmp/valgrind.log")"
  stop_all
  grep -h '^totals:' "$out" | awk '{ print $2 }'
}

echo "== handler_instructions: callgrind on bench/ifd_bench (the handler, no pcscd), GET CHALLENGE,"
echo "   a run of $long APDUs less one of $short, over the $((long - short)) APDUs between, a simulator started"
echo "   afresh for each run; load $(cut -d' ' -f1-3 /proc/loadavg)"
for rate in 9600 19200 38400; do
  for b in "${builds[@]}"; do
    label=this
    [ "$b" = "$build" ] || label=other
    a=$(count "$b" "$rate" "$short")
    z=$(count "$b" "$rate" "$long")
    printf '  %-5s %6s bit/s  %8d instructions per APDU  (%s: %d - %d)\n' "$label" "$rate" \
      "$(((z - a) / (long - short)))" "$b" "$z" "$a"
  done
done
