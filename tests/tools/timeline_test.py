#!/usr/bin/python3
"""vx7's --timeline files against the Trace Event format and against the run
they record.

Usage: timeline_test.py VX7

The format checks are what Perfetto and Chromium's trace viewer rely on:
a JSON object with a traceEvents array; for every phase its required fields;
begin and end events balanced and in time order per thread; complete events
with a duration of zero or more, nesting on their thread; names for every
process and thread that has events. The content checks follow `vx7 demo`,
a known short run: its requests, the line's frames and exchanges, the cards.
"""
import json
import os
import subprocess
import sys
import tempfile

VX7 = sys.argv[1]
failures = []


def check(what, ok, detail=""):
    if not ok:
        failures.append(what + (": " + detail if detail else ""))
        print("FAIL " + what + (": " + detail if detail else ""))


def run(*args):
    return subprocess.run([VX7, *args], capture_output=True, text=True, timeout=300)


def validate(path):
    """Checks the file against the format; returns the events."""
    with open(path, "rb") as f:
        doc = json.loads(f.read())  # valid JSON, or the test fails here
    check(path + ": an object with traceEvents", isinstance(doc, dict) and isinstance(doc.get("traceEvents"), list))
    events = doc["traceEvents"]
    named_processes, named_threads, used = set(), set(), set()
    stacks, last_ts, slices = {}, {}, {}
    end_of_run = max((e["ts"] + e.get("dur", 0) for e in events if "ts" in e), default=0)
    for n, e in enumerate(events):
        where = "%s event %d %s" % (path, n, json.dumps(e)[:160])
        ph = e.get("ph")
        check(where + ": phase", ph in ("X", "B", "E", "i", "M"))
        check(where + ": pid and tid are integers",
              isinstance(e.get("pid"), int) and isinstance(e.get("tid"), int))
        check(where + ": name", isinstance(e.get("name"), str) and e["name"] != "")
        key = (e.get("pid"), e.get("tid"))
        if ph == "M":
            check(where + ": known metadata",
                  e["name"] in ("process_name", "thread_name", "process_sort_index", "thread_sort_index"))
            check(where + ": metadata args", isinstance(e.get("args"), dict))
            if e["name"] == "process_name":
                named_processes.add(e["pid"])
            if e["name"] == "thread_name":
                named_threads.add(key)
            continue
        check(where + ": ts in whole microseconds", isinstance(e.get("ts"), int) and e["ts"] >= 0)
        check(where + ": category", isinstance(e.get("cat"), str))
        if "args" in e:
            check(where + ": args is an object", isinstance(e["args"], dict))
        if ph == "i":
            check(where + ": instant scope", e.get("s") in ("g", "p", "t"))
            if e.get("s") == "g":
                continue
        used.add(key)
        if ph == "X":
            check(where + ": dur >= 0", isinstance(e.get("dur"), int) and e["dur"] >= 0)
            check(where + ": ends within the run", e["ts"] + e["dur"] <= end_of_run)
            slices.setdefault(key, []).append((e["ts"], e["ts"] + e["dur"], e["name"]))
        if ph in ("B", "E"):
            check(where + ": begin and end in time order on their thread", e["ts"] >= last_ts.get(key, 0))
            last_ts[key] = e["ts"]
            stack = stacks.setdefault(key, [])
            if ph == "B":
                stack.append(e)
            else:
                check(where + ": an end with a begin", bool(stack))
                if stack:
                    b = stack.pop()
                    check(where + ": ends what it began", b["name"] == e["name"] and b["ts"] <= e["ts"])
    for key, stack in stacks.items():
        check("%s: begin without end on %s" % (path, key), not stack, str([b["name"] for b in stack]))
    for key in used:
        check("%s: thread %s has a name" % (path, key), key in named_threads)
        check("%s: process %s has a name" % (path, key[0]), key[0] in named_processes)
    # Complete events of one thread nest: each lies inside the one open or after it.
    for key, spans in slices.items():
        spans.sort(key=lambda s: (s[0], -s[1]))
        open_ = []
        for start, end, name in spans:
            while open_ and open_[-1][1] <= start and not (open_[-1][1] == start == end):
                open_.pop()
            check("%s: %s on %s nests" % (path, name, key), not open_ or end <= open_[-1][1],
                  "%r inside %r" % ((start, end, name), open_[-1] if open_ else None))
            open_.append((start, end, name))
    return events


def tracks(events):
    processes = {e["pid"]: e["args"]["name"] for e in events if e["ph"] == "M" and e["name"] == "process_name"}
    threads = {(e["pid"], e["tid"]): e["args"]["name"] for e in events
               if e["ph"] == "M" and e["name"] == "thread_name"}
    return processes, threads


def row(threads, e):
    """The row's name without the number of a further row: 'application (2)' is 'application'."""
    name = threads[(e["pid"], e["tid"])]
    return name.split(" (")[0]


