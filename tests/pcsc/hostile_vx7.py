"""vx7 apdu --port against network serial port servers that misbehave.

Usage: hostile_vx7.py VX7 MODE=URL...
Runs one GET CHALLENGE per server, all at once, each through a vx7 process
of its own: every run ends within its bound (the connection, the
negotiation and the reader's start are bounded; a reader that does not start
is said so), a server that refuses to play fails with a clear message, and
one whose only fault is its timing answers. Then the memory of a long run
against the server that sends its replies at a second per character: as
high after 60 APDUs as after 5.
"""
import os
import subprocess
import sys
import threading
import time

from clients import check

# The longest a run may take: the connection (5 s), the negotiation (2 s
# for the option, 2 s for the modem lines), the reader's start (6 s), and
# the card's reset and command against a slow line.
BOUND_S = 25
# What each server must lead to: None when either end is right (the reader
# may or may not start behind it), else whether the APDU is answered, and a
# text the failure names.
EXPECTED = {
    "garbage": (False, ""),
    "silence": (False, "no reader answering"),
    "midframe": (False, "the connection closed"),
    "slow-chars": (True, ""),
    "ahead": None,
    "trickle": None,
}
# A reply whose characters each took the second the server claims would take
# half a minute: the character times must have been the line's own.
SLOW_CHARS_S = 12


def run(command):
    """(exit status, seconds, output, peak RSS in kB) of one vx7 run."""
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = b""

    def read():
        nonlocal output
        output = process.stdout.read()
    reader = threading.Thread(target=read)
    reader.start()
    try:
        _, status, usage = os.wait4(process.pid, 0)
    finally:
        reader.join()
    took = time.monotonic() - start
    return os.waitstatus_to_exitcode(status), took, output.decode(errors="replace").strip(), usage.ru_maxrss


def main():
    vx7 = sys.argv[1]
    servers = dict(arg.split("=", 1) for arg in sys.argv[2:])
    results = {}

    def one(mode, url):
        results[mode] = run(["timeout", "-s", "KILL", str(BOUND_S + 30), vx7, "-q", "apdu", "--port", url,
                             "0084000008"])
    threads = [threading.Thread(target=one, args=item) for item in servers.items()]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for mode in servers:
        status, took, output, _ = results[mode]
        print(f"{mode}: exit {status} in {took:.1f} s: {output.splitlines()[-1] if output else ''}")
        check(took <= BOUND_S, f"{mode}: vx7 apdu --port took {took:.1f} s, more than {BOUND_S} s")
        expected = EXPECTED[mode]
        if expected is None:
            check(status in (0, 1), f"{mode}: exit status {status}")
            continue
        answered, text = expected
        if answered:
            check(status == 0 and output.endswith("90 00"), f"{mode}: no answer: {output}")
        else:
            check(status == 1, f"{mode}: exit status {status}, not 1: {output}")
            check(text in output, f"{mode}: the failure does not say '{text}': {output}")
    if "slow-chars" in servers:
        took = results["slow-chars"][1]
        check(took < SLOW_CHARS_S, f"slow-chars: {took:.1f} s: the far end's character times were taken")
    # The sanitizers keep freed memory in quarantine: the plain build only.
    if "slow-chars" in servers and os.environ.get("VX7_HOSTILE_MEMORY", "1") == "1":
        # Memory: a long run grows no more than a short one.
        peaks = {}
        for count in (5, 60):
            path = f"/tmp/hostile-apdus-{os.getpid()}-{count}"
            with open(path, "w") as f:
                f.write("0084000008\n" * count)
            status, took, output, peak = run([vx7, "-q", "apdu", "--port", servers["slow-chars"], "--file", path])
            os.unlink(path)
            check(status == 0 and output.count("90 00") == count, f"{count} APDUs: exit {status}: {output[-200:]}")
            peaks[count] = peak
        print(f"vx7 peak memory: {peaks[5]} kB after 5 APDUs, {peaks[60]} kB after 60")
        check(peaks[60] - peaks[5] < 1024, "vx7's memory grows with the APDUs")
    print("PASS")


if __name__ == "__main__":
    main()
