#!/usr/bin/env bash
# End-to-end tests through pcscd with real PC/SC clients.
#
# Each scenario starts vx7-readersim in real time as a network serial port
# (RFC 2217, which carries CTS and DSR, so insertions and removals reach the
# driver), writes a reader.conf.d entry of its own for the IFD handler,
# starts its own pcscd on it and runs the clients:
#   cards  pcsc_scan lists both slots; pyscard (Debian's /usr/bin/python3)
#          exchanges T=1 and T=0 APDUs checked against the simulated cards,
#          and sends the vendor controls, allowed by the entry's
#          controls:all (the line to 38400 bit/s and back);
#          pcsc_scan sees a removal and an insertion made in the simulator,
#          and the reader's unplugging as a reader that is gone.
#   vicc   a virtual card of vsmartcard's vicc behind the simulated reader:
#          its connection is the insertion, opensc-tool -a reads its ATR,
#          opensc-tool -s exchanges APDUs, its end is the removal.
#   limits pyscard: the longest command the reader takes is reported; a
#          65,544- and a 70,000-byte command fail at once while the SAM slot
#          exchanges on undisturbed. The handler logs at the error and dump
#          levels only (VX7_IFD_LOG_LEVEL): its file has the line dump and
#          the presence polls, not the driver's messages. Without
#          controls:all the controls that change the reader for every
#          client are refused, the others served.
#   four   four readers in one pcscd: pcsc_scan lists eight slots, pyscard
#          exchanges on all eight at once, one reader is unplugged and
#          plugged back while the other three exchange on without an error,
#          and works again afterwards.
#   restart the simulator killed (SIGKILL) while pyscard exchanges, then
#          started again on the same port: the reader works again within 8 s
#          without restarting pcscd, and no presence poll waited meanwhile.
#   tty    the serial device path (the handler's termios, modem-line ioctls,
#          hang-up and reopening, unchanged) on a pseudo-terminal whose modem
#          lines the simulator drives through libvx7-modemlines.so in pcscd,
#          named by a link as /dev/serial/by-id/ names an adapter: the host's
#          DTR raised before its first command; a removal and an insertion
#          (CTS) seen within pcscd's poll; the reader unplugged (DSR low) and
#          plugged back; the device vanishing (hang-up) and returning under
#          the same name, back within 5 s; the rate changed by the vendor
#          control (DTR pulsed, the host's terminal at the new rate).
#   pty    a bare pseudo-terminal, no modem lines: the reader runs with a
#          card always shown, as documented.
#   hostile servers that misbehave (hostile.py: garbage, silence, a frame
#          cut by closing, timed data a second per character or an hour
#          ahead, a one-byte trickle): vx7 apdu --port ends within its bound
#          against each (hostile_vx7.py); two pcscd, each with a good reader
#          and three hostile ones, are ready as soon as four normal starts
#          allow, and while the handler meets the servers every call ends
#          within its bound, no presence poll waits and pcscd's memory stays
#          flat (hostile_pcsc.py). Controls that change the reader for
#          every client are refused without controls:all in the entry.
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
[ ${#scenarios[@]} -gt 0 ] || scenarios=(cards vicc limits four restart hostile tty pty)
vx7=$(realpath "${VX7_PROGRAM:-$(dirname "$readersim")/../tools/vx7}")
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
  # The driver's debug output to a file, one line a message.
  VX7_IFD_LOG="$tmp/driver.log" start_pcscd "@controls:all"
  timeout 120 /usr/bin/python3 "$here/exchange.py" "$name"
  timeout 60 /usr/bin/python3 "$here/controls.py" "$name" allowed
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
  grep -q '^ifd-vx7: \[ *[0-9.]*\] \[Vxr_StartDevice\] Enter' "$tmp/driver.log" || fail "no driver log in VX7_IFD_LOG's file"
  grep -q '^ifd-vx7: \[ *[0-9.]*\] 10 2 60 0 0 60 10 3 *$' "$tmp/driver.log" ||
    fail "the driver's byte dump is not one line"
  # The handler's own lines go through pcscd's logger (its time stamp first).
  grep -q "^[0-9]\{8\} ifd-vx7: reader 0 on $device started" "$tmp/pcscd.log" ||
    fail "the handler's lines are not in pcscd's log"
  echo "driver log: $(wc -l <"$tmp/driver.log") lines"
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
  # Only the error and dump levels: the line dump and the presence polls to
  # the file, no driver messages there and no info lines in pcscd's log.
  VX7_IFD_LOG="$tmp/dump.log" VX7_IFD_LOG_LEVEL=error,dump start_pcscd
  timeout 60 /usr/bin/python3 "$here/limits.py" "$name"
  timeout 60 /usr/bin/python3 "$here/controls.py" "$name" refused
  no_cancelled_requests
  stop_all
  grep -q 'ifd-vx7: slot 0: TRANSMIT: a command of 65544 bytes is longer' "$tmp/pcscd.log" ||
    fail "an error line is missing at the error level"
  if grep 'started (slot' "$tmp/pcscd.log"; then fail "an info line at the error and dump levels"; fi
  grep -q '^ifd-vx7: \[ *[0-9.]*\] line 0 H>R | 10 ' "$tmp/dump.log" || fail "no line dump of the host's blocks"
  grep -q '^ifd-vx7: \[ *[0-9.]*\] line 0 R>H | ' "$tmp/dump.log" || fail "no line dump of the reader's replies"
  grep -q '^ifd-vx7: reader 0 slot 0: presence: card present in [0-9]* ms$' "$tmp/dump.log" ||
    fail "no presence poll in the dump"
  if grep -m1 'Vxr_' "$tmp/dump.log"; then fail "the driver's messages at the dump level"; fi
  echo "dump: $(wc -l <"$tmp/dump.log") lines"
}

scenario_four() {
  echo "== four"
  local i
  rm -rf "$tmp/conf"
  # Four simulated readers, each with its commands on a FIFO of its own; the
  # entries are written in another order than the readers are numbered.
  for i in 4 2 1 3; do sim_entry "$i" "$name $i"; done
  launch_pcscd
  eight() {
    timeout 20 pcsc_scan -r >"$tmp/scan-r.out" 2>&1 || true
    [ "$(grep -c "$name [1-4] " "$tmp/scan-r.out")" -eq 8 ]
  }
  wait_for 60 eight || { cat "$tmp/scan-r.out"; fail "pcsc_scan -r does not list eight slots"; }
  cat "$tmp/scan-r.out"
  timeout 120 /usr/bin/python3 "$here/four.py" "$tmp/ctl1" "$name 1" "$name 2" "$name 3" "$name 4"
  no_cancelled_requests
  stop_all
}

scenario_restart() {
  echo "== restart"
  start_sim
  start_pcscd
  local port=${device##*:}
  timeout 90 /usr/bin/python3 "$here/restart.py" "$name 00 00" "$sim_pid" "$port" "$readersim" "$tmp/sim.pid"
  sim_pid=$(cat "$tmp/sim.pid")
  grep -q "reader 0 on $device is back" "$tmp/pcscd.log" || fail "the handler did not bring the reader back"
  if grep -s 'presence took' "$tmp/pcscd.log"; then fail "a presence poll waited"; fi
  stop_all
}

# within SECONDS COMMAND...: wait_for at a finer step; $took is the time it
# took, in seconds.
within() {
  local limit=$1 start=$EPOCHREALTIME
  shift
  until "$@"; do
    awk -v a="$start" -v b="$EPOCHREALTIME" -v l="$limit" 'BEGIN { exit !(b - a > l) }' && return 1
    sleep 0.05
  done
  took=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
}
at_most() { awk -v t="$1" -v l="$2" 'BEGIN { exit !(t <= l) }'; }

# card_change STATE...: the card slot's states end with these within 20 s;
# the last must have come within pcscd's poll interval (400 ms) and the
# time for pcsc_scan to hear of it.
card_change() {
  within 20 saw_states "$@" || { echo "card slot states seen:"; card_states; fail "wanted the states: $*"; }
  echo "pcsc_scan: ${*: -1} after $took s"
  at_most "$took" 1.0 || fail "the change to '${*: -1}' took $took s"
}

backs() { grep -c "reader 0 on $device is back" "$tmp/pcscd.log" || true; }
# back_after COUNT: the reader is back once more than COUNT times, within 5 s.
back_after() {
  local before=$1
  more_backs() { [ "$(backs)" -gt "$before" ]; }
  within 5 more_backs || fail "the reader was not back within 5 s"
  echo "back after $took s"
  # pcscd takes it up at its next poll.
  expect_states "Status unavailable" "Card inserted"
}

# The simulator's trace: the host's DTR raised before its first command
# after the line event ARG (a line of the trace, or the start).
dtr_before_command() {
  awk -v after="$1" '
    !armed && (after == "" || index($0, after)) { armed = 1; dtr = 0 }
    armed && /--- DTR 1/ { dtr = 1 }
    armed && / H>R / { exit !dtr }
    END { if (!armed) exit 1 }' "$tmp/sim.err"
}

scenario_tty() {
  echo "== tty"
  start_pty_sim --trace
  # The rate is changed by the vendor control below: allowed on this entry.
  start_pcscd "@controls:all"
  dtr_before_command "" || { cat "$tmp/sim.err"; fail "the host sent a command before raising DTR"; }
  timeout 60 /usr/bin/python3 "$here/tty.py" "$name 00 00"
  start_scan
  expect_states "Card inserted"
  sim_command remove
  card_change "Card inserted" "Card removed"
  sim_command insert
  card_change "Card inserted" "Card removed" "Card inserted"
  # DSR low: the reader is gone for pcscd, and back when DSR rises.
  sim_command unplug
  expect_states "Card removed" "Card inserted" "Status unavailable"
  local n
  n=$(backs)
  sim_command replug
  back_after "$n"
  timeout 60 /usr/bin/python3 "$here/tty.py" "$name 00 00"
  # The device vanishes: the host's terminal is hung up, the link goes;
  # then a new pseudo-terminal under the same link.
  local first
  first=$(readlink "$device")
  sim_command vanish
  expect_states "Status unavailable"
  n=$(backs)
  sim_command return
  back_after "$n"
  echo "the link now leads to $(readlink "$device") (was $first)"
  dtr_before_command "REPLUG" || fail "the host sent a command before raising DTR after the replug"
  timeout 60 /usr/bin/python3 "$here/tty.py" "$name 00 00"
  # The rate by the vendor control: the reader switches, the host's
  # terminal follows (the simulator garbles what comes at another rate)
  # and DTR is pulsed.
  timeout 60 /usr/bin/python3 "$here/tty.py" "$name 00 00" 1
  awk '/--- RATE 38400/ { r = 1 } r && /--- DTR 0/ { d = 1 } d && /--- DTR 1/ { ok = 1 } END { exit !ok }' \
    "$tmp/sim.err" || fail "no DTR pulse after the rate change"
  no_cancelled_requests
  if grep -s 'presence took' "$tmp/pcscd.log"; then fail "a presence poll waited"; fi
  stop_all
}

scenario_pty() {
  echo "== pty"
  start_pty_sim --plain
  start_pcscd
  timeout 60 /usr/bin/python3 "$here/tty.py" "$name 00 00"
  start_scan
  expect_states "Card inserted"
  no_cancelled_requests
  stop_all
}

# serve_hostile SET SERVER...: hostile.py's servers (each a mode, or modes
# taking turns joined by +), with a simulator behind each that passes traffic
# on (one client at a time each: a set per user); hostile_url SET SERVER is a
# server's address.
serve_hostile() {
  local set=$1 server args=() i=0
  shift
  for server in "$@"; do
    case "$server" in
      garbage | silence) args+=("$server") ;;
      *)
        "$readersim" --rfc2217 0 >"$tmp/$set-up-$i.out" 2>&1 &
        extra_pids+=($!)
        wait_for 10 grep -qs '^rfc2217: ' "$tmp/$set-up-$i.out" || fail "simulator for $server printed no address"
        args+=("$server=$(sed -n 's|^rfc2217: rfc2217://||p' "$tmp/$set-up-$i.out" | head -n1)")
        ;;
    esac
    i=$((i + 1))
  done
  /usr/bin/python3 "$here/hostile.py" "${args[@]}" >"$tmp/$set-hostile.out" 2>&1 &
  extra_pids+=($!)
  wait_for 10 servers_listening "$set" $# || fail "the hostile servers did not start"
}
servers_listening() { [ "$(grep -c ': [0-9]*$' "$tmp/$1-hostile.out" 2>/dev/null)" = "$2" ]; }
hostile_url() { echo "rfc2217://127.0.0.1:$(sed -n "s/^$2: //p" "$tmp/$1-hostile.out")"; }

scenario_hostile() {
  echo "== hostile"
  # The sanitizers keep freed memory in quarantine: memory is followed in
  # the plain build only.
  if [ -n "${VX7_PCSCD_PRELOAD:-}" ]; then export VX7_HOSTILE_MEMORY=0; else export VX7_HOSTILE_MEMORY=1; fi
  local m modes=(garbage silence midframe slow-chars ahead trickle)
  # vx7: one server a mode. pcscd: three servers of two modes each, the
  # first met when pcscd starts the reader: silence's reader does not start
  # and is tried again (meeting the trickle), the others are cut after 10 s.
  local pcsc_servers=(silence+trickle garbage+midframe ahead+slow-chars)
  serve_hostile vx7 "${modes[@]}"
  serve_hostile pcsc "${pcsc_servers[@]}"
  # vx7 against the six while pcscd meets its own.
  local vx7_args=()
  for m in "${modes[@]}"; do vx7_args+=("$m=$(hostile_url vx7 "$m")"); done
  (cd "$here" && /usr/bin/python3 hostile_vx7.py "$vx7" "${vx7_args[@]}") >"$tmp/vx7.out" 2>&1 &
  local vx7_pid=$!

  start_sim
  rm -rf "$tmp/conf"
  reader_entry good "$name" "$device"
  for m in "${pcsc_servers[@]}"; do reader_entry "$m" "$m" "$(hostile_url pcsc "$m")"; done
  local launched=$SECONDS took
  launch_pcscd
  took=$((SECONDS - launched))
  echo "pcscd with ${pcsc_servers[*]}: ready after $took s"
  # Four readers, each held by the handler no longer than a normal start
  # (3.5 s), with the first state of each slot (at most 1 s).
  [ "$took" -le 25 ] || fail "pcscd took $took s to be ready"
  timeout 120 /usr/bin/python3 "$here/hostile_pcsc.py" "$pcscd_pid" 10 "$name" "${pcsc_servers[@]}"
  if grep 'presence took' "$tmp/pcscd.log"; then fail "a presence poll waited"; fi
  wait "$vx7_pid" || { cat "$tmp/vx7.out"; fail "vx7 apdu --port against the hostile servers"; }
  cat "$tmp/vx7.out"
  stop_all
}

for s in "${scenarios[@]}"; do
  "scenario_$s"
done
echo "PASS"
