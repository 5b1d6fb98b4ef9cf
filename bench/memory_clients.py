"""Memory of pcscd over many PC/SC clients, one after another.

Usage: memory_clients.py READER PCSCD-PID CLIENTS APDUS WARMUP RATE [NAME=PID...]
Each client establishes its own context (so pcscd serves it on a new
thread), connects to READER (T=1), sets the line to RATE bit/s with the
reader's vendor control (the first client only; with a list such as
"9600,38400" each client the next rate of it, in turn; 0: never), sends
APDUS GET CHALLENGE, disconnects and releases its context. pcscd's resident
set (and that of each further process named) is read after each client;
prints one line "client N rss_kb R arenas A [NAME R...]" per client (A: the
malloc arenas of pcscd's threads, their heaps as /proc/PID/maps shows them)
and the growth per client after WARMUP clients; exit status 1 when a call
fails.
"""
import sys

from smartcard.scard import (SCARD_CTL_CODE, SCARD_LEAVE_CARD, SCARD_PCI_T1, SCARD_PROTOCOL_T1, SCARD_S_SUCCESS,
                             SCARD_SCOPE_USER, SCARD_SHARE_SHARED, SCardConnect, SCardControl, SCardDisconnect,
                             SCardEstablishContext, SCardReleaseContext, SCardTransmit)

from memory import rss_kb  # bench/memory.py, beside this script

RATES = [38400, 19200, 9600, 4800, 2400, 1200]  # SET_BAUD_RATE's codes 1 to 6


def arenas(pid):
    """The malloc heaps of threads' arenas: glibc maps each at a 64 MiB boundary."""
    count = 0
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            fields = line.split()
            if len(fields) == 5 and fields[1] == "rw-p" and int(fields[0].split("-")[0], 16) % (64 << 20) == 0:
                count += 1
    return count


def check(what, rv):
    if rv != SCARD_S_SUCCESS:
        print(f"FAIL: {what}: 0x{rv & 0xFFFFFFFF:08X}")
        sys.exit(1)


def client(name, apdus, rate):
    rv, context = SCardEstablishContext(SCARD_SCOPE_USER)
    check("SCardEstablishContext", rv)
    rv, card, _ = SCardConnect(context, name, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1)
    check("SCardConnect", rv)
    if rate:
        # The reader's vendor control SET_BAUD_RATE: 80 00 and the rate's code.
        code = RATES.index(rate) + 1
        rv, answer = SCardControl(card, SCARD_CTL_CODE(0x802), [0x80, 0x00, code])
        check("SCardControl SET_BAUD_RATE", rv)
        if not answer or answer[0] != 0:
            print(f"FAIL: the reader refused {rate} bit/s")
            sys.exit(1)
    for _ in range(apdus):
        rv, response = SCardTransmit(card, SCARD_PCI_T1, [0x00, 0x84, 0x00, 0x00, 0x08])
        check("SCardTransmit", rv)
        if len(response) != 10 or response[-2:] != [0x90, 0x00]:
            print(f"FAIL: GET CHALLENGE answered {bytes(response).hex()}")
            sys.exit(1)
    check("SCardDisconnect", SCardDisconnect(card, SCARD_LEAVE_CARD))
    check("SCardReleaseContext", SCardReleaseContext(context))


def main():
    name, pid = sys.argv[1], int(sys.argv[2])
    clients, apdus, warmup = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    rates = [int(r) for r in sys.argv[6].split(",")]
    others = [(a.split("=")[0], int(a.split("=")[1])) for a in sys.argv[7:]]
    rss = [rss_kb(pid)] + [rss_kb(p) for _, p in others]
    first, first_arenas = rss, arenas(pid)
    for n in range(1, warmup + clients + 1):
        rate = rates[(n - 1) % len(rates)] if len(rates) > 1 or n == 1 else 0
        client(name, apdus, rate)
        rss = [rss_kb(pid)] + [rss_kb(p) for _, p in others]
        now_arenas = arenas(pid)
        print(f"client {n} rss_kb {rss[0]} arenas {now_arenas}" +
              "".join(f" {label} {r}" for (label, _), r in zip(others, rss[1:])), flush=True)
        if n == warmup:
            first, first_arenas = rss, now_arenas
    last = rss
    print(f"pcscd's malloc arenas of threads: {first_arenas} after the warm-up, {arenas(pid)} at the end")
    print(f"pcscd: {last[0] - first[0]} kB over {clients} clients of {apdus} APDUs after {warmup} to warm up "
          f"({first[0]} -> {last[0]} kB): {(last[0] - first[0]) / clients:.3f} kB per client")
    for (label, _), b, a in zip(others, first[1:], last[1:]):
        print(f"{label} beside pcscd: {a - b} kB over the same clients ({b} -> {a} kB): {(a - b) / clients:.3f} kB per client")


if __name__ == "__main__":
    main()
