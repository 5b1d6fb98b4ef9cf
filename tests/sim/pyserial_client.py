"""pyserial's RFC 2217 client against the simulator's network serial port.

Usage: pyserial_client.py rfc2217://HOST:PORT [pty]
With "pty" the server is ser2net in front of the simulator's pseudo-terminal,
which has neither modem lines nor a rate: only the exchange is checked.
Opens the port as a stock client does (which needs the server's modem state
from the start), checks the reader's presence (DSR) and its card (CTS),
raises DTR, and asks for the reader type at the reader's rate (19200 bit/s):
a frame comes back. At 9600 bit/s the reader's UART reads garbage: no frame
comes back, and the reader answers again once the rate is right.
"""
import sys
import time

import serial

READER_TYPE = bytes([0x10, 0x02, 0x60, 0x00, 0x00, 0x60, 0x10, 0x03])


def check(condition, message):
    if not condition:
        print("FAIL:", message)
        sys.exit(1)


def ask(port, seconds):
    port.reset_input_buffer()
    port.write(READER_TYPE)
    got = b""
    end = time.monotonic() + seconds
    while time.monotonic() < end and not (got.startswith(b"\x10\x02") and got.endswith(b"\x10\x03")):
        got += port.read(64)
    return got


def main():
    port = serial.serial_for_url(sys.argv[1], baudrate=19200, timeout=0.1)
    if sys.argv[2:] == ["pty"]:
        reply = ask(port, 3)
        print("19200:", reply.hex(" "))
        check(reply[:3] == b"\x10\x02\x60", "no reader-type reply through the pseudo-terminal")
        port.close()
        print("PASS")
        return
    check(port.dsr, "DSR low: the reader should be present")
    check(port.cts, "CTS low: the simulated card should be in")
    port.dtr = True
    port.rts = True
    time.sleep(2.5)  # the reader boots after DTR rises
    reply = ask(port, 3)
    print("19200:", reply.hex(" "))
    check(reply[:3] == b"\x10\x02\x60", "no reader-type reply at the reader's rate")
    port.baudrate = 9600
    reply = ask(port, 1)
    print(" 9600:", reply.hex(" "))
    check(b"\x10\x02\x60" not in reply, "the reader understood a frame sent at the wrong rate")
    port.baudrate = 19200
    time.sleep(0.3)  # the reader drops the unfinished garbage
    reply = ask(port, 3)
    print("19200:", reply.hex(" "))
    check(reply[:3] == b"\x10\x02\x60", "no reply once the rate is right again")
    port.close()
    print("PASS")


if __name__ == "__main__":
    main()
