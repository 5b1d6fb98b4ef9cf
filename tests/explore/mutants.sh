#!/usr/bin/env bash
# vx7 explore against three deliberately broken builds of the reader driver: it
# must find each one within the first few hundred seeds, by the checker that
# names the fault, while the real driver passes the same seeds.
#   a) RDDERR_INCOMPLETE handed to the library: `status` (an internal code as
#      a request's status) and `verifier` (IRP_COMPLETED_WITH_UNDEFINED_STATUS).
#      An exchange ends so only when every try's reply is a frame's end with no
#      start: the lost-head family's spells of line trouble make that happen;
#   b) removal not waiting for a request of the SAM slot: the records are
#      freed under the request, the scenario's process dies (`crash`);
#   c) a request of card tracking cancelled without the hold against its
#      completion (`verifier`: IRP_USED_AFTER_FREE), found by the stops whose
#      zero wait mask the port refuses while the reader is unplugged, with
#      threads preempted; first at seed 344.
# Usage: mutants.sh VX7 DRIVER INCOMPLETE_MUTANT SAM_REMOVAL_MUTANT [TRACKING_CANCEL_MUTANT]
set -uo pipefail
vx7=$1 driver=$2 incomplete=$3 samRemoval=$4 trackingCancel=${5:-}
seeds=1..300
fail=0

run() {  # run NAME MODULE EXPECTED-CHECKER...
  local name=$1 module=$2
  shift 2
  local out
  out=$("$vx7" explore --seeds "$seeds" --jobs 2 --driver "$module" 2>&1)
  local status=$?
  last=$out
  echo "$out" | grep -E '^(FAIL|[0-9]+ scenarios)' | cut -c1-160
  if [ "$status" -ne 1 ]; then
    echo "FAIL: $name: vx7 explore exited with $status, expected 1 (failures found)"
    fail=1
  fi
  # A here-string, not a pipe: under pipefail, grep -q leaving early would fail
  # the writer of a long output (the sanitizers' reports make it long).
  for checker in "$@"; do
    if ! grep -qE "^FAIL seed [0-9]+: .*\b$checker:" <<<"$out"; then
      echo "FAIL: $name: no failure by the $checker checker in seeds $seeds"
      fail=1
    fi
  done
  # A worker ends after a failing seed (and a crash ends it): the seeds after
  # it still run, in the next one.
  if ! grep -qE "^${seeds#1..} scenarios" <<<"$out"; then
    echo "FAIL: $name: not every seed of $seeds was run"
    fail=1
  fi
  # Every failure printed comes with a replay command that names the module.
  if ! grep -q -- "--driver $module" <<<"$out"; then
    echo "FAIL: $name: no replay command with --driver"
    fail=1
  fi
}

echo "== the driver as built: no failure"
if ! "$vx7" explore --seeds "$seeds" --jobs 2 --driver "$driver" | tail -1; then
  echo "FAIL: the real driver fails seeds $seeds"
  fail=1
fi
echo "== RDDERR_INCOMPLETE handed to the library"
run incomplete "$incomplete" status verifier
echo "== removal not waiting for the SAM slot"
run sam-removal "$samRemoval" crash
if [ -n "$trackingCancel" ]; then
  echo "== a tracking request cancelled without the hold"
  # The race needs a stop or removal while tracking runs, preempted at the
  # right call: about one seed in 1,500 (first at 1241).
  seeds=1..1500
  run tracking-cancel "$trackingCancel" verifier
  if ! grep -q "IRP_USED_AFTER_FREE" <<<"$last"; then
    echo "FAIL: tracking-cancel: no IRP_USED_AFTER_FREE in seeds $seeds"
    fail=1
  fi
fi
exit $fail
