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
#   mixed   one pcscd serving two readers of different handlers in turn, as
#           bench/realtime_bench.sh's interleaved rounds do: ours on the
#           simulator and the zero-work skeleton (bench/skeleton_ifd.cpp on
#           bench/skeleton_far). Each round runs bench/pcsc_bench at 9600,
#           19200 and 38400 bit/s, VX7_MEMORY_MIXED_APDUS (100) GET CHALLENGE
#           on ours, then as many on the skeleton (its own client each, so a
#           new thread of pcscd each). pcscd's resident set after each run;
#           the growth over VX7_MEMORY_MIXED_ROUNDS (8) rounds after 2 to
#           warm up. While ours is idle its status polls alone pass through
#           the driver stack, which changes which requests' blocks take
#           turns (irp_pool.h): a stack that kept a reply's buffer (64 kB)
#           with every block that ever carried one grew here round by round.
#
# Usage: bench/memory.sh [BUILD-DIR] [COUNT] [WARMUP]   (build/, 10000, 300)
# 10^4 APDUs take about 5 minutes through pcscd and 10 with `vx7 apdu --port`
# (9600 bit/s), 200 clients about 3 minutes; VX7_MEMORY_MODES picks some of
# "virtual pcscd clients mixed port" (all by default).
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

modes=${VX7_MEMORY_MODES:-virtual pcscd clients mixed port}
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
  [[ " $modes " == *" mixed "* || " $modes " == *" pcscd "* || " $modes " == *" port "* ]] || exit 0
fi

if [[ " $modes " == *" mixed "* ]]; then
  for f in "$build/bench/pcsc_bench" "$build/bench/skeleton_far" "$build/bench/libifd-skeleton.so"; do
    [ -e "$f" ] || fail "memory: $f is missing: build the benchmarks first"
  done
  rounds=${VX7_MEMORY_MIXED_ROUNDS:-8} apdus=${VX7_MEMORY_MIXED_APDUS:-100} warm=2
  skeleton="VX7 skeleton"
  start_sim >/dev/null
  rm -rf "$tmp/conf"
  reader_entry vx7 "$name" "$device"
  "$build/bench/skeleton_far" >"$tmp/skeleton.out" &
  extra_pids+=($!)
  wait_for 10 grep -qs '^skeleton: ' "$tmp/skeleton.out" || fail "the skeleton's far end printed no address"
  # The skeleton's pace at 9600, 19200 and 38400 bit/s (us per APDU): about
  # ours; it does not change what pcscd holds.
  printf 'FRIENDLYNAME "%s"\nDEVICENAME   %s/60000/32000/18000\nLIBPATH      %s\n' "$skeleton" \
    "$(sed -n 's/^skeleton: //p' "$tmp/skeleton.out")" "$build/bench/libifd-skeleton.so" >"$tmp/conf/skeleton"
  launch_pcscd
  wait_for 60 have_both || fail "pcsc_scan -r does not list both slots"
  have_skeleton() { grep -qs "$skeleton 00 00" "$tmp/scan-r.out" || { have_both && grep -qs "$skeleton 00 00" "$tmp/scan-r.out"; }; }
  wait_for 30 have_skeleton || fail "pcsc_scan -r does not list the skeleton"
  echo "mixed: one pcscd, ours and the skeleton in turn, pcsc_bench with $apdus APDUs a run at 9600, 19200 and" \
    "38400 bit/s, pcscd's resident set after each run; $rounds rounds after $warm to warm up"
  for round in $(seq $((warm + rounds))); do
    after=()
    for rate in 9600 19200 38400; do
      "$build/bench/pcsc_bench" "$name 00 00" "$rate" "$apdus" 0084000008 >/dev/null || fail "ours at $rate bit/s"
      after+=("$(rss_of "$pcscd_pid")")
      "$build/bench/pcsc_bench" "$skeleton 00 00" "$rate" "$apdus" 0084000008 >/dev/null ||
        fail "the skeleton at $rate bit/s"
      after+=("$(rss_of "$pcscd_pid")")
    done
    echo "  round $round: kB after ours, after the skeleton: ${after[*]}"
    [ "$round" -eq "$warm" ] && first=${after[-1]}
  done
  last=${after[-1]}
  awk -v a="$first" -v b="$last" -v n="$rounds" 'BEGIN {
    printf "pcscd serving both in turn: %d kB over %d rounds after the warm-up (%d -> %d kB): %.1f kB per round\n", b - a, n, a, b, (b - a) / n }'
  echo "target: below 64 kB over all the rounds (one reply buffer)"
  stop_all
  [[ " $modes " == *" pcscd "* || " $modes " == *" port "* ]] || exit 0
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
