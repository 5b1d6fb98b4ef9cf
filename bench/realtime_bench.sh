#!/usr/bin/env bash
# Real time against its floor and against the peer, in one run.
#
# For each rate (9600, 19200 and 38400 bit/s), each line (the simulator as a
# network serial port, and on a pseudo-terminal with modem lines: the serial
# device path, whose UART paces the characters itself) and each build (this
# one and, when given, a build of other code such as the base of a change):
#   - the floor: the same APDU through the same stack in virtual time
#     (bench/apdu_floor): the line's, the reader's and the card's times;
#   - without pcscd: the IFD handler loaded by bench/ifd_bench on the
#     simulator;
#   - through pcscd: bench/pcsc_bench on a pcscd of our own with the handler.
# Then ours against the peer, vsmartcard's vpcd with vicc as the card, and
# against the zero-work skeleton (bench/skeleton_ifd.cpp: our wake structure,
# no work), all in one pcscd, in interleaved rounds (below), and a table of
# the medians.
#
# Each line gives the median time per APDU over COUNT APDUs, its ratio to
# the floor's median (one APDU in a few hundred meets the card tracking's
# status read: medians are compared, never means), the load average, and
# the host CPU per APDU, wakes per APDU (voluntary sleeps of all its
# threads) and resident set (before -> after the APDUs) of every process
# involved: the handler's process (pcscd, or ifd_bench without it), the
# simulator or vicc, and the whole stack (their sum; the client, the same
# for both, is not counted).
#
# Usage: bench/realtime_bench.sh [BUILD-DIR] [OTHER-BUILD-DIR] [COUNT] [ROUNDS]
# VX7_BENCH_COMPARE_ONLY=1 leaves out the runs per line and build (the floor
# and the comparison in one pcscd only).
# Takes /tmp/vx7-pcscd.lock for the whole run: only one pcscd on a machine.
set -euo pipefail
source "$(dirname "$0")/../tests/pcsc/lock.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
other=${2:+$(realpath "$2")}
count=${3:-300}
rounds=${4:-3}
apdu=0084000008
name="VX710RD bench"
for f in "$build/bench/apdu_floor" "$build/bench/ifd_bench" "$build/bench/pcsc_bench" "$build/bench/wake_probe" \
  "$build/bench/skeleton_far" "$build/bench/libifd-skeleton.so"; do
  [ -x "$f" ] || { echo "realtime_bench: $f is missing: build first"; exit 1; }
done
readersim=$build/sim/vx7-readersim handler=$build/ifd/libifd-vx7.so
source "$root/tests/pcsc/common.sh"
# The benchmark sets the line rate with the vendor control, which the handler
# allows only where the operator enables it.
export VX7_IFD_CONTROLS=all

