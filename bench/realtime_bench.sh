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
# Then the peer: vsmartcard's vpcd in the same pcscd with vicc as the card
# (quick ACKs on vicc's socket: bench/vicc_quickack.py), same client: once
# back to back, and once at each rate paced to our median through pcscd (the
# client starts an APDU every that many microseconds). On a virtual machine a
# wake after a long sleep costs several times one after a short sleep
# (bench/wake_probe, printed first), so CPU per APDU compares fairly only at
# the same pace; the last lines put ours beside the paced peer.
#
# Each line gives the median time per APDU over COUNT rounds, its ratio to the
# floor, and the host CPU per APDU, wakes per APDU (voluntary sleeps of all
# its threads) and resident set (before -> after the rounds) of every process
# involved: the handler's process (pcscd, or ifd_bench without it), the
# simulator or vicc.
#
# Usage: bench/realtime_bench.sh [BUILD-DIR] [OTHER-BUILD-DIR] [COUNT]
# Takes /tmp/vx7-pcscd.lock for the whole run: only one pcscd on a machine.
set -euo pipefail
source "$(dirname "$0")/../tests/pcsc/lock.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
other=${2:+$(realpath "$2")}
count=${3:-300}
apdu=0084000008
name="VX710RD bench"
for f in "$build/bench/apdu_floor" "$build/bench/ifd_bench" "$build/bench/pcsc_bench" "$build/bench/wake_probe"; do
  [ -x "$f" ] || { echo "realtime_bench: $f is missing: build first"; exit 1; }
done
readersim=$build/sim/vx7-readersim handler=$build/ifd/libifd-vx7.so
source "$root/tests/pcsc/common.sh"

field() { sed -n "s/.* $1 \([-0-9.]*\).*/\1/p" <<<"$2"; }
# cpu_of LINE PID: the CPU per APDU the line gives for PID.
cpu_of() { sed -n "s/.* pid $2 cpu_us \([0-9.]*\).*/\1/p" <<<"$1"; }
rss_of() { sed -n "s/.* pid $2 cpu_us [0-9.]* rss_kb \([0-9]*\) \([0-9]*\).*/\1 -> \2 kB/p" <<<"$1"; }
wakes_of() { sed -n "s/.* pid $2 cpu_us [0-9.]* rss_kb [0-9]* [0-9]* wakes \([0-9.]*\).*/\1/p" <<<"$1"; }
ratio() { awk -v m="$1" -v f="$2" 'BEGIN { printf "%.3f", m / f }'; }

# report LABEL FLOOR LINE PROC-NAME PID PROC-NAME PID; leaves the whole
# stack's CPU per APDU in $total.
report() {
  local label=$1 floor=$2 line=$3 median
  median=$(field median_us "$line")
  printf '  %-26s median %6.0f us  /floor %s  p10 %6.0f  p90 %6.0f\n' "$label" "$median" "$(ratio "$median" "$floor")" \
    "$(field p10_us "$line")" "$(field p90_us "$line")"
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

declare -A floor ours period
echo "== floor (virtual time, $build)"
rates=(9600 19200 38400)
for rate in "${rates[@]}"; do
  line=$("$build/bench/apdu_floor" "$rate" 200 "$apdu")
  floor[$rate]=$(field floor_us "$line")
  printf '  %5d bit/s: floor %s us per APDU; virtual-time host CPU %s us per APDU\n' "$rate" "${floor[$rate]}" \
    "$(field cpu_us "$line")"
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
  if [ "$dir" = "$build" ] && [ "$kind" = network ]; then
    ours[$rate]=$total
    period[$rate]=$(field median_us "$line")
  fi
  stop_all
}

for rate in "${rates[@]}"; do
  echo "== $rate bit/s, $count APDUs $apdu (T=1), floor ${floor[$rate]} us"
  for kind in network tty; do
    run_build "this build" "$build" "$rate" "$kind"
    [ -n "$other" ] && run_build "other build" "$other" "$rate" "$kind"
  done
done

# The peer: vpcd in pcscd, vicc as the card.
vpcd=/usr/lib/pcsc/drivers/serial/libifdvpcd.so
if [ ! -e "$vpcd" ] || [ ! -x /usr/bin/vicc ]; then
  echo "== peer: not measured (needs Debian's vsmartcard-vpcd and vsmartcard-vpicc)"
  exit 0
fi
echo "== peer: vsmartcard vpcd + vicc (iso7816 card, quick ACKs), same pcscd and client"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
rm -rf "$tmp/conf"
mkdir "$tmp/conf"
printf 'FRIENDLYNAME "Virtual PCD"\nDEVICENAME   /dev/null:%d\nLIBPATH      %s\nCHANNELID    %d\n' "$port" "$vpcd" \
  "$port" >"$tmp/conf/vpcd"
"$pcscd" -f -d -c "$tmp/conf" >"$tmp/pcscd.log" 2>&1 &
pcscd_pid=$!
wait_for 60 grep -qs 'daemon ready' "$tmp/pcscd.log" || fail "pcscd not ready"
shim="${TMPDIR:-/tmp}/vx7-vicc-python-$(id -u)"
mkdir -p "$shim"
[ -L "$shim/Crypto" ] || ln -sfn /usr/lib/python3/dist-packages/Cryptodome "$shim/Crypto"
PYTHONPATH="/usr/lib/python3/site-packages/virtualsmartcard:$shim" /usr/bin/python3 "$root/bench/vicc_quickack.py" \
  -t iso7816 -H 127.0.0.1 -P "$port" >"$tmp/vicc.log" 2>&1 &
vicc_pid=$!
card_in() { timeout 10 pcsc_scan -t 1 2>/dev/null | grep -q "Card inserted"; }
wait_for 30 card_in || true
line=$("$build/bench/pcsc_bench" "Virtual PCD 00 00" 0 "$count" "$apdu" "$pcscd_pid" "$vicc_pid")
report "peer, back to back" "${floor[38400]}" "$line" "pcscd + vpcd" "$pcscd_pid" "vicc" "$vicc_pid"
declare -A paced
for rate in "${rates[@]}"; do
  line=$("$build/bench/pcsc_bench" --period "${period[$rate]}" "Virtual PCD 00 00" 0 "$count" "$apdu" "$pcscd_pid" \
    "$vicc_pid")
  report "peer, every ${period[$rate]} us" "${floor[38400]}" "$line" "pcscd + vpcd" "$pcscd_pid" "vicc" "$vicc_pid"
  paced[$rate]=$total
done
echo "  (the peer has no serial line: its /floor column is against the 38400 bit/s floor only for scale)"
stop_all
echo "== whole stack CPU per APDU through pcscd (network port): ours against the peer at our pace"
for rate in "${rates[@]}"; do
  printf '  %5d bit/s, one APDU every %s us: ours %8.1f us, peer %8.1f us, ours/peer %s\n' "$rate" "${period[$rate]}" \
    "${ours[$rate]}" "${paced[$rate]}" "$(ratio "${ours[$rate]}" "${paced[$rate]}")"
done
