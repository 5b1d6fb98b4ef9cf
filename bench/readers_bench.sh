#!/usr/bin/env bash
# Readers exchanging at once in one pcscd: 1, 2 and 4 readers, each against
# the floor.
#
# For each round and each reader count N (1, 2, 4, interleaved, so that a
# change of the machine's load falls on every N alike): N simulators as
# network serial ports, one pcscd of our own with N reader.conf entries, and
# N clients started together (bench/pcsc_bench, one process a reader), each
# moving its reader to RATE with the vendor control and sending COUNT
# GET CHALLENGE APDUs (00 84 00 00 08, T=1) through SCardTransmit. Each
# client prints its median and 90th percentile per APDU; both are compared
# with the floor: the same APDU through the same stack in virtual time
# (bench/apdu_floor, its median), the line's own time at the rate. The load
# average is printed beside every run. The table at the end gives, for each
# N, the worst reader's median / floor and p90 / floor of each round and
# their median over the rounds.
#
# Usage: bench/readers_bench.sh [BUILD-DIR] [COUNT] [ROUNDS] [RATE]
#        (build/, 300 APDUs, 3 rounds, 19200 bit/s by default)
# Takes /tmp/vx7-pcscd.lock for the whole run: only one pcscd on a machine.
set -euo pipefail
source "$(dirname "$0")/../tests/pcsc/lock.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
count=${2:-300}
rounds=${3:-3}
rate=${4:-19200}
apdu=0084000008
name="VX710RD bench"
readersim=$build/sim/vx7-readersim handler=$build/ifd/libifd-vx7.so
# A copy of a build elsewhere (the base of a change) names its drivers with
# VX7_DRIVER_DIR, which pcscd inherits.
for f in "$readersim" "$handler" "$build/bench/pcsc_bench" "$build/bench/apdu_floor"; do
  [ -e "$f" ] || { echo "readers_bench: $f is missing: build first"; exit 1; }
done
source "$root/tests/pcsc/common.sh"
# The clients set the line rate with the vendor control, which the handler
# allows only where the operator enables it.
export VX7_IFD_CONTROLS=all

field() { sed -n "s/.* $1 \([-0-9.]*\).*/\1/p" <<<"$2"; }
ratio() { awk -v m="$1" -v f="$2" 'BEGIN { if (f > 0) printf "%.3f", m / f; else print "-" }'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
median() { sort -g | awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : 0 }'; }
maximum() { sort -g | tail -n 1; }

floor=$(field floor_us "$("$build/bench/apdu_floor" "$rate" 200 "$apdu")")
echo "== $rate bit/s, APDU $apdu (T=1), $count APDUs a client, $rounds rounds; floor $floor us (virtual time, median)"
echo "   method: N simulators (network serial port), one pcscd with N entries, N pcsc_bench processes started"
echo "   together, one a reader; per reader the median and p90 of SCardTransmit against the floor"
echo "   host: $(nproc) CPUs, load at start $(load)"

# start_readers N: N simulators and one pcscd with an entry each, all slots
# listed.
start_readers() {
  local n=$1 i
  rm -rf "$tmp/conf"
  for i in $(seq "$n"); do sim_entry "$i" "$name $i"; done
  launch_pcscd
  all_slots() {
    timeout 20 pcsc_scan -r >"$tmp/scan-r.out" 2>&1 || true
    [ "$(grep -c "$name [1-4] " "$tmp/scan-r.out")" -eq $((2 * n)) ]
  }
  wait_for 60 all_slots
}

declare -A worst_median worst_p90
for round in $(seq "$rounds"); do
  for n in 1 2 4; do
    if ! start_readers "$n"; then
      # A reader whose start failed is dropped by pcscd: the run is left out.
      printf '  round %d, %d reader(s): pcscd lists %d of %d slots after 60 s (a start failed); left out\n' "$round" \
        "$n" "$(grep -c "$name [1-4] " "$tmp/scan-r.out")" $((2 * n))
      { grep -a 'ifd-vx7' "$tmp/pcscd.log" | grep -ai 'error\|fail\|not' | head -n 5 | sed 's/^/    /'; } || true
      stop_all
      continue
    fi
    pids=()
    for i in $(seq "$n"); do
      # pcscd numbers the readers itself: "NAME i XX 00" is the card slot.
      reader=$(grep -o "$name $i [0-9A-F][0-9A-F] 00" "$tmp/scan-r.out" | head -n 1)
      "$build/bench/pcsc_bench" "$reader" "$rate" "$count" "$apdu" >"$tmp/bench$i.out" 2>&1 &
      pids+=($!)
    done
    for p in "${pids[@]}"; do wait "$p" || fail "a client failed: $(cat "$tmp"/bench*.out)"; done
    printf '  round %d, %d reader(s), load %s\n' "$round" "$n" "$(load)"
    medians=() p90s=()
    for i in $(seq "$n"); do
      line=$(cat "$tmp/bench$i.out")
      m=$(field median_us "$line") p=$(field p90_us "$line")
      printf '    reader %d: median %6.0f us /floor %s   p90 %6.0f us /floor %s\n' "$i" "$m" "$(ratio "$m" "$floor")" \
        "$p" "$(ratio "$p" "$floor")"
      medians+=("$(ratio "$m" "$floor")") p90s+=("$(ratio "$p" "$floor")")
    done
    worst_median[$n]+="$(printf '%s\n' "${medians[@]}" | maximum) "
    worst_p90[$n]+="$(printf '%s\n' "${p90s[@]}" | maximum) "
    stop_all
  done
done

echo "== table: the worst reader's ratio to the floor ($floor us) in each round, and the median over the rounds"
echo "   (goal: median / floor <= 1.02, p90 / floor <= 1.10; load at the end $(load))"
printf '  %-8s %-28s %-28s %8s %8s\n' readers "median/floor by round" "p90/floor by round" median p90
for n in 1 2 4; do
  printf '  %-8s %-28s %-28s %8s %8s\n' "$n" "${worst_median[$n]}" "${worst_p90[$n]}" \
    "$(tr ' ' '\n' <<<"${worst_median[$n]}" | grep . | median)" "$(tr ' ' '\n' <<<"${worst_p90[$n]}" | grep . | median)"
done
