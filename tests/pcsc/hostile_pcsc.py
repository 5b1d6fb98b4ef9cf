"""pcscd with readers behind misbehaving servers beside a good one.

Usage: hostile_pcsc.py PCSCD-PID SECONDS GOOD HOSTILE...
For SECONDS, while the handler meets the hostile servers (and starts their
readers again whenever their line comes back): GET CHALLENGE on the good
reader's card slot answers every time within the handler's bound (the
slowest is printed), pcscd answers a state query on every reader within 2 s,
a connection to each hostile reader's
card slot ends within the handler's bound for a power-up, and pcscd's memory
stays flat.
"""
import os
import sys
import threading
import time

from smartcard.scard import (SCARD_PCI_T0, SCARD_PCI_T1, SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1, SCARD_S_SUCCESS, SCARD_SCOPE_USER, SCARD_SHARE_SHARED,
                             SCARD_LEAVE_CARD, SCARD_STATE_UNAWARE, SCardConnect, SCardDisconnect,
                             SCardEstablishContext, SCardGetErrorMessage, SCardGetStatusChange, SCardListReaders,
                             SCardReleaseContext, SCardTransmit)

from clients import GET_CHALLENGE, check

# The handler's bound for a transmit (60 s) and the wait for its cancel (5 s):
# the good reader's commands are held only while the set of running readers
# changes (the SAM driver is loaded again once the requests in flight, the
# hostile readers' included, are done).
TRANSMIT_BOUND_S = 65.0
STATE_BOUND_S = 2.0
# The handler's bound for a power-up (20 s) and the wait for its cancel (5 s).
CONNECT_BOUND_S = 26.0


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    pid, seconds, good, hostile = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3], sys.argv[4:]
    hresult, context = SCardEstablishContext(SCARD_SCOPE_USER)
    check(hresult == SCARD_S_SUCCESS, "no context")
    deadline = time.monotonic() + 20
    while True:
        hresult, names = SCardListReaders(context, [])
        if hresult == SCARD_S_SUCCESS and any(n.startswith(good + " ") and n.endswith(" 00") for n in names):
            break
        check(time.monotonic() < deadline, f"{good} not listed: {names}")
        time.sleep(0.2)
    print("readers:", ", ".join(names))
    slot = [n for n in names if n.startswith(good + " ") and n.endswith(" 00")][0]
    # Its start may go on in the background past pcscd's (its slot shows no
    # card until then).
    deadline = time.monotonic() + 10
    while True:
        hresult, card, _ = SCardConnect(context, slot, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1)
        if hresult == SCARD_S_SUCCESS:
            break
        check(time.monotonic() < deadline, f"{slot}: connect: {SCardGetErrorMessage(hresult)}")
        time.sleep(0.2)

    stop, problems, connects = threading.Event(), [], []

    def hostile_client(name):
        # Its own context: a call that waits does not hold the others.
        _, ctx = SCardEstablishContext(SCARD_SCOPE_USER)
        while not stop.is_set():
            _, listed = SCardListReaders(ctx, [])
            for reader in [n for n in listed if n.startswith(name + " ")]:
                start = time.monotonic()
                hresult, handle, active = SCardConnect(ctx, reader, SCARD_SHARE_SHARED,
                                                 SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)
                took = time.monotonic() - start
                connects.append((reader, SCardGetErrorMessage(hresult), took))
                if took > CONNECT_BOUND_S:
                    problems.append(f"{reader}: connect took {took:.1f} s")
                if hresult == SCARD_S_SUCCESS:
                    SCardTransmit(handle, SCARD_PCI_T0 if active == SCARD_PROTOCOL_T0 else SCARD_PCI_T1, GET_CHALLENGE)
                    SCardDisconnect(handle, SCARD_LEAVE_CARD)
            time.sleep(0.5)
        SCardReleaseContext(ctx)

    threads = [threading.Thread(target=hostile_client, args=(name,), daemon=True) for name in hostile]
    for t in threads:
        t.start()
    end = time.monotonic() + seconds
    rounds, slowest_transmit, slowest_state, samples, sampled = 0, 0.0, 0.0, [], 0.0
    while time.monotonic() < end:
        start = time.monotonic()
        hresult, response = SCardTransmit(card, SCARD_PCI_T1, GET_CHALLENGE)
        took = time.monotonic() - start
        slowest_transmit = max(slowest_transmit, took)
        check(hresult == SCARD_S_SUCCESS and response[-2:] == [0x90, 0x00],
              f"GET CHALLENGE on {slot}: {SCardGetErrorMessage(hresult)} {response}")
        check(took <= TRANSMIT_BOUND_S, f"GET CHALLENGE on {slot} took {took:.1f} s")
        _, listed = SCardListReaders(context, [])
        start = time.monotonic()
        hresult, states = SCardGetStatusChange(context, 0, [(n, SCARD_STATE_UNAWARE) for n in listed])
        took = time.monotonic() - start
        slowest_state = max(slowest_state, took)
        check(took <= STATE_BOUND_S, f"a state query took {took:.1f} s")
        rounds += 1
        if time.monotonic() - sampled >= 0.5:
            sampled = time.monotonic()
            samples.append(rss_kb(pid))
        time.sleep(0.05)
    stop.set()
    for t in threads:
        t.join(CONNECT_BOUND_S + 5)
        check(not t.is_alive(), "a connection to a hostile reader did not end")
    SCardDisconnect(card, SCARD_LEAVE_CARD)
    SCardReleaseContext(context)
    print(f"{rounds} rounds; slowest GET CHALLENGE {slowest_transmit * 1000:.0f} ms, "
          f"slowest state query {slowest_state * 1000:.0f} ms")
    for reader in sorted({c[0] for c in connects}):
        mine = [c for c in connects if c[0] == reader]
        print(f"{reader}: {len(mine)} connections, slowest {max(c[2] for c in mine):.1f} s, last: {mine[-1][1]}")
    check(not problems, "; ".join(problems))
    print(f"pcscd RSS: {samples[0] if samples else 0} kB after the first rounds, "
          f"{samples[-1] if samples else 0} kB at the end")
    if os.environ.get("VX7_HOSTILE_MEMORY", "1") == "1":
        check(len(samples) >= 2, "too few rounds to follow pcscd's memory")
        # The second half of the rounds: no more than a stray page run's worth.
        check(samples[-1] - samples[len(samples) // 2] < 1024, f"pcscd's memory grows: {samples}")
    print("PASS")


if __name__ == "__main__":
    main()
