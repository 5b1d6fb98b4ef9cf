"""Memory growth of pcscd per APDU through the VX710RD reader.

Usage: memory.py READER PCSCD-PID WARMUP COUNT [NAME=PID...]
Connects to READER (T=1), moves the line to 38400 bit/s with the reader's
vendor control, sends WARMUP APDUs, reads pcscd's resident set size (and
that of each further process named, such as the simulator), sends COUNT
more and reads them again. Prints "rss_kb BEFORE AFTER" and the growth per
APDU of each; exit status 1 when an APDU fails.
"""
import sys

from smartcard.System import readers
from smartcard.CardConnection import CardConnection
from smartcard.scard import SCARD_CTL_CODE


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def main():
    name, pid, warmup, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    others = [(a.split("=")[0], int(a.split("=")[1])) for a in sys.argv[5:]]
    reader = {str(r): r for r in readers()}[name]
    connection = reader.createConnection()
    connection.connect(CardConnection.T1_protocol)
    answer = connection.control(SCARD_CTL_CODE(0x802), [0x80, 0x00, 0x01])  # SET_BAUD_RATE 38400
    if not answer or answer[0] != 0:
        print("FAIL: the reader refused 38400 bit/s")
        sys.exit(1)

    def run(n):
        for _ in range(n):
            data, sw1, sw2 = connection.transmit([0x00, 0x84, 0x00, 0x00, 0x08])
            if (sw1, sw2) != (0x90, 0x00) or len(data) != 8:
                print(f"FAIL: GET CHALLENGE answered {sw1:02X}{sw2:02X} with {len(data)} bytes")
                sys.exit(1)

    run(warmup)
    before = rss_kb(pid)
    others_before = [rss_kb(p) for _, p in others]
    run(count)
    after = rss_kb(pid)
    others_after = [rss_kb(p) for _, p in others]
    connection.disconnect()
    print(f"rss_kb {before} {after}")
    print(f"pcscd: {after - before} kB over {count} APDUs after {warmup} to warm up: "
          f"{(after - before) / count:.3f} kB per APDU")
    for (label, _), b, a in zip(others, others_before, others_after):
        print(f"{label} beside pcscd: {a - b} kB over {count} APDUs ({b} -> {a} kB): {(a - b) / count:.3f} kB per APDU")


if __name__ == "__main__":
    main()
