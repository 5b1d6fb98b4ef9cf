"""The reader's vendor controls through pcscd, allowed or not.

Usage: controls.py FRIENDLYNAME allowed|refused
Any client can send a control; those that change the reader for every
client (the line rate, and the reader's own commands carried by the
memory-card transmit) are refused unless the reader's reader.conf entry says
controls:all. The others (the reader's identification, the memory-card
command set) are always served. With the controls allowed, the line moves to
38400 bit/s and back, and the card answers at each rate.
"""
import sys

from smartcard.scard import (SCARD_CTL_CODE, SCARD_E_UNSUPPORTED_FEATURE, SCARD_PCI_T1, SCARD_PROTOCOL_T1,
                             SCARD_S_SUCCESS, SCARD_SCOPE_USER, SCARD_SHARE_SHARED, SCARD_LEAVE_CARD, SCardConnect,
                             SCardControl, SCardDisconnect, SCardEstablishContext, SCardGetErrorMessage,
                             SCardReleaseContext, SCardTransmit)

from clients import GET_CHALLENGE, check

MEM_TRANSMIT, GET_READER_TYPE, SET_BAUD_RATE = (SCARD_CTL_CODE(n) for n in (2048, 2049, 2050))
# (what, code, input, changes the reader for every client)
CASES = [
    ("reader identification", GET_READER_TYPE, [], False),
    ("memory card: information", MEM_TRANSMIT, [0x04, 0x00, 0x00], False),
    ("memory card: read 4 bytes", MEM_TRANSMIT, [0x01, 0x00, 0x00, 0x04], False),
    ("the reader's rate command through the memory-card transmit", MEM_TRANSMIT, [0x80, 0x00, 0x02], True),
    ("line rate 38400 bit/s", SET_BAUD_RATE, [0x80, 0x00, 0x01], True),
    ("line rate 19200 bit/s", SET_BAUD_RATE, [0x80, 0x00, 0x02], True),
]


def main():
    name, mode = sys.argv[1], sys.argv[2]
    allowed = mode == "allowed"
    hresult, context = SCardEstablishContext(SCARD_SCOPE_USER)
    check(hresult == SCARD_S_SUCCESS, "no context")
    hresult, card, _ = SCardConnect(context, name + " 00 00", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1)
    check(hresult == SCARD_S_SUCCESS, f"connect: {SCardGetErrorMessage(hresult)}")
    for what, code, data, for_everybody in CASES:
        hresult, response = SCardControl(card, code, data)
        print(f"{what}: {SCardGetErrorMessage(hresult)} {bytes(response).hex(' ')}")
        if for_everybody and not allowed:
            check(hresult == SCARD_E_UNSUPPORTED_FEATURE, f"{what}: not refused")
            continue
        check(hresult == SCARD_S_SUCCESS, f"{what}: {SCardGetErrorMessage(hresult)}")
        if code == SET_BAUD_RATE:
            check(response[:1] == [0x00], f"{what}: the reader did not accept it: {response}")
        if code == GET_READER_TYPE:
            check(len(response) == 16, f"{what}: {len(response)} bytes, not 16")
        # The card answers at whatever rate the line now runs.
        hresult, answer = SCardTransmit(card, SCARD_PCI_T1, GET_CHALLENGE)
        check(hresult == SCARD_S_SUCCESS and answer[-2:] == [0x90, 0x00], f"after {what}: the card does not answer")
    SCardDisconnect(card, SCARD_LEAVE_CARD)
    SCardReleaseContext(context)
    print("PASS")


if __name__ == "__main__":
    main()
