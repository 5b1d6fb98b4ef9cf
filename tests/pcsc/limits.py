"""Commands longer than the reader takes, through pcscd.

Usage: limits.py FRIENDLYNAME
The card slot reports the longest command it takes (SCARD_ATTR_MAXINPUT);
a 65,544-byte command (the longest extended APDU) and a 70,000-byte one each
fail at once with a clear code, while a client on the SAM slot exchanges
APDUs all along without an error; the card slot works on afterwards.
"""
import sys
import threading
import time

from smartcard.scard import (SCARD_ATTR_MAXINPUT, SCARD_PCI_T0, SCARD_PCI_T1, SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1,
                             SCARD_S_SUCCESS, SCARD_SCOPE_USER, SCARD_SHARE_SHARED, SCARD_LEAVE_CARD, SCardConnect,
                             SCardDisconnect, SCardEstablishContext, SCardGetAttrib, SCardGetErrorMessage,
                             SCardReleaseContext, SCardTransmit)

from clients import GET_CHALLENGE, check


def connect(context, reader, protocol):
    hresult, card, active = SCardConnect(context, reader, SCARD_SHARE_SHARED, protocol)
    check(hresult == SCARD_S_SUCCESS, f"{reader}: connect: {SCardGetErrorMessage(hresult)}")
    return card


def main():
    name = sys.argv[1]
    hresult, context = SCardEstablishContext(SCARD_SCOPE_USER)
    check(hresult == SCARD_S_SUCCESS, "no context")
    card = connect(context, name + " 00 00", SCARD_PROTOCOL_T1)
    sam = connect(context, name + " 00 01", SCARD_PROTOCOL_T0)

    hresult, value = SCardGetAttrib(card, SCARD_ATTR_MAXINPUT)
    check(hresult == SCARD_S_SUCCESS and len(value) == 4, f"SCARD_ATTR_MAXINPUT: {SCardGetErrorMessage(hresult)}")
    longest = int.from_bytes(bytes(value), "little")
    print("longest command:", longest)
    check(0 < longest < 65544, "the longest command should be below the longest extended APDU")

    errors, rounds, stop = [], [0], threading.Event()

    def sam_client():
        while not stop.is_set():
            hresult, response = SCardTransmit(sam, SCARD_PCI_T0, GET_CHALLENGE)
            if hresult != SCARD_S_SUCCESS or response[-2:] != [0x90, 0x00]:
                errors.append((hresult, response))
            rounds[0] += 1

    thread = threading.Thread(target=sam_client)
    thread.start()
    time.sleep(0.5)
    for length in (65544, 70000):
        command = [0x00, 0xD6, 0x00, 0x00, 0x00, (length - 7) >> 8 & 0xFF, (length - 7) & 0xFF] + [0x5A] * (length - 7)
        start = time.monotonic()
        hresult, response = SCardTransmit(card, SCARD_PCI_T1, command)
        took = time.monotonic() - start
        print(f"{length}-byte command: {SCardGetErrorMessage(hresult)} (0x{hresult & 0xFFFFFFFF:08X}) in {took:.3f} s")
        check(hresult != SCARD_S_SUCCESS, f"a {length}-byte command was taken")
        check(took < 1.0, f"a {length}-byte command took {took:.1f} s to be refused")
    time.sleep(0.5)
    stop.set()
    thread.join()
    print(f"SAM slot: {rounds[0]} APDUs meanwhile, {len(errors)} errors")
    check(not errors, f"the SAM slot noticed: {errors[:3]}")
    check(rounds[0] > 0, "no APDU on the SAM slot meanwhile")
    hresult, response = SCardTransmit(card, SCARD_PCI_T1, GET_CHALLENGE)
    check(hresult == SCARD_S_SUCCESS and response[-2:] == [0x90, 0x00], "the card slot does not work afterwards")
    SCardDisconnect(card, SCARD_LEAVE_CARD)
    SCardDisconnect(sam, SCARD_LEAVE_CARD)
    SCardReleaseContext(context)
    print("PASS")


if __name__ == "__main__":
    main()
