#!/usr/bin/env bash
# The command-line program: its command line (usage errors, --version, -q,
# --json), the demo to the end, apdu on simulated cards and from scripts, atr,
# and the real-time mode against vx7-readersim on a pty and as a network
# serial port.
# Usage: vx7_test.sh VX7 READERSIM
set -u
vx7=$1
readersim=$2
py=/usr/bin/python3  # Debian's, for JSON checks
[ -x "$py" ] || { echo "SKIP: python3 not installed (scripts/deps.sh installs it)"; exit 77; }
fail=0
outf=$(mktemp) errf=$(mktemp)
trap 'rm -f "$outf" "$errf" "$out"' EXIT
report() {  # report NAME OK DETAIL
  if [ "$2" = 1 ]; then
    echo "ok   $1"
  else
    echo "FAIL $1: $3"
    echo "--- stdout"; tail -n 15 "$outf"; echo "--- stderr"; tail -n 15 "$errf"
    fail=1
  fi
}
run() { timeout 120 "$@" >"$outf" 2>"$errf" </dev/null; }
check() {  # check NAME EXPECTED-EXIT PATTERN COMMAND...: pattern in stdout or stderr
  local name=$1 want=$2 pattern=$3
  shift 3
  run "$@"
  local got=$?
  local ok=1
  [ "$got" = "$want" ] && cat "$outf" "$errf" | grep -q -- "$pattern" || ok=0
  report "$name" $ok "exit $got (wanted $want), pattern '$pattern'"
}
check_out() {  # check_out NAME EXPECTED-EXIT EXPECTED-STDOUT COMMAND...: stdout exactly
  local name=$1 want=$2 expected=$3
  shift 3
  run "$@"
  local got=$?
  local ok=1
  [ "$got" = "$want" ] && [ "$(cat "$outf")" = "$expected" ] || ok=0
  report "$name" $ok "exit $got (wanted $want), stdout not '$expected'"
}
usage() {  # usage NAME STDERR-PATTERN COMMAND...: exit 2, message on stderr, nothing on stdout, nothing sent
  local name=$1 pattern=$2
  shift 2
  run "$@"
  local got=$?
  local ok=1
  [ "$got" = 2 ] && [ ! -s "$outf" ] && grep -q -- "$pattern" "$errf" || ok=0
  report "usage: $name" $ok "exit $got (wanted 2), stdout empty, stderr pattern '$pattern'"
}
check_json() {  # check_json NAME EXPECTED-EXIT PYTHON-EXPRESSION-ON-d COMMAND...
  local name=$1 want=$2 expr=$3
  shift 3
  run "$@"
  local got=$?
  local ok=1
  [ "$got" = "$want" ] && $py -c "import json,sys; d=json.load(open(sys.argv[1])); sys.exit(0 if ($expr) else 1)" \
    "$outf" 2>>"$errf" || ok=0
  report "$name" $ok "exit $got (wanted $want), JSON check '$expr'"
}

# The command line.
check_out "--version" 0 "vx7 0.9.0" "$vx7" --version
check "--help" 0 "Subcommands:" "$vx7" --help
usage "no command" "Usage:" "$vx7"
usage "unknown command" "frobnicate" "$vx7" frobnicate
usage "unknown option" "--frob" "$vx7" apdu --frob 0084000008
usage "seed not a number" "--seed" "$vx7" apdu --seed abc 0084000008
usage "negative seed" "--seed" "$vx7" demo --seed -5
usage "seed beyond 64 bits" "--seed" "$vx7" demo --seed 12345678901234567890123
usage "bad firmware" "--firmware" "$vx7" demo --firmware 12
usage "bad slot" "--slot" "$vx7" apdu --slot usb 0084000008
usage "malformed hex" "malformed hex" "$vx7" apdu 0G
usage "one byte per argument" "argument 1: 00 is not a command APDU" "$vx7" apdu 00 84 00 00 08
usage "APDU too short" "too short" "$vx7" apdu 00
usage "Lc disagrees with the data" "Lc 0C announces 12 data bytes but 2" "$vx7" apdu 00A400000C3F00
usage "no APDU" "no APDU" "$vx7" apdu
usage "script not hex" "line 2: not hex" sh -c "printf '0084000008\nhello\n' | '$vx7' apdu"
usage "script file missing" "cannot read" "$vx7" apdu --file /nonexistent/script
usage "atr without bytes" "an answer-to-reset in hex, or --list FILE" "$vx7" atr
usage "explore seed not a number" "--seed takes a number" "$vx7" explore --seed -1
# The simulator's command line: CLI11's, with vx7's number parser.
usage "readersim --seed abc" "--seed: not a number" "$readersim" --pty --seed abc
usage "readersim port beyond 65535" "--rfc2217" "$readersim" --rfc2217 70000
usage "readersim without a line" "--pty or --rfc2217" "$readersim"
usage "readersim unknown card" "--user" "$readersim" --pty --user floppy
usage "readersim bad fault" "bad value for --fault: shake" "$readersim" --pty --fault shake
check_out "readersim --version" 0 "vx7-readersim 0.9.0" "$readersim" --version
check "readersim --help lists the fault kinds" 0 "lost-head" "$readersim" --help

