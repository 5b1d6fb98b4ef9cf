#!/usr/bin/env bash
# Memory growth per APDU of the two long-lived real-time hosts of the stack:
# pcscd with the IFD handler, and `vx7 apdu --port`, each against the
# simulated reader as a network serial port. Both should stay flat: the
# emulated system keeps only a small ring of its log, requests and wire
# characters, and the simulator keeps no trace.
#
#   pcscd   GET CHALLENGE through pcscd (pyscard, 38400 bit/s): pcscd's
#           resident set after WARMUP APDUs and after COUNT more.
#   vx7     `vx7 apdu --port` with WARMUP + COUNT APDUs on its command line:
#           its resident set sampled while it runs, against the number of
#           responses it has printed.
#
# Usage: bench/memory.sh [BUILD-DIR] [COUNT] [WARMUP]   (build/, 1500, 300)
# Prints the growth in kB per APDU of each beside the target (0.1 kB).
set -euo pipefail
source "$(dirname "$0")/../tests/pcsc/lock.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
count=${2:-1500}
warmup=${3:-300}
readersim=$build/sim/vx7-readersim
handler=$build/ifd/libifd-vx7.so
vx7=$build/tools/vx7
name="VX710RD memory"
for f in "$readersim" "$handler" "$vx7"; do
  [ -e "$f" ] || { echo "memory: $f is missing: build first (scripts/test.sh)"; exit 1; }
done

source "$root/tests/pcsc/common.sh"

start_sim
start_pcscd >/dev/null
/usr/bin/python3 "$root/bench/memory.py" "$name 00 00" "$pcscd_pid" "$warmup" "$count" | tee "$tmp/pcscd.out"
stop_all

# vx7: one process, all the APDUs on its command line, sampled every 0.2 s.
start_sim
apdus=()
for _ in $(seq $((warmup + count))); do apdus+=(0084000008); done
"$vx7" apdu --port "$device" "${apdus[@]}" >"$tmp/vx7.out" 2>&1 &
vx7_pid=$!
: >"$tmp/samples"
while kill -0 "$vx7_pid" 2>/dev/null; do
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$vx7_pid/status" 2>/dev/null || true)
  done_count=$(grep -c '90 00' "$tmp/vx7.out" || true)
  [ -n "$rss" ] && echo "$done_count $rss" >>"$tmp/samples"
  sleep 0.2
done
wait "$vx7_pid" || { tail -n 20 "$tmp/vx7.out"; fail "vx7 apdu --port failed"; }
stop_all
# The growth between the first sample past the warm-up and the last one.
awk -v warmup="$warmup" '
  $1 >= warmup && !first { n0 = $1; r0 = $2; first = 1 }
  { n1 = $1; r1 = $2 }
  END {
    if (!first || n1 <= n0) { print "vx7: too few samples"; exit 1 }
    printf "vx7 apdu --port: %d kB over %d APDUs after %d to warm up: %.3f kB per APDU\n", r1 - r0, n1 - n0, n0, (r1 - r0) / (n1 - n0)
  }' "$tmp/samples"
echo "target: below 0.1 kB per APDU"
