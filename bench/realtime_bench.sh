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
# Then ours against the peer, vsmartcard's vpcd with vicc as the card, in
# one pcscd, in interleaved rounds (below), and a table of the medians.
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
for f in "$build/bench/apdu_floor" "$build/bench/ifd_bench" "$build/bench/pcsc_bench" "$build/bench/wake_probe"; do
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
  echo "== $rate bit/s, $count APDUs $apdu (T=1), floor ${floor[$rate]} us"
  for kind in network tty; do
    run_build "this build" "$build" "$rate" "$kind"
    [ -n "$other" ] && run_build "other build" "$other" "$rate" "$kind"
  done
done

# Ours against the peer, interleaved: one pcscd with both readers, ours on
# the simulator's network serial port and vsmartcard's vpcd with vicc as its
# card (quick ACKs on vicc's socket: bench/vicc_quickack.py). At each rate,
# ROUNDS rounds of one run each: ours, then the peer paced to our median of
# that round (the client starts an APDU every that many microseconds). On a
# virtual machine a wake after a long sleep costs several times one after a
# short sleep (bench/wake_probe, printed first), so CPU per APDU compares
# fairly only at the same pace. Each figure of the table is the median over
# the rounds; the load average is printed beside every round.
vpcd=/usr/lib/pcsc/drivers/serial/libifdvpcd.so
if [ ! -e "$vpcd" ] || [ ! -x /usr/bin/vicc ]; then
  echo "== peer: not measured (needs Debian's vsmartcard-vpcd and vsmartcard-vpicc)"
  exit 0
fi
readersim=$build/sim/vx7-readersim handler=$build/ifd/libifd-vx7.so
start_sim >/dev/null
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
rm -rf "$tmp/conf"
reader_entry vx7 "$name" "$device"
printf 'FRIENDLYNAME "Virtual PCD"\nDEVICENAME   /dev/null:%d\nLIBPATH      %s\nCHANNELID    %d\n' "$port" "$vpcd" \
  "$port" >"$tmp/conf/vpcd"
launch_pcscd
wait_for 60 have_both || fail "pcsc_scan -r does not list both slots"
shim="${TMPDIR:-/tmp}/vx7-vicc-python-$(id -u)"
mkdir -p "$shim"
[ -L "$shim/Crypto" ] || ln -sfn /usr/lib/python3/dist-packages/Cryptodome "$shim/Crypto"
PYTHONPATH="/usr/lib/python3/site-packages/virtualsmartcard:$shim" /usr/bin/python3 "$root/bench/vicc_quickack.py" \
  -t iso7816 -H 127.0.0.1 -P "$port" >"$tmp/vicc.log" 2>&1 &
vicc_pid=$!
card_in() { timeout 10 pcsc_scan -t 1 2>/dev/null | grep -q "Card inserted"; }
wait_for 30 card_in || true
median() { sort -g | awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : 0 }'; }
echo "== ours against the peer (vsmartcard vpcd + vicc, iso7816 card) in one pcscd, interleaved, $rounds rounds of $count APDUs"
declare -A table
for rate in "${rates[@]}"; do
  for round in $(seq "$rounds"); do
    line=$("$build/bench/pcsc_bench" "$name 00 00" "$rate" "$count" "$apdu" "$pcscd_pid" "$sim_pid")
    m=$(field median_us "$line")
    printf '  %5d bit/s round %d, load %s\n' "$rate" "$round" "$(load)"
    report "ours" "${floor[$rate]}" "$line" "pcscd + handler" "$pcscd_pid" "simulator" "$sim_pid"
    table[$rate,ours,median]+="$m " table[$rate,ours,pcscd]+="$(cpu_of "$line" "$pcscd_pid") "
    table[$rate,ours,stack]+="$total " table[$rate,ours,wakes]+="$(wakes_of "$line" "$pcscd_pid") "
    line=$("$build/bench/pcsc_bench" --period "$m" "Virtual PCD 00 00" 0 "$count" "$apdu" "$pcscd_pid" "$vicc_pid")
    report "peer, every $m us" "${floor[$rate]}" "$line" "pcscd + vpcd" "$pcscd_pid" "vicc" "$vicc_pid"
    table[$rate,peer,median]+="$(field median_us "$line") " table[$rate,peer,pcscd]+="$(cpu_of "$line" "$pcscd_pid") "
    table[$rate,peer,stack]+="$total " table[$rate,peer,wakes]+="$(wakes_of "$line" "$pcscd_pid") "
  done
done
stop_all
echo "== table: medians over $rounds interleaved rounds, per APDU, the peer paced to our median (load $(load))"
med() { tr ' ' '\n' <<<"${table[$1]}" | grep . | median; }
printf '  %-11s %-6s %9s %10s %13s %13s %12s\n' rate "" "floor us" "median us" "pcscd cpu us" "stack cpu us" "pcscd wakes"
for rate in "${rates[@]}"; do
  for who in ours peer; do
    f=-
    [ "$who" = ours ] && f=${floor[$rate]}
    printf '  %-11s %-6s %9s %10s %13s %13s %12s\n' "$rate bit/s" "$who" "$f" "$(med "$rate,$who,median")" \
      "$(med "$rate,$who,pcscd")" "$(med "$rate,$who,stack")" "$(med "$rate,$who,wakes")"
  done
  # The peer has no serial line: its time per APDU is no measure of ours.
  printf '  %-11s %-6s %9s %10s %13s %13s\n' "" "/peer" "" "-" \
    "$(ratio "$(med "$rate,ours,pcscd")" "$(med "$rate,peer,pcscd")")" \
    "$(ratio "$(med "$rate,ours,stack")" "$(med "$rate,peer,stack")")"
done