# The demo.
check demo 0 "demo finished: every request succeeded" "$vx7" demo
check_json "demo --json" 0 "d['ok'] and len(d['steps']) > 20" "$vx7" --json demo
# A command that fails says why in its JSON, not only on standard error.
check_json "a failing command's JSON has its error" 1 "'No such file' in d['error'] and d['exit_status'] == 1" \
  "$vx7" --json apdu --port /nonexistent/tty 0084000008
# explore: a shard takes the seeds with seed % N == K - 1 (34 of 1..100 for
# 2/3), and --json sums the run up in one document; -q prints only failures.
check_json "explore --shard --json" 0 \
  "d['scenarios'] == 34 and d['failed'] == 0 and d['shard'] == {'index': 2, 'count': 3} and d['seeds'] == {'first': 1, 'last': 100} and d['passed'] and d['complete'] and d['failures'] == [] and len(d['driver']['reader_fnv1a64']) == 16" \
  "$vx7" explore --seeds 1..100 --shard 2/3 --jobs 2 --json
check_out "explore -q: nothing when every seed passes" 0 "" "$vx7" -q explore --seeds 1..20 --jobs 2
# A worker runs its seeds one after another in its own process: with every
# seed checked twice, the second run in a process of its own, what an earlier
# seed left behind (a driver's data, a stack, the heap) would show as a
# different hash.
check_json "explore --determinism 1: a worker's runs match runs of their own" 0 \
  "d['scenarios'] == 150 and d['determinism_checked'] == 150 and d['passed']" \
  "$vx7" explore --seeds 1..150 --jobs 2 --determinism 1 --json
# A worker hands its seeds over to a new one after 1000: none is lost or run
# twice.
check_json "explore: a worker's seeds go on in the next one" 0 \
  "d['scenarios'] == 1002 and d['complete'] and d['passed']" \
  "$vx7" explore --seeds 1..1002 --jobs 1 --json
check_json "explore --json, one seed" 0 "d['seed'] == 3 and d['passed'] and d['requests'] > 0" \
  "$vx7" explore --seed 3 --json
# Seeds that once failed: a card change that takes effect at once runs card
# tracking inside the simulator's call, and a request may end on it before
# the checkers heard of the change (253776); a late serial port's status read
# completes a presence request on a card change from before the request
# (109143); a port that refused every restart of card tracking was kept, and
# the card state went stale (20055); a state learnt during a callback after a
# start that could not ask the reader was taken for a card event (409312); a
# status read after a refused wait was taken for one (429856); an exchange
# begun while the reader was unplugged keeps card tracking off for its whole
# time-out after the reader is back (413535, 490449: the model's window); a
# card change seen during a callback completed, at the callback's exit, a
# request parked after it (521201, 638143, 901745, 946002).
for seed in 253776 109143 20055 409312 429856 413535 490449 521201 638143 901745 946002; do
  check_out "explore: seed $seed passes" 0 "" "$vx7" -q explore --seed $seed
done
# Requests held at a reader's gate after a failed wake waited for ever when
# the first one's own power-up request failed too (72138, 150847); a SAM
# request refused as the reader was being removed was judged against a
# reader the model still took for present (360593).
for seed in 72138 150847 360593; do
  check_out "explore: seed $seed passes" 0 "" "$vx7" -q explore --seed $seed
