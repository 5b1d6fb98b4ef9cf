# Shared by the PC/SC end-to-end tests and the benchmark through pcscd:
# the simulator as a network serial port, a reader.conf.d entry of our own
# and our own pcscd on it, each ended by PID.
#
# The sourcing script sets readersim, handler, name and root; it gets
# start_sim, sim_command, start_pcscd, stop, stop_all, wait_for and fail,
# $device and $tmp (removed on exit, with the logs shown on failure).
"$root/tests/pcsc/deps.sh"
pcscd=$(command -v pcscd || echo /usr/sbin/pcscd)

tmp=$(mktemp -d)
sim_pid="" pcscd_pid="" scan_pid="" vicc_pid=""
extra_pids=()  # more processes of a scenario, stopped with the others
sim_fds=()     # the command FIFOs of numbered simulators (sim_entry), closed with them
stop() {  # stop PID: TERM, then KILL after 5 s
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
stop_all() {
  stop "$scan_pid"; stop "$vicc_pid"; stop "$pcscd_pid"; stop "$sim_pid"
  for p in "${extra_pids[@]}"; do stop "$p"; done
  scan_pid="" vicc_pid="" pcscd_pid="" sim_pid=""
  extra_pids=()
  exec 3>&- 2>/dev/null || true
  local fd
  for fd in "${sim_fds[@]}"; do exec {fd}>&-; done
  sim_fds=()
}
cleanup() {
  status=$?
  stop_all
  if [ $status -ne 0 ]; then
    echo "---- pcscd log (tail)"; tail -n 60 "$tmp/pcscd.log" 2>/dev/null || true
    echo "---- simulator"; cat "$tmp/sim.out" "$tmp/sim.err" 2>/dev/null || true
    echo "---- vicc"; tail -n 20 "$tmp/vicc.log" 2>/dev/null || true
  fi
  [ -n "${VX7_PCSC_KEEP:-}" ] && cp "$tmp/pcscd.log" "$VX7_PCSC_KEEP" 2>/dev/null
  rm -rf "$tmp"
  exit $status
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$1 start=$SECONDS
  shift
  until "$@"; do
    if [ $((SECONDS - start)) -ge "$limit" ]; then return 1; fi
    sleep 0.2
  done
}

# start_sim OPTIONS...: the simulator with commands read from a FIFO on fd 3.
start_sim() {
  modem_lines=""
  rm -f "$tmp/ctl" "$tmp/sim.out" "$tmp/sim.err"
  mkfifo "$tmp/ctl"
  exec 3<>"$tmp/ctl"
  "$readersim" --rfc2217 0 --commands "$@" <&3 >"$tmp/sim.out" 2>"$tmp/sim.err" &
  sim_pid=$!
  wait_for 10 grep -qs '^rfc2217: ' "$tmp/sim.out" || fail "the simulator printed no address"
  device=$(sed -n 's/^rfc2217: //p' "$tmp/sim.out" | head -n1)
  echo "simulator on $device"
}
sim_command() { echo "$1" >&3; }

# start_pty_sim [--plain] OPTIONS...: the simulator on a pseudo-terminal named
# by the link $tmp/tty (which follows it when it vanishes and returns), with
# commands on fd 3. Its modem lines travel through $tmp/lines, and the
# pcscd started next gets libvx7-modemlines.so to serve them; --plain: a
# bare pseudo-terminal with no modem lines.
modem_lines=""
start_pty_sim() {
  local lines=(--modem-lines "$tmp/lines")
  modem_lines=$tmp/lines
  if [ "${1:-}" = --plain ]; then
    lines=() modem_lines=""
    shift
  fi
  rm -rf "$tmp/ctl" "$tmp/sim.out" "$tmp/sim.err" "$tmp/lines"
  mkdir "$tmp/lines"
  mkfifo "$tmp/ctl"
  exec 3<>"$tmp/ctl"
  "$readersim" --pty "${lines[@]}" --link "$tmp/tty" --commands "$@" <&3 >"$tmp/sim.out" 2>"$tmp/sim.err" &
  sim_pid=$!
  wait_for 10 grep -qs '^pty: ' "$tmp/sim.out" || fail "the simulator printed no pseudo-terminal"
  device=$tmp/tty
  echo "simulator on $device -> $(readlink "$device")${modem_lines:+, modem lines in $modem_lines}"
}

have_both() {
  timeout 20 pcsc_scan -r >"$tmp/scan-r.out" 2>&1 || true
  grep -qs "$name 00 00" "$tmp/scan-r.out" && grep -qs "$name 00 01" "$tmp/scan-r.out"
}

# sim_entry I FRIENDLYNAME: simulator I as a network serial port with its
# commands on the FIFO $tmp/ctlI, and the reader.conf entry readerI for it.
sim_entry() {
  local i=$1 fd
  rm -f "$tmp/ctl$i" "$tmp/sim$i.out" "$tmp/sim$i.err"  # not a previous one's address
  mkfifo "$tmp/ctl$i"
  exec {fd}<>"$tmp/ctl$i"
  sim_fds+=("$fd")
  "$readersim" --rfc2217 0 --commands <&$fd >"$tmp/sim$i.out" 2>"$tmp/sim$i.err" &
  extra_pids+=($!)
  wait_for 10 grep -qs '^rfc2217: ' "$tmp/sim$i.out" || fail "simulator $i printed no address"
  reader_entry "reader$i" "$2" "$(sed -n 's/^rfc2217: //p' "$tmp/sim$i.out" | head -n1)"
}

# reader_entry FILE FRIENDLYNAME DEVICENAME: one reader.conf entry in $tmp/conf.
reader_entry() {
  mkdir -p "$tmp/conf"
  sed -e "s|@FRIENDLYNAME@|$2|" -e "s|@DEVICENAME@|$3|" -e "s|@LIBPATH@|$handler|" \
    "$root/ifd/reader.conf.in" >"$tmp/conf/$1"
}

# start_pcscd [OPTIONS]: our own pcscd with one entry for the simulator;
# OPTIONS ("@controls:all") ride on its DEVICENAME.
start_pcscd() {
  rm -rf "$tmp/conf"
  reader_entry vx7 "$name" "$device${1:-}"
  launch_pcscd
  wait_for 60 have_both || { cat "$tmp/scan-r.out"; fail "pcsc_scan -r does not list both slots"; }
  cat "$tmp/scan-r.out"
}

# launch_pcscd: our own pcscd on the entries in $tmp/conf, until it is ready.
launch_pcscd() {
  if [ -S /run/pcscd/pcscd.comm ] && timeout 5 pcsc_scan -r >/dev/null 2>&1; then
    fail "another pcscd is running; this test needs its own"
  fi
  rm -f "$tmp/pcscd.log"  # not the previous one's "daemon ready"
  # VX7_PCSCD_PRELOAD: the sanitizer runtimes for an instrumented handler;
  # pcscd's own leaks are not the handler's business. A pseudo-terminal with
  # modem lines: the library that serves them, after those.
  local preload=${VX7_PCSCD_PRELOAD:-} env=()
  if [ -n "$modem_lines" ]; then
    preload=${preload:+$preload:}$(dirname "$readersim")/libvx7-modemlines.so
    env+=(VX7_MODEM_LINES="$modem_lines")
  fi
  [ -n "${VX7_PCSCD_PRELOAD:-}" ] && env+=(ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0")
  [ -n "$preload" ] && env+=(LD_PRELOAD="$preload")
  env "${env[@]}" "$pcscd" -f -d -c "$tmp/conf" >"$tmp/pcscd.log" 2>&1 &
  pcscd_pid=$!
  wait_for 60 grep -qs 'daemon ready' "$tmp/pcscd.log" || fail "pcscd not ready"
}

