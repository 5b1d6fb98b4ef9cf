#!/usr/bin/env bash
# End-to-end tests through pcscd with real PC/SC clients.
#
# Each scenario starts vx7-readersim in real time as a network serial port
# (RFC 2217, which carries CTS and DSR, so insertions and removals reach the
# driver), writes a reader.conf.d entry of its own for the IFD handler,
# starts its own pcscd on it and runs the clients:
#   cards  pcsc_scan lists both slots; pyscard (Debian's /usr/bin/python3)
#          exchanges T=1 and T=0 APDUs checked against the simulated cards;
#          pcsc_scan sees a removal and an insertion made in the simulator,
#          and the reader's unplugging as a reader that is gone.
#   vicc   a virtual card of vsmartcard's vicc behind the simulated reader:
#          its connection is the insertion, opensc-tool -a reads its ATR,
#          opensc-tool -s exchanges APDUs, its end is the removal.
#   limits pyscard: the longest command the reader takes is reported; a
#          65,544- and a 70,000-byte command fail at once while the SAM slot
#          exchanges on undisturbed.
#
# Usage: run.sh READERSIM HANDLER [SCENARIO...]   (default: all)
# Scenarios run one after another and
# end their processes by PID.
set -euo pipefail
source "$(dirname "$0")/lock.sh"
readersim=$1
handler=$(realpath "$2")
shift 2
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(cards vicc limits)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
name="VX710RD test"

source "$here/common.sh"

# pcsc_scan watching in the background; card_states prints the card states
# it reported for the card slot, one a line, in order.
start_scan() {
  pcsc_scan -n >"$tmp/scan.out" 2>&1 &
  scan_pid=$!
}
card_states() {
  sed 's/\x1b\[[0-9;]*[a-zA-Z]//g' "$tmp/scan.out" |
    awk -v reader="$name 00 00" '
      /Reader [0-9]+: / { mine = index($0, reader) > 0 }
      mine && /Card state: / { sub(/.*Card state: /, ""); sub(/, *$/, ""); print }'
}
# saw_states STATE...: the card slot's states end with these, in this order.
saw_states() {
  local want got
  want=$(printf '%s\n' "$@")
  got=$(card_states | tail -n $#)
  [ "$got" = "$want" ]
}
expect_states() {
  wait_for 20 saw_states "$@" || { echo "card slot states seen:"; card_states; fail "wanted the states: $*"; }
  echo "pcsc_scan: $(card_states | tr '\n' '|')"
}

no_cancelled_requests() {
  if grep -qs 'cancelling it' "$tmp/pcscd.log"; then
    grep 'ifd-vx7' "$tmp/pcscd.log"
    fail "a request outlived its bound"
  fi
}

scenario_cards() {
  echo "== cards"
  start_sim
  start_pcscd
  timeout 120 /usr/bin/python3 "$here/exchange.py" "$name"
  start_scan
  expect_states "Card inserted"
  sim_command remove
  expect_states "Card inserted" "Card removed"
  sim_command insert
  expect_states "Card inserted" "Card removed" "Card inserted"
  # The reader unplugged: DSR drops, the driver closes the port, and the
  # handler reports the reader gone (IFD_NO_SUCH_DEVICE).
  sim_command unplug
  expect_states "Card removed" "Card inserted" "Status unavailable"
  grep -qs 'Card not transacted: 617' "$tmp/pcscd.log" || fail "pcscd was not told IFD_NO_SUCH_DEVICE"
  no_cancelled_requests
  stop_all
}

scenario_vicc() {
  echo "== vicc"
  start_sim --user vicc --vicc-port 0
  wait_for 10 grep -qs '^vicc: ' "$tmp/sim.out" || fail "the simulator printed no vicc address"
  local port
  port=$(sed -n 's/^vicc: .*://p' "$tmp/sim.out" | head -n1)
  start_pcscd
  start_scan
  expect_states "Card removed"
  "$root/scripts/vicc.sh" -t iso7816 -H 127.0.0.1 -P "$port" >"$tmp/vicc.log" 2>&1 &
  vicc_pid=$!
  expect_states "Card removed" "Card inserted"
  local atr="3B 95 13 81 01 80 73 FF 01 00 0B"
  grep -qs "ATR: $atr" "$tmp/scan.out" || fail "pcsc_scan did not show vicc's ATR"

  timeout 60 opensc-tool -r 0 -a >"$tmp/opensc-a.out" 2>&1 || { cat "$tmp/opensc-a.out"; fail "opensc-tool -a"; }
  cat "$tmp/opensc-a.out"
  grep -qi "${atr// /:}" "$tmp/opensc-a.out" || fail "opensc-tool -a did not print vicc's ATR"
  # The default card driver: the others would probe the card with their own
  # commands first.
  timeout 60 opensc-tool -r 0 -c default -s 00:A4:00:0C:02:3F:00 -s 00:84:00:00:08 -s 00:99:00:00 \
    >"$tmp/opensc-s.out" 2>&1 || { cat "$tmp/opensc-s.out"; fail "opensc-tool -s"; }
  cat "$tmp/opensc-s.out"
  [ "$(grep -c 'SW1=0x90, SW2=0x00' "$tmp/opensc-s.out")" -eq 2 ] || fail "SELECT and GET CHALLENGE did not both answer 90 00"
  grep -qs 'SW1=0x6D, SW2=0x00' "$tmp/opensc-s.out" || fail "an unknown instruction did not answer 6D 00"
  grep -Eq '^([0-9A-F]{2} ){8}' "$tmp/opensc-s.out" || fail "GET CHALLENGE gave no 8 bytes"

  stop "$vicc_pid"
  vicc_pid=""
  expect_states "Card removed" "Card inserted" "Card removed"
  no_cancelled_requests
  stop_all
}

scenario_limits() {
  echo "== limits"
  start_sim
  start_pcscd
  timeout 60 /usr/bin/python3 "$here/limits.py" "$name"
  no_cancelled_requests
  stop_all
}

for s in "${scenarios[@]}"; do
  "scenario_$s"
done
echo "PASS"