done
# A network serial port server's garbage or broken subnegotiation swallowed
# the notification of a card change, and the end of its spell never told the
# lines again: the driver kept the card state of before (189301, 273949,
# 315961).
for seed in 189301 273949 315961; do
  check_out "explore: seed $seed passes" 0 "" "$vx7" -q explore --seed $seed
done
# A create that came in the middle of a surprise removal met the library's
# remove lock freed under it (894714). A lone DLE in a reply made a later
# data byte 0x03 a frame end, and the reply's rest answered the next command
# (534725); the drop of an abandoned try's reply began afresh in the middle
# of a doubled DLE, and a transmit returned an answer-to-reset (918959).
for seed in 894714 534725 918959; do
  check_out "explore: seed $seed passes" 0 "" "$vx7" -q explore --seed $seed
done
usage "explore --shard 0/3" "--shard takes K/N" "$vx7" explore --seeds 1..10 --shard 0/3
usage "explore --shard without --seeds" "--shard divides a range" "$vx7" explore --seed 3 --shard 1/2

# APDUs to simulated cards.
check "apdu T=1" 0 "SW 9000 normal: normal processing" "$vx7" apdu 0084000008
check "apdu spaced in one argument" 0 "SW 9000" "$vx7" apdu "00 84 00 00 08"
check "apdu T=0 card, protocol from its ATR" 0 "SW 9000" "$vx7" apdu --card t0 0084000008
check "apdu SAM" 0 "SW 9000" "$vx7" apdu --slot sam 0084000008
check "apdu wrong protocol" 1 "STATUS_" "$vx7" apdu --card t0 --protocol t1 0084000008
check "status word 6700" 0 "SW 6700 error: wrong length" "$vx7" apdu 00840000
check "status word 6A86" 0 "SW 6A86 error: incorrect parameters P1-P2" "$vx7" apdu 0084010008
check "status word 6D00" 0 "SW 6D00 error: instruction code not supported or invalid" "$vx7" apdu 00CA000000
check "--fail-on-error" 3 "SW 6D00 instruction code" "$vx7" apdu --fail-on-error 00CA000000 0084000008
run "$vx7" -q apdu --fail-on-error 00CA000000 0084000008
report "--fail-on-error stops at the error" "$([ "$(cat "$outf")" = "6D 00" ] && echo 1)" "stdout not '6D 00'"
run "$vx7" -q apdu 0084000008 00CA000000 "00 84 01 00 08"
report "-q prints the responses alone" \
  "$(grep -Eqx '([0-9A-F]{2} ){8}90 00' <(sed -n 1p "$outf") && [ "$(sed -n 2,3p "$outf")" = "6D 00
6A 86" ] && [ "$(wc -l <"$outf")" = 3 ] && echo 1)" "three response lines"
script=$'# GET CHALLENGE, then an unknown instruction\n00 84 00 00 08\n\n  00CA000000   # no such instruction\n'
run sh -c "printf '%s' '$script' | '$vx7' -q apdu"
report "script on standard input" "$([ "$(wc -l <"$outf")" = 2 ] && [ "$(sed -n 2p "$outf")" = "6D 00" ] && echo 1)" \
  "two responses"
printf '%s' "$script" >"$outf.apdu"
check "script from --file" 0 "SW 6D00" "$vx7" apdu --file "$outf.apdu"
rm -f "$outf.apdu"
check_json "apdu --json" 0 \
  "d['ok'] and d['protocol'] == 'T=1' and [r['sw'] for r in d['responses']] == ['9000', '6D00'] \
   and d['responses'][1]['meaning'] == 'instruction code not supported or invalid'" \
  "$vx7" apdu --json 0084000008 00CA000000

# Answers-to-reset.
check_json "atr json" 0 "d['protocols'] == [1] and d['Fi'] == 372 and d['Di'] == 4" \
  "$vx7" atr 3B 96 13 81 71 20 4D 00 53 49 4D 20 54 31 0A --json
check_json "atr json inverse T=0" 0 "d['convention'] == 'inverse' and d['protocols'] == [0]" \
  "$vx7" atr 3F 16 13 53 49 4D 20 54 30 --json
check_json "atr json cut short" 1 "d['valid'] is False" "$vx7" atr 3B 96 --json
# An answer the library refuses: its own values, not the library's defaults.
check_json "atr json refused, TA1 and TC1" 1 \
  "not d['valid'] and (d['Fi'], d['Di'], d['N'], d['protocols'], d['historical']) == (512, 32, 5, [0], '')" \
  "$vx7" atr --json 3B 51 96 05
