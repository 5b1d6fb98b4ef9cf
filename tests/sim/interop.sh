#!/usr/bin/env bash
# The simulator's network serial port with other programs' RFC 2217 ends:
#   pyserial  pyserial's RFC 2217 client (python3-serial): the modem state
#             from the start, DTR, an exchange, garbage at the wrong rate;
#             then vx7 apdu --port with --trace and --log on the same port;
#   ser2net   ser2net (Debian's) in front of the simulator's pseudo-terminal:
#             pyserial exchanges through it, and vx7 apdu --port through it
#             names the real cause of its failure (a pseudo-terminal has no
#             DSR: "reader not connected or not powered");
#   silent    vx7 apdu --port against a server that negotiates RFC 2217 and
#             then stays silent: "no reader answering" within seconds.
# Usage: interop.sh READERSIM VX7 [SCENARIO...]
set -euo pipefail
readersim=$1
vx7=$2
shift 2
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(pyserial ser2net silent)
here=$(cd "$(dirname "$0")" && pwd)
missing=()
/usr/bin/python3 -c 'import serial.rfc2217' 2>/dev/null || missing+=(python3-serial)
command -v ser2net >/dev/null 2>&1 || missing+=(ser2net)
if [ ${#missing[@]} -gt 0 ]; then
  echo "SKIP: ${missing[*]} not installed (scripts/deps.sh installs them)"
  exit 77
fi

tmp=$(mktemp -d)
pids=()
cleanup() {
  local status=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ $status -ne 0 ]; then
    echo "---- simulator"; cat "$tmp"/sim.* 2>/dev/null || true
    echo "---- ser2net"; cat "$tmp/ser2net.log" 2>/dev/null || true
  fi
  rm -rf "$tmp"
  exit $status
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
wait_for() {
  local limit=$1 start=$SECONDS
  shift
  until "$@"; do
    [ $((SECONDS - start)) -lt "$limit" ] || return 1
    sleep 0.1
  done
}

# start_sim KEY OPTIONS...: the simulator; `address` is what it printed
# after "KEY: ". (Not in a subshell: its PID must reach `pids`.)
start_sim() {
  local key=$1
  shift
  "$readersim" "$@" >"$tmp/sim.out" 2>"$tmp/sim.err" &
  pids+=($!)
  wait_for 10 grep -qs "^$key: " "$tmp/sim.out" || fail "the simulator printed no $key"
  address=$(sed -n "s/^$key: //p" "$tmp/sim.out" | head -n1)
}

scenario_pyserial() {
  echo "== pyserial"
  start_sim rfc2217 --rfc2217 0
  timeout 60 /usr/bin/python3 "$here/pyserial_client.py" "$address" || fail "pyserial's client"
  # vx7 in real time on the same port: --trace shows the line, --log the driver.
  timeout 60 "$vx7" apdu --trace --log --port "$address" 0084000008 >"$tmp/vx7.out" 2>&1 ||
    { cat "$tmp/vx7.out"; fail "vx7 apdu --port"; }
  grep -q '^  line  *[0-9.]* H>R | 10 02 60 00 00 60 10 03$' "$tmp/vx7.out" || { cat "$tmp/vx7.out"; fail "vx7 --trace --port showed no line traffic"; }
  grep -q '^  line  *[0-9.]* R>H | 10 02 60 ' "$tmp/vx7.out" || fail "vx7 --trace --port showed no reply"
  grep -q 'Vxr_StartDevice' "$tmp/vx7.out" || fail "vx7 --log --port showed no driver log"
}

scenario_ser2net() {
  echo "== ser2net"
  local pty port
  start_sim pty --pty
  pty=$address
  # A free port for ser2net: the kernel picks one, we give it on.
  port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$tmp/ser2net.yaml" <<END
connection: &reader
  accepter: telnet(rfc2217),tcp,127.0.0.1,$port
  connector: serialdev,$pty,19200n81,local
END
  ser2net -d -c "$tmp/ser2net.yaml" >"$tmp/ser2net.log" 2>&1 &
  pids+=($!)
  wait_for 10 /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1', $port)).close()" 2>/dev/null ||
    fail "ser2net does not listen on $port"
  timeout 60 /usr/bin/python3 "$here/pyserial_client.py" "rfc2217://127.0.0.1:$port?ign_set_control" pty || fail "pyserial through ser2net"
  local start=$SECONDS status=0
  timeout 60 "$vx7" apdu --port "rfc2217://127.0.0.1:$port" 0084000008 >"$tmp/vx7.out" 2>&1 || status=$?
  cat "$tmp/vx7.out"
  [ $status -eq 1 ] || fail "vx7 apdu through ser2net ended with $status, wanted 1"
  grep -q "reader not connected or not powered (DSR low)" "$tmp/vx7.out" || fail "vx7 did not name DSR low"
  [ $((SECONDS - start)) -le 10 ] || fail "vx7 took $((SECONDS - start)) s to give up"
}

scenario_silent() {
  echo "== silent"
  /usr/bin/python3 "$here/silent_server.py" >"$tmp/silent.port" &
  pids+=($!)
  wait_for 10 test -s "$tmp/silent.port" || fail "the silent server printed no port"
  local start=$SECONDS status=0
  timeout 60 "$vx7" apdu --port "rfc2217://127.0.0.1:$(cat "$tmp/silent.port")" 0084000008 >"$tmp/vx7.out" 2>&1 || status=$?
  cat "$tmp/vx7.out"
  [ $status -eq 1 ] || fail "vx7 apdu against a silent server ended with $status, wanted 1"
  grep -q "no reader answering on rfc2217://127.0.0.1:[0-9]*: check the cable, the rate and DSR" "$tmp/vx7.out" ||
    fail "vx7 did not say that no reader answers"
  [ $((SECONDS - start)) -le 10 ] || fail "vx7 took $((SECONDS - start)) s to give up"
}

for s in "${scenarios[@]}"; do
  "scenario_$s"
done
echo "PASS"
