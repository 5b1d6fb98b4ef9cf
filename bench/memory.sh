#!/usr/bin/env bash
# Memory growth per APDU in every mode the stack runs in: virtual time
# (`vx7 apdu`, the simulator in the same process), and the two long-lived
# real-time hosts, pcscd with the IFD handler and `vx7 apdu --port`, each
# against the simulator program as a network serial port (whose own growth
# is measured beside them). All should stay flat: the emulated system keeps
# only a small ring of its log, requests and wire characters, and the
# simulator keeps no trace.
#
#   virtual bench/apdu_floor with WARMUP + COUNT APDUs in virtual time: its
#           resident set after the first tenth and at the end.
#   pcscd   GET CHALLENGE through pcscd (pyscard, 38400 bit/s): pcscd's
#           resident set after WARMUP APDUs and after COUNT more.
#   vx7     `vx7 apdu --port` with WARMUP + COUNT APDUs on its command line:
#           its resident set sampled while it runs, against the number of
#           responses it has printed.
#   clients one PC/SC client after another through pcscd (bench/
#           memory_clients.py), each with a context of its own, so a new
#           thread of pcscd serves it and the handler's calls run on that
#           thread: connect, 20 GET CHALLENGE, disconnect. pcscd's resident
#           set after VX7_MEMORY_CLIENT_WARMUP (20) clients and after
#           VX7_MEMORY_CLIENTS (200) more, and the malloc arenas of its
#           threads; VX7_MEMORY_CLIENT_APDUS (20) APDUs a client,
#           VX7_MEMORY_CLIENT_RATE the rate (38400, set by the first client;
#           a list "9600,19200" sets each client's in turn, 1.5 s a change),
#           VX7_MEMORY_TRACE=FILE keeps the figures after every client.
#
# Usage: bench/memory.sh [BUILD-DIR] [COUNT] [WARMUP]   (build/, 10000, 300)
# 10^4 APDUs take about 5 minutes through pcscd and 10 with `vx7 apdu --port`
# (9600 bit/s), 200 clients about 3 minutes; VX7_MEMORY_MODES picks some of
# "virtual pcscd clients port" (all by default).
# Prints the growth in kB per APDU of each beside the target (0.1 kB), and
# per client beside its own (1 kB: a client's connection leaves nothing).
set -euo pipefail
source "$(dirname "$0")/../tests/pcsc/lock.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
count=${2:-10000}
warmup=${3:-300}
readersim=$build/sim/vx7-readersim
handler=$build/ifd/libifd-vx7.so
vx7=$build/tools/vx7
name="VX710RD memory"
for f in "$readersim" "$handler" "$vx7"; do
  [ -e "$f" ] || { echo "memory: $f is missing: build first (scripts/test.sh)"; exit 1; }
done

modes=${VX7_MEMORY_MODES:-virtual pcscd clients port}
rss_of() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || true; }

source "$root/tests/pcsc/common.sh"
# The benchmark sets the line rate with the vendor control, which the handler
# allows only where the operator enables it.
export VX7_IFD_CONTROLS=all

if [[ " $modes " == *" virtual "* ]]; then
  # bench/apdu_floor: the same exchange in virtual time, the simulator in
  # the process; its resident set after a tenth of the rounds and at the end.
  line=$("$build/bench/apdu_floor" 38400 $((warmup + count)))
  read -r r0 r1 <<<"$(sed -n 's/.* rss_kb \([0-9]*\) \([0-9]*\).*/\1 \2/p' <<<"$line")"
  n=$((warmup + count - (warmup + count) / 10))
  awk -v a="$r0" -v b="$r1" -v n="$n" 'BEGIN {
    printf "virtual time (bench/apdu_floor): %d kB over the last %d APDUs (%d -> %d kB): %.3f kB per APDU\n", b - a, n, a, b, (b - a) / n }'
fi

if [[ " $modes " == *" clients "* ]]; then
  # One client after another, each with its own context (a new thread of
  # pcscd): connect, VX7_MEMORY_CLIENT_APDUS GET CHALLENGE, disconnect.
  start_sim
  start_pcscd >/dev/null
  /usr/bin/python3 "$root/bench/memory_clients.py" "$name 00 00" "$pcscd_pid" "${VX7_MEMORY_CLIENTS:-200}" \
    "${VX7_MEMORY_CLIENT_APDUS:-20}" "${VX7_MEMORY_CLIENT_WARMUP:-20}" "${VX7_MEMORY_CLIENT_RATE:-38400}" \
    "simulator=$sim_pid" >"$tmp/clients.out" || { cat "$tmp/clients.out"; fail "a client failed"; }
  [ -n "${VX7_MEMORY_TRACE:-}" ] && cp "$tmp/clients.out" "$VX7_MEMORY_TRACE"
  grep -v '^client ' "$tmp/clients.out"
  echo "target: below 1 kB per client"
  stop_all
  [[ " $modes " == *" virtual "* || " $modes " == *" pcscd "* || " $modes " == *" port "* ]] || exit 0
fi

if [[ " $modes " == *" pcscd "* ]]; then
  start_sim
  start_pcscd >/dev/null
  /usr/bin/python3 "$root/bench/memory.py" "$name 00 00" "$pcscd_pid" "$warmup" "$count" "simulator=$sim_pid" |
    tee "$tmp/pcscd.out"
  stop_all
fi
[[ " $modes " == *" port "* ]] || { echo "target: below 0.1 kB per APDU"; exit 0; }

# vx7: one process, all the APDUs on its command line, sampled every 0.2 s.
start_sim
apdus=()
for _ in $(seq $((warmup + count))); do apdus+=(0084000008); done
"$vx7" apdu --port "$device" "${apdus[@]}" >"$tmp/vx7.out" 2>&1 &
vx7_pid=$!
: >"$tmp/samples"
while kill -0 "$vx7_pid" 2>/dev/null; do
  rss=$(rss_of "$vx7_pid") sim_rss=$(rss_of "$sim_pid")
  done_count=$(grep -c '90 00' "$tmp/vx7.out" || true)
  [ -n "$rss" ] && echo "$done_count $rss ${sim_rss:-0}" >>"$tmp/samples"
  sleep 0.2
done
wait "$vx7_pid" || { tail -n 20 "$tmp/vx7.out"; fail "vx7 apdu --port failed"; }
stop_all
# The growth between the first sample past the warm-up and the last one.
awk -v warmup="$warmup" '
  $1 >= warmup && !first { n0 = $1; r0 = $2; s0 = $3; first = 1 }
  { n1 = $1; r1 = $2; s1 = $3 }
  END {
    if (!first || n1 <= n0) { print "vx7: too few samples"; exit 1 }
    printf "vx7 apdu --port: %d kB over %d APDUs after %d to warm up: %.3f kB per APDU\n", r1 - r0, n1 - n0, n0, (r1 - r0) / (n1 - n0)
    printf "simulator beside it: %d kB over the same APDUs (%d -> %d kB): %.3f kB per APDU\n", s1 - s0, s0, s1, (s1 - s0) / (n1 - n0)
  }' "$tmp/samples"
echo "target: below 0.1 kB per APDU"