check_json "atr json refused, TD1" 1 "not d['valid'] and (d['Fi'], d['Di'], d['protocols']) == (372, 1, [1])" \
  "$vx7" atr --json 3B 90 11 81
check "atr byte by byte" 0 "TA1   13  FI=1 DI=3: Fi=372 (fmax 5 MHz), Di=4" "$vx7" atr 3B96138171204D0053494D2054310A
check "atr reserved FI and DI" 0 "TA1   7A  FI=7 DI=10: FI=7 reserved, DI=10 reserved" "$vx7" atr 3B 10 7A
check_json "atr json reserved TA1" 0 "d['Fi'] == 'reserved' and d['Di'] == 'reserved'" "$vx7" --json atr 3B 10 7A
check "atr TCK wrong" 1 "TCK: wrong: 0B, 0A expected" "$vx7" atr 3B 96 13 81 71 20 4D 00 53 49 4D 20 54 31 0B
check "atr bytes after the TCK" 1 "TCK: correct; 2 bytes beyond the answer-to-reset" \
  "$vx7" atr 3B 96 13 81 71 20 4D 00 53 49 4D 20 54 31 0A 00 00
# The library takes a byte after a T=0-only answer as its check byte; the breakdown names it.
check_json "atr json trailing bytes" 0 \
  "d['trailing'] == 1 and d['bytes'][-1]['name'] == 'extra' and d['problem'] == 'bytes beyond the answer-to-reset'" \
  "$vx7" --json atr 3B 02 14 50 11
check_out "atr -q" 0 "direct convention, T=1, F=372 D=4, N=0, negotiable mode, PTS Fl=1 Dl=3 (38397 bit/s)" \
  "$vx7" -q atr 3B96138171204D0053494D2054310A
printf '# cards\n3B 96 13 81 71 20 4D 00 53 49 4D 20 54 31 0A\n\tSIM T1\n3B 8F 80 01 .. 00\n3B 96\n' >"$outf.list"
check "atr --list" 0 "2 answers-to-reset, 1 valid; 1 lines skipped" "$vx7" atr --list "$outf.list"
check_json "atr --list --json" 0 "d['count'] == 2 and d['atrs'][1]['problem'].startswith('cut short')" \
  "$vx7" atr --json --list "$outf.list"
rm -f "$outf.list"
# Who the reader is and what it holds.
run "$vx7" info
report "info" "$(grep -qx 'reader: VX710RD SRD 0011' "$outf" && grep -qx 'line_rate: [0-9]* bit/s' "$outf" &&
  grep -q '^card: swallowed, ATR 3B 96 13 81' "$outf" && grep -q '^sam: swallowed, ATR 3B' "$outf" && echo 1)" \
  "identification, line rate, both slots with their ATRs"
check_json "info --json, empty card slot" 0 \
  "d['firmware'] == '0042' and d['card']['state'] == 'absent' and d['sam']['atr']['valid']" \
  "$vx7" --json info --card none --firmware 0042
# Card events on the simulated reader, as scripted.
events() { sed 's/^\[ *[0-9.]* s\] //' "$outf" | tr '\n' '|'; }
run "$vx7" -q watch --events "insert@1,remove@2.5,remove@3,insert@4"
report "watch" "$([ "$(events)" = "card slot: empty|SAM slot: card present|card slot: card inserted|\
card slot: card removed|card slot: card inserted|" ] && echo 1)" "empty, inserted, removed, inserted; the SAM in"
check_json "watch --json" 0 "[(e['slot'], e['event']) for e in d['events']] == \
[('card', 'empty'), ('sam', 'card present'), ('card', 'card inserted')]" "$vx7" --json watch --events "insert@1"
usage "watch with a bad event" "insert@SECONDS" "$vx7" watch --events "shake@1"
# The driver learns of the SAM slot's changes only when the reader starts: a
# scripted one it never reports is said, with exit status 1.
check "watch: a SAM removal the driver does not report" 1 "SAM slot: the removal at 2 s was not reported" \
  "$vx7" watch --events "insert@1,sam:remove@2"
usage "watch with a bad slot" "insert@SECONDS" "$vx7" watch --events "slot2:insert@1"
check "no such port" 1 "No such file" "$vx7" apdu --port /nonexistent/tty 0084000008

