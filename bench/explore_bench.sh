#!/usr/bin/env bash
# vx7 explore's throughput: scenarios per CPU second (of every process of the
# run: the command, its workers and their children) and per wall second,
# with --jobs 1 and --jobs 2 over the same seeds, with the load average
# beside each figure (a shared machine's wall time says little; its CPU time
# still does). Given a second vx7 (a build of the base of a change), it runs
# the same seeds in rounds that alternate the two, prints the ratio of their
# medians and checks that both found the same: scenarios, failures, requests
# and virtual time.
#
# Usage: bench/explore_bench.sh [VX7] [OTHER-VX7] [SEEDS] [ROUNDS]
#   VX7 defaults to build/tools/vx7, SEEDS to 1..2000, ROUNDS to 3.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
vx7=$(realpath "${1:-$root/build/tools/vx7}")
other=${2:-}
seeds=${3:-1..2000}
rounds=${4:-3}
[ -n "$other" ] && other=$(realpath "$other")
py=/usr/bin/python3
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# run LABEL VX7 JOBS ROUND: one run; appends "label jobs cpu wall load" to
# $out/figures and keeps its JSON summary.
run() {
  local label=$1 program=$2 jobs=$3 round=$4
  local load start end cpu
  load=$(cut -d' ' -f1 /proc/loadavg)
  start=$(date +%s.%N)
  # The CPU of the subshell's children: the run and everything it forked.
  cpu=$( (
    "$program" explore --seeds "$seeds" --jobs "$jobs" --json >"$out/$label-$jobs-$round.json" || true
    times
  ) | awk 'NR == 2 { n = split($0, t, /[ ms]+/); print t[1] * 60 + t[2] + t[3] * 60 + t[4] }')
  end=$(date +%s.%N)
  echo "$label $jobs $cpu $(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }') $load" >>"$out/figures"
}

labels=(this)
[ -n "$other" ] && labels+=(other)
for ((round = 1; round <= rounds; round++)); do
  for jobs in 1 2; do
    run this "$vx7" "$jobs" "$round"
    [ -n "$other" ] && run other "$other" "$jobs" "$round"
  done
done

"$py" - "$out" "$seeds" "${labels[@]}" <<'EOF'
import json, statistics, sys, glob, os
out, seeds, labels = sys.argv[1], sys.argv[2], sys.argv[3:]
rows = [line.split() for line in open(os.path.join(out, "figures"))]
def summary(label):
    docs = [json.load(open(f)) for f in sorted(glob.glob(os.path.join(out, f"{label}-*.json")))]
    keys = ("scenarios", "failed", "requests", "virtual_time_s")
    found = {tuple(d.get(k) for k in keys) for d in docs}
    return found, keys
medians = {}
print(f"vx7 explore --seeds {seeds}: medians of {len(rows) // (2 * len(labels))} round(s)")
print(f"{'build':6} {'jobs':>4} {'CPU s':>7} {'sc/CPU s':>9} {'wall s':>7} {'sc/wall s':>9}  load average at each start")
for label in labels:
    found, keys = summary(label)
    scenarios = next(iter(found))[0] or 0
    for jobs in ("1", "2"):
        mine = [r for r in rows if r[0] == label and r[1] == jobs]
        cpu = statistics.median(float(r[2]) for r in mine)
        wall = statistics.median(float(r[3]) for r in mine)
        medians[(label, jobs)] = (cpu, wall, scenarios)
        loads = " ".join(r[4] for r in mine)
        print(f"{label:6} {jobs:>4} {cpu:7.2f} {scenarios / cpu:9.1f} {wall:7.2f} {scenarios / wall:9.1f}  {loads}")
    if len(found) != 1:
        print(f"{label}: the runs disagree: {sorted(found)}")
for label in labels:
    c1, w1, _ = medians[(label, "1")]
    c2, w2, _ = medians[(label, "2")]
    print(f"{label}: --jobs 2 runs {w1 / w2:.2f} times as many scenarios per wall second as --jobs 1")
if len(labels) == 2:
    for jobs in ("1", "2"):
        a, b = medians[("this", jobs)], medians[("other", jobs)]
        print(f"--jobs {jobs}: this build runs {b[0] / a[0]:.2f} times as many scenarios per CPU second as the other")
    mine, keys = summary("this")
    theirs, _ = summary("other")
    if mine == theirs and len(mine) == 1:
        print("both found the same: " + ", ".join(f"{k} {v}" for k, v in zip(keys, next(iter(mine)))))
    else:
        print(f"the builds found different things: this {sorted(mine)}, other {sorted(theirs)}")
        sys.exit(1)
EOF
