"""APDUs through pcscd to the simulated reader on a serial device.

Usage: tty.py READER [RATE-CODE]
Connects to READER (T=1); with RATE-CODE (1 = 38400, 2 = 19200, 3 = 9600
bit/s) first moves the line to that rate with the reader's vendor control.
Then three GET CHALLENGEs, each checked for 8 bytes and 90 00. Exit status 1
on a failure.
"""
import sys

from smartcard.System import readers
from smartcard.CardConnection import CardConnection
from smartcard.scard import SCARD_CTL_CODE


def main():
    name = sys.argv[1]
    found = {str(r): r for r in readers()}
    if name not in found:
        print(f"FAIL: no reader {name!r} among {sorted(found)}")
        sys.exit(1)
    connection = found[name].createConnection()
    connection.connect(CardConnection.T1_protocol)
    if len(sys.argv) > 2:
        code = int(sys.argv[2])
        answer = connection.control(SCARD_CTL_CODE(0x802), [0x80, 0x00, code])  # SET_BAUD_RATE
        if not answer or answer[0] != 0:
            print(f"FAIL: the reader refused rate code {code}: {answer}")
            sys.exit(1)
    for _ in range(3):
        data, sw1, sw2 = connection.transmit([0x00, 0x84, 0x00, 0x00, 0x08])
        if (sw1, sw2) != (0x90, 0x00) or len(data) != 8:
            print(f"FAIL: GET CHALLENGE answered {sw1:02X}{sw2:02X} with {len(data)} bytes")
            sys.exit(1)
    connection.disconnect()
    print("tty.py: 3 GET CHALLENGE" + (f" after rate code {sys.argv[2]}" if len(sys.argv) > 2 else ""))


if __name__ == "__main__":
    main()