with tempfile.TemporaryDirectory() as tmp:
    # ---- a known short run
    demo = os.path.join(tmp, "demo.json")
    r = run("-q", "demo", "--timeline", demo)
    check("vx7 demo --timeline exits 0", r.returncode == 0, r.stderr)
    events = validate(demo)
    processes, threads = tracks(events)
    check("demo: the kernel and the line", sorted(processes.values()) ==
          ["emulated kernel", "line \\Device\\Serial1"], str(processes))
    kernel = [p for p, n in processes.items() if n == "emulated kernel"][0]
    line = [p for p, n in processes.items() if n != "emulated kernel"][0]

    requests = [e for e in events if e.get("cat") == "request"]
    transmits = [e for e in requests if e["name"] == "IOCTL_SMARTCARD_TRANSMIT"]
    check("demo: five transmissions, each a slice of an application thread that succeeded",
          len(transmits) == 5 and all(row(threads, e) == "application" and
                                      e["args"]["status"] == "STATUS_SUCCESS (0x00000000)" for e in transmits),
          str([(row(threads, e), e["args"]) for e in transmits]))
    starts = [e for e in requests if e["name"] == "IRP_MJ_PNP IRP_MN_START_DEVICE"]
    check("demo: the start on the pnp manager's thread, sent to the reader's stack",
          len(starts) == 1 and row(threads, starts[0]) == "pnp manager", str(starts))
    writes = [e for e in requests if e["name"] == "IRP_MJ_WRITE"]
    check("demo: serial writes sent to \\Device\\Serial1",
          writes and all(e["args"]["sent to"] == "\\Device\\Serial1" for e in writes))
    check("demo: every request slice closed with a status",
          all("status" in e["args"] and e["pid"] == kernel for e in requests))
    pending = [e for e in requests if e["args"]["status"] == "not completed at the end of the run"]
    check("demo: the only request left at the end is card tracking's wait on the port",
          all(e["name"] == "IOCTL_SERIAL_WAIT_ON_MASK" for e in pending), str(pending))
    timers = [e for e in events if e.get("cat") == "timer"]
    check("demo: timers, each ended", timers and all(
        e["args"]["ended"] in ("expired", "cancelled", "still set at the end of the run") for e in timers))

    frames = [e for e in events if e.get("cat") == "frame"]
    first = min(frames, key=lambda e: e["ts"])
    check("demo: the first frame is the driver's READER_TYPE, at 3 s on the host-to-reader row",
          first["name"] == "READER_TYPE" and first["ts"] == 3000000 and
          row(threads, first) == "host to reader" and first["args"]["bytes"] == "10 02 60 00 00 60 10 03",
          json.dumps(first))
    # 8 characters of 10 bits at 19200 bit/s
    check("demo: the frame lasts its characters", first["dur"] == round(8 * 10 / 19200 * 1e6), str(first["dur"]))
    replies = [e for e in frames if row(threads, e) == "reader to host"]
    check("demo: the reader's TYPE reply follows", replies and min(replies, key=lambda e: e["ts"])["name"] == "TYPE")
    exchanges = [e for e in events if e.get("cat") == "exchange"]
    check("demo: one exchange per command frame",
          len(exchanges) == len([e for e in frames if row(threads, e) == "host to reader"]))
    for x in exchanges:
        inside = [f for f in frames if x["ts"] <= f["ts"] and f["ts"] + f["dur"] <= x["ts"] + x["dur"]]
        check("demo: exchange %s at %s holds its command and reply" % (x["name"], x["ts"]), len(inside) == 2,
              str(inside))
    card_exchanges = [x for x in exchanges if x["name"] == "CARD_EXCHANGE"]
    for t in transmits:
        check("demo: the transmission at %s holds a card exchange on the line" % t["ts"],
              any(t["ts"] <= x["ts"] and x["ts"] + x["dur"] <= t["ts"] + t["dur"] for x in card_exchanges))

    presence = [e for e in events if e.get("cat") == "card" and e["ph"] == "B"]
    check("demo: three cards in the card slot, the SAM throughout",
          [row(threads, e) for e in presence].count("card slot") == 3 and
          [row(threads, e) for e in presence].count("SAM slot") == 1, str(presence))
    inserts = [e for e in events if e["ph"] == "i" and e["name"] == "INSERT" and e["pid"] == line]
    check("demo: the insertions as reader events", len(inserts) == 3)

    again = os.path.join(tmp, "again.json")
    run("-q", "demo", "--timeline", again)
    with open(demo, "rb") as a, open(again, "rb") as b:
        check("demo: the same seed writes the same timeline", a.read() == b.read())

    # ---- an explored scenario: two readers under faults
    explored = os.path.join(tmp, "explore.json")
    r = run("explore", "--seed", "3", "--timeline", explored)
    check("vx7 explore --seed 3 --timeline exits 0", r.returncode == 0, r.stdout + r.stderr)
    events = validate(explored)
    processes, threads = tracks(events)
    check("explore: a line per reader", sorted(processes.values()) ==
          ["emulated kernel", "line \\Device\\Serial1", "line \\Device\\Serial2"], str(processes))

    # ---- usage
    r = run("demo", "--timeline", os.path.join(tmp, "no", "such", "dir.json"))
    check("an unwritable timeline fails the run", r.returncode == 1 and "cannot write the timeline" in r.stderr,
          "%d %s" % (r.returncode, r.stderr))
    r = run("info", "--port", "/dev/null", "--timeline", os.path.join(tmp, "x.json"))
    check("--timeline with --port is a usage error", r.returncode == 2, r.stderr)
    r = run("explore", "--seeds", "1..2", "--timeline", os.path.join(tmp, "x.json"))
    check("explore --seeds with --timeline is a usage error", r.returncode == 2, r.stderr)

print("%d failure(s)" % len(failures))
sys.exit(1 if failures else 0)