out=$(mktemp)
# start_sim LABEL OPTION...: the simulator in real time; $device is the line
# it printed after "LABEL: ", empty when it did not start.
start_sim() {
  local label=$1
  shift
  "$readersim" "$@" >"$out" 2>&1 <"${sim_stdin:-/dev/null}" &
  sim=$!
  for _ in $(seq 50); do grep -q "^$label: " "$out" && break; sleep 0.1; done
  device=$(sed -n "s/^$label: //p" "$out" | head -n 1)
  if [ -z "$device" ]; then
    echo "FAIL readersim $* did not start"
    fail=1
  fi
}
stop_sim() {
  kill "$sim" 2>/dev/null
  wait "$sim" 2>/dev/null
}

start_sim pty --pty
if [ -n "$device" ]; then
  check "real time T=1" 0 "SW 9000" "$vx7" apdu --port "$device" 0084000008
  check "real time T=0 (SAM)" 0 "SW 9000" "$vx7" apdu --port "$device" --slot sam 0084000008
fi
stop_sim

# The same reader as a network serial port: DTR honoured, modem lines carried.
start_sim rfc2217 --rfc2217 0
if [ -n "$device" ]; then
  check "rfc2217 T=1 then SAM" 0 "SW 9000" "$vx7" apdu --port "$device" 0084000008 00A4000C023F00
  check "rfc2217 SAM" 0 "SW 9000" "$vx7" apdu --port "$device" --slot sam 0084000008
  check "info --port" 0 "^reader: VX710RD" "$vx7" info --port "$device"
  run "$vx7" -q apdu --port "$device" 0084000008 00CA000000
  report "-q apdu --port prints the responses alone" \
    "$([ "$(wc -l <"$outf")" = 2 ] && [ "$(sed -n 2p "$outf")" = "6D 00" ] && echo 1)" "two response lines"
fi
stop_sim

# watch --port: card events on the simulator's network serial port as they
# happen, in real time. The simulator takes "remove" and "insert" on its
# standard input; each is sent once watch has printed the state before it.
# Every wait is bounded (30 s), nothing is timed.
fifo=$(mktemp -u)
mkfifo "$fifo"
exec 7<>"$fifo"
sim_stdin=$fifo start_sim rfc2217 --rfc2217 0 --commands
if [ -n "$device" ]; then
  timeout 60 "$vx7" -q watch --port "$device" --count 2 >"$outf" 2>"$errf" </dev/null &
  watcher=$!
  lines() {  # lines N: wait until watch has printed N lines
    for _ in $(seq 300); do [ "$(wc -l <"$outf")" -ge "$1" ] && return 0; sleep 0.1; done
    return 1
  }
  lines 2 && echo remove >&7 && lines 3 && echo insert >&7
  wait "$watcher"
  got=$?
  report "watch --port" "$([ "$got" = 0 ] && [ "$(events)" = "card slot: card present|SAM slot: card present|\
card slot: card removed|card slot: card inserted|" ] && echo 1)" "exit $got, both slots, then the card out and in"
fi
stop_sim
# The reader unplugged and plugged back while watch --port runs: both are
# said, the reader is started again, its slots' states said anew, and a
# later card change still seen.
sim_stdin=$fifo start_sim rfc2217 --rfc2217 0 --commands
if [ -n "$device" ]; then
  timeout 90 "$vx7" -q watch --port "$device" --count 3 >"$outf" 2>"$errf" </dev/null &
  watcher=$!
  lines 2 && echo unplug >&7 && lines 3 && echo replug >&7 && lines 6 && echo remove >&7
  wait "$watcher"
  got=$?
  report "watch --port, unplugged and back" "$([ "$got" = 0 ] && [ "$(events)" = "card slot: card present|\
SAM slot: card present|reader: unplugged|reader: plugged in|card slot: card present|SAM slot: card present|\
card slot: card removed|" ] && echo 1)" "exit $got, unplugged, back with both slots, then the card out"
fi
stop_sim
exec 7>&-
rm -f "$fifo"
check "rfc2217 nobody listening" 1 "Connection refused" "$vx7" apdu --port "${device:-rfc2217://127.0.0.1:9}" 0084000008
check "rfc2217 malformed" 1 "rfc2217://HOST:PORT" "$vx7" apdu --port rfc2217://nowhere 0084000008
exit $fail
