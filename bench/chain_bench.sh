#!/usr/bin/env bash
# The simulator's and the handler's wakes and CPU per APDU, for a short APDU
# and for chained ones of 2, 3 and 4 T=1 blocks (the card's IFSC is 32), at
# 9600, 19200 and 38400 bit/s, on the network serial port (timed data) and,
# with --tty, on the serial device path too (a pseudo-terminal with modem
# lines).
#
# Method, printed with the figures: the IFD handler loaded by bench/ifd_bench
# (no pcscd, so no lock is needed) sends the APDU COUNT times to a simulator
# started afresh for each run; each figure is the median over ROUNDS runs,
# the spread (lowest-highest) beside it. CPU is each thread's schedstat, a
# wake a voluntary context switch (the sleeps a process chose: each is a
# wake later), both per APDU over the timed APDUs only. The load average is
# printed beside every case: on a shared machine the counts move less than
# the times, and a wake's cost follows where the kernel runs the peer (see
# docs/simulator.md, "Wakes").
#
# APDUs: GET CHALLENGE (00 84 00 00 08) short, and with 40, 72 and 104 bytes
# of data (case 4, Le 08), which the card answers 90 00 all the same: 46, 78
# and 110 bytes, or 2, 3 and 4 blocks chained from the host.
#
# Usage: bench/chain_bench.sh [--tty] [BUILD-DIR] [COUNT] [ROUNDS]
set -euo pipefail
lines=(network)
if [ "${1:-}" = --tty ]; then
  lines=(network tty)
  shift
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
count=${2:-100}
rounds=${3:-3}
for f in "$build/bench/ifd_bench" "$build/sim/vx7-readersim" "$build/ifd/libifd-vx7.so"; do
  [ -e "$f" ] || { echo "chain_bench: $f is missing: build first"; exit 1; }
done
readersim=$build/sim/vx7-readersim handler=$build/ifd/libifd-vx7.so
source "$root/tests/pcsc/common.sh"
export VX7_IFD_CONTROLS=all  # the benchmark sets the line rate with the vendor control

apdu_of() {  # apdu_of BLOCKS: the APDU's hex
  local data=$((32 * ($1 - 1) + 14 - 6))
  if [ "$1" = 1 ]; then echo 0084000008; return; fi
  printf '00840000%02X' "$data"
  head -c "$data" /dev/zero | tr '\0' '\125' | od -An -tx1 -v | tr -d ' \n'
  echo 08
}
load() { cut -d' ' -f1-3 /proc/loadavg; }
# stats VALUES...: "median (lowest-highest)"
stats() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%7.1f (%.1f-%.1f)", v[int((NR + 1) / 2)], v[1], v[NR] }'
}

echo "== chain_bench: $count APDUs a run, median of $rounds runs (lowest-highest), per APDU;"
echo "   ifd_bench (the handler, no pcscd) and the simulator, each started afresh a run; load $(load)"
printf '  %-7s %-6s %-7s %-22s %-22s %-22s %-22s %s\n' line rate blocks "sim wakes" "sim cpu us" "handler wakes" \
  "handler cpu us" "median us / load"
for kind in "${lines[@]}"; do
  for rate in 9600 19200 38400; do
    for blocks in 1 2 3 4; do
      sw=() sc=() hw=() hc=() med=()
      for _ in $(seq "$rounds"); do
        env=()
        if [ "$kind" = tty ]; then
          start_pty_sim >/dev/null
          env=(LD_PRELOAD="$build/sim/libvx7-modemlines.so" VX7_MODEM_LINES="$modem_lines")
        else
          start_sim >/dev/null
        fi
        out=$(env "${env[@]}" "$build/bench/ifd_bench" "$handler" "$device" "$rate" "$count" "$(apdu_of "$blocks")" \
          "$sim_pid" 2>/dev/null) || fail "ifd_bench failed ($kind, $rate bit/s, $blocks blocks)"
        stop_all
        sw+=("$(sed -n 's/.* pid [0-9]* cpu_us [0-9.]* rss_kb [0-9]* [0-9]* wakes \([0-9.]*\).*/\1/p' <<<"$out")")
        sc+=("$(sed -n 's/.* pid [0-9]* cpu_us \([0-9.]*\).*/\1/p' <<<"$out")")
        hw+=("$(sed -n 's/.* p90_us [0-9]* cpu_us [0-9.]* rss_kb [0-9]* [0-9]* wakes \([0-9.]*\).*/\1/p' <<<"$out")")
        hc+=("$(sed -n 's/.* p90_us [0-9]* cpu_us \([0-9.]*\).*/\1/p' <<<"$out")")
        med+=("$(sed -n 's/.* median_us \([0-9]*\).*/\1/p' <<<"$out")")
      done
      printf '  %-7s %-6s %-7s %-22s %-22s %-22s %-22s %s / %s\n' "$kind" "$rate" "$blocks" "$(stats "${sw[@]}")" \
        "$(stats "${sc[@]}")" "$(stats "${hw[@]}")" "$(stats "${hc[@]}")" "$(printf '%s\n' "${med[@]}" | sort -n |
          awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')" "$(load)"
    done
  done
done