field() { sed -n "s/.* $1 \([-0-9.]*\).*/\1/p" <<<"$2"; }
# cpu_of LINE PID: the CPU per APDU the line gives for PID.
cpu_of() { sed -n "s/.* pid $2 cpu_us \([0-9.]*\).*/\1/p" <<<"$1"; }
rss_of() { sed -n "s/.* pid $2 cpu_us [0-9.]* rss_kb \([0-9]*\) \([0-9]*\).*/\1 -> \2 kB/p" <<<"$1"; }
wakes_of() { sed -n "s/.* pid $2 cpu_us [0-9.]* rss_kb [0-9]* [0-9]* wakes \([0-9.]*\).*/\1/p" <<<"$1"; }
ratio() { awk -v m="$1" -v f="$2" 'BEGIN { if (f > 0) printf "%.3f", m / f; else print "-" }'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

# report LABEL FLOOR LINE PROC-NAME PID PROC-NAME PID; leaves the whole
# stack's CPU per APDU in $total.
report() {
  local label=$1 floor=$2 line=$3 median
  median=$(field median_us "$line")
  printf '  %-26s median %6.0f us  /floor %s  p10 %6.0f  p90 %6.0f  load %s\n' "$label" "$median" \
    "$(ratio "$median" "$floor")" "$(field p10_us "$line")" "$(field p90_us "$line")" "$(load)"
  shift 3
  total=0
  while [ $# -ge 2 ]; do
    local cpu rss wakes
    if [ "$2" = self ]; then
      cpu=$(sed -n 's/.* p90_us [0-9]* cpu_us \([0-9.]*\).*/\1/p' <<<"$line")
      rss=$(sed -n 's/.* p90_us [0-9]* cpu_us [0-9.]* rss_kb \([0-9]*\) \([0-9]*\).*/\1 -> \2 kB/p' <<<"$line")
      wakes=$(sed -n 's/.* p90_us [0-9]* cpu_us [0-9.]* rss_kb [0-9]* [0-9]* wakes \([0-9.]*\).*/\1/p' <<<"$line")
    else
      cpu=$(cpu_of "$line" "$2") rss=$(rss_of "$line" "$2") wakes=$(wakes_of "$line" "$2")
    fi
    printf '  %28s cpu %8.1f us/APDU  wakes %5.2f/APDU  rss %s\n' "$1" "$cpu" "$wakes" "$rss"
    total=$(awk -v a="$total" -v b="$cpu" 'BEGIN { print a + b }')
    shift 2
  done
  printf '  %28s cpu %8.1f us/APDU\n' "whole stack" "$total"
}

echo "== this machine: host CPU per wake of a thread that only sleeps (bench/wake_probe)"
echo "  $("$build/bench/wake_probe" | sed 's/sleep_us \([0-9]*\) cpu_us \([0-9.]*\)/after \1 us: \2 us;/g')"

declare -A floor
echo "== floor (virtual time, $build)"
rates=(9600 19200 38400)
for rate in "${rates[@]}"; do
  line=$("$build/bench/apdu_floor" "$rate" 200 "$apdu")
  floor[$rate]=$(field floor_us "$line")
  printf '  %5d bit/s: floor %s us per APDU (median; mean %s); virtual-time host CPU %s us per APDU\n' "$rate" \
    "${floor[$rate]}" "$(field mean_us "$line")" "$(field cpu_us "$line")"
done

run_build() {  # run_build LABEL BUILD RATE LINE (network or tty)
  local label="$1, $4" dir=$2 rate=$3 kind=$4 line env=()
  readersim=$dir/sim/vx7-readersim handler=$dir/ifd/libifd-vx7.so
  start() {
    if [ "$kind" = tty ]; then
      start_pty_sim >/dev/null
      env=(LD_PRELOAD="$dir/sim/libvx7-modemlines.so" VX7_MODEM_LINES="$modem_lines")
    else
      start_sim >/dev/null
    fi
  }
  start
  line=$(env "${env[@]}" "$build/bench/ifd_bench" "$handler" "$device" "$rate" "$count" "$apdu" "$sim_pid")
  report "$label, no pcscd" "${floor[$rate]}" "$line" "handler (ifd_bench)" self "simulator" "$sim_pid"
  stop_all
  start
  start_pcscd >/dev/null
  line=$("$build/bench/pcsc_bench" "$name 00 00" "$rate" "$count" "$apdu" "$pcscd_pid" "$sim_pid")
  report "$label, pcscd" "${floor[$rate]}" "$line" "pcscd + handler" "$pcscd_pid" "simulator" "$sim_pid"
  stop_all
}

for rate in "${rates[@]}"; do
  [ -n "${VX7_BENCH_COMPARE_ONLY:-}" ] && break
  echo "== $rate bit/s, $count APDUs $apdu (T=1), floor ${floor[$rate]} us"
  for kind in network tty; do
    run_build "this build" "$build" "$rate" "$kind"
    [ -n "$other" ] && run_build "other build" "$other" "$rate" "$kind"
  done
done

# Ours against the peer and the skeleton, interleaved: one pcscd with three
# readers, ours on the simulator's network serial port, vsmartcard's vpcd
# with vicc as its card (quick ACKs on vicc's socket: bench/vicc_quickack.py),
# and the zero-work skeleton (bench/skeleton_ifd.cpp with bench/skeleton_far:
# pcscd's thread takes the skeleton's loop over, sends the command in one
# segment, sleeps until the reply, then until the APDU's nominal end, the
# floor's median at that rate: our stack's wakes and hand-overs with no
# work). At each rate, ROUNDS rounds of one run each: ours, then the peer
# paced to our median of that round (the client starts an APDU every that
# many microseconds), then the skeleton at its own pace. On a virtual
# machine a wake after a long sleep costs several times one after a short
# sleep (bench/wake_probe, printed first), so CPU per APDU compares fairly
# only at the same pace. Each figure of the table is the median over the
# rounds; the load average is printed beside every round.
vpcd=/usr/lib/pcsc/drivers/serial/libifdvpcd.so
peer=1
if [ ! -e "$vpcd" ] || [ ! -x /usr/bin/vicc ]; then
  echo "== peer: not measured (needs Debian's vsmartcard-vpcd and vsmartcard-vpicc)"
  peer=""
fi
readersim=$build/sim/vx7-readersim handler=$build/ifd/libifd-vx7.so
start_sim >/dev/null
rm -rf "$tmp/conf"
reader_entry vx7 "$name" "$device"
"$build/bench/skeleton_far" >"$tmp/skeleton.out" &
skeleton_pid=$!
extra_pids+=("$skeleton_pid")
wait_for 10 grep -qs '^skeleton: ' "$tmp/skeleton.out" || fail "the skeleton's far end printed no address"
skeleton="VX7 skeleton"
printf 'FRIENDLYNAME "%s"\nDEVICENAME   %s/%.0f/%.0f/%.0f\nLIBPATH      %s\n' "$skeleton" \
  "$(sed -n 's/^skeleton: //p' "$tmp/skeleton.out")" "${floor[9600]}" "${floor[19200]}" "${floor[38400]}" \
  "$build/bench/libifd-skeleton.so" >"$tmp/conf/skeleton"
if [ -n "$peer" ]; then
  port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  printf 'FRIENDLYNAME "Virtual PCD"\nDEVICENAME   /dev/null:%d\nLIBPATH      %s\nCHANNELID    %d\n' "$port" "$vpcd" \
    "$port" >"$tmp/conf/vpcd"
fi
launch_pcscd
wait_for 60 have_both || fail "pcsc_scan -r does not list both slots"
have_skeleton() { grep -qs "$skeleton 00 00" "$tmp/scan-r.out" || { have_both && grep -qs "$skeleton 00 00" "$tmp/scan-r.out"; }; }
wait_for 30 have_skeleton || fail "pcsc_scan -r does not list the skeleton"
if [ -n "$peer" ]; then
  shim="${TMPDIR:-/tmp}/vx7-vicc-python-$(id -u)"
  mkdir -p "$shim"
  [ -L "$shim/Crypto" ] || ln -sfn /usr/lib/python3/dist-packages/Cryptodome "$shim/Crypto"
  PYTHONPATH="/usr/lib/python3/site-packages/virtualsmartcard:$shim" /usr/bin/python3 "$root/bench/vicc_quickack.py" \
    -t iso7816 -H 127.0.0.1 -P "$port" >"$tmp/vicc.log" 2>&1 &
  vicc_pid=$!
  card_in() { timeout 10 pcsc_scan -t 1 2>/dev/null | grep -q "Card inserted"; }
  wait_for 30 card_in || true
fi
median() { sort -g | awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : 0 }'; }
echo "== ours against the peer (vsmartcard vpcd + vicc, iso7816 card) and the zero-work skeleton in one pcscd," \
  "interleaved, $rounds rounds of $count APDUs"
declare -A table
whos=(ours skeleton)
[ -n "$peer" ] && whos=(ours peer skeleton)
# keep WHO LINE: the round's figures of WHO into the table.
keep() {
  table[$rate,$1,median]+="$(field median_us "$2") " table[$rate,$1,pcscd]+="$(cpu_of "$2" "$pcscd_pid") "
  table[$rate,$1,stack]+="$total " table[$rate,$1,wakes]+="$(wakes_of "$2" "$pcscd_pid") "
}
for rate in "${rates[@]}"; do
  for round in $(seq "$rounds"); do
    line=$("$build/bench/pcsc_bench" "$name 00 00" "$rate" "$count" "$apdu" "$pcscd_pid" "$sim_pid")
    m=$(field median_us "$line")
    printf '  %5d bit/s round %d, load %s\n' "$rate" "$round" "$(load)"
    report "ours" "${floor[$rate]}" "$line" "pcscd + handler" "$pcscd_pid" "simulator" "$sim_pid"
    keep ours "$line"
    if [ -n "$peer" ]; then
      line=$("$build/bench/pcsc_bench" --period "$m" "Virtual PCD 00 00" 0 "$count" "$apdu" "$pcscd_pid" "$vicc_pid")
      report "peer, every $m us" "${floor[$rate]}" "$line" "pcscd + vpcd" "$pcscd_pid" "vicc" "$vicc_pid"
      keep peer "$line"
    fi
    line=$("$build/bench/pcsc_bench" "$skeleton 00 00" "$rate" "$count" "$apdu" "$pcscd_pid" "$skeleton_pid")
    report "skeleton" "${floor[$rate]}" "$line" "pcscd + skeleton" "$pcscd_pid" "skeleton far end" "$skeleton_pid"
    keep skeleton "$line"
  done
done
stop_all
echo "== table: medians over $rounds interleaved rounds, per APDU, the peer paced to our median, the skeleton to" \
  "the floor (load $(load))"
med() { tr ' ' '\n' <<<"${table[$1]}" | grep . | median; }
printf '  %-11s %-13s %9s %10s %13s %13s %12s\n' rate "" "floor us" "median us" "pcscd cpu us" "stack cpu us" \
  "pcscd wakes"
for rate in "${rates[@]}"; do
  for who in "${whos[@]}"; do
    f=-
    [ "$who" = ours ] && f=${floor[$rate]}
    printf '  %-11s %-13s %9s %10s %13s %13s %12s\n' "$rate bit/s" "$who" "$f" "$(med "$rate,$who,median")" \
      "$(med "$rate,$who,pcscd")" "$(med "$rate,$who,stack")" "$(med "$rate,$who,wakes")"
  done
  # The peer has no serial line: its time per APDU is no measure of ours.
  for who in "${whos[@]:1}"; do
    printf '  %-11s %-13s %9s %10s %13s %13s\n' "" "ours/$who" "" "-" \
      "$(ratio "$(med "$rate,ours,pcscd")" "$(med "$rate,$who,pcscd")")" \
      "$(ratio "$(med "$rate,ours,stack")" "$(med "$rate,$who,stack")")"
  done
done
