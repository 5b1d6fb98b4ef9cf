"""pyscard client of the VX710RD reader through pcscd.

Usage: exchange.py FRIENDLYNAME
Connects to the card slot (the simulator's default T=1 card) and to the SAM
slot (its T=0 SAM), checks each ATR against the simulator's card (historical
bytes "SIM T1" / "SIM SAM") and exchanges APDUs whose answers are known from
the simulated file system: EF 0001 under the MF holds byte i = i mod 256 and
DF 5000 / EF 5001 holds "SIMULATED CARD  ". Under T=0 the case 4 SELECT with
FCI comes back through 61xx and GET RESPONSE. Exit status 0 when all held.
"""
import sys

from smartcard.System import readers
from smartcard.CardConnection import CardConnection

from clients import check


def hexs(data):
    return " ".join(f"{b:02X}" for b in data)


def send(reader, connection, apdu, want_data=None, want_sw=(0x90, 0x00), want_length=None):
    data, sw1, sw2 = connection.transmit(apdu)
    print(f"{reader}: {hexs(apdu)} -> {hexs(data)} SW {sw1:02X}{sw2:02X}")
    check((sw1, sw2) == want_sw, f"{reader}: status word {sw1:02X}{sw2:02X}, wanted {want_sw[0]:02X}{want_sw[1]:02X}")
    if want_data is not None:
        check(data == list(want_data), f"{reader}: data {hexs(data)}, wanted {hexs(want_data)}")
    if want_length is not None:
        check(len(data) == want_length, f"{reader}: {len(data)} data bytes, wanted {want_length}")
    return data, sw1, sw2


def exchange(reader, protocol, historical):
    connection = reader.createConnection()
    connection.connect(protocol)
    atr = connection.getATR()
    print(f"{reader}: ATR {hexs(atr)}")
    check(atr and atr[0] in (0x3B, 0x3F), f"{reader}: not an answer-to-reset: {atr}")
    check(historical in bytes(atr), f"{reader}: ATR does not hold the historical bytes {historical!r}")
    check(connection.getProtocol() == protocol, f"{reader}: protocol {connection.getProtocol()} instead of {protocol}")
    send(reader, connection, [0x00, 0x84, 0x00, 0x00, 0x08], want_length=8)
    send(reader, connection, [0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x01])
    send(reader, connection, [0x00, 0xB0, 0x00, 0x00, 0x10], want_data=range(16))
    send(reader, connection, [0x00, 0xB0, 0x01, 0x10, 0x08], want_data=range(0x10, 0x18))  # offset 272
    send(reader, connection, [0x00, 0xA4, 0x00, 0x0C, 0x02, 0x50, 0x00])
    send(reader, connection, [0x00, 0xA4, 0x00, 0x0C, 0x02, 0x50, 0x01])
    send(reader, connection, [0x00, 0xB0, 0x00, 0x00, 0x10], want_data=b"SIMULATED CARD  ")
    # Case 4: SELECT the MF with its FCI. Under T=0 the card says 61xx and the
    # application fetches the FCI with GET RESPONSE.
    data, sw1, sw2 = connection.transmit([0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00, 0x00])
    print(f"{reader}: SELECT MF with FCI -> {hexs(data)} SW {sw1:02X}{sw2:02X}")
    if protocol == CardConnection.T0_protocol:
        check(sw1 == 0x61 and not data, f"{reader}: T=0 case 4 without 61xx")
        data, sw1, sw2 = send(reader, connection, [0x00, 0xC0, 0x00, 0x00, sw2], want_length=sw2)
    check((sw1, sw2) == (0x90, 0x00) and data and data[0] == 0x62, f"{reader}: no FCI template for the MF")
    send(reader, connection, [0x00, 0x99, 0x00, 0x00], want_sw=(0x6D, 0x00))  # unknown instruction
    connection.disconnect()


def main():
    name = sys.argv[1]
    found = {str(r): r for r in readers()}
    print("readers:", sorted(found))
    card, sam = found.get(name + " 00 00"), found.get(name + " 00 01")
    check(card is not None and sam is not None, f"both slots of {name!r} expected")
    exchange(card, CardConnection.T1_protocol, b"SIM T1")
    exchange(sam, CardConnection.T0_protocol, b"SIM SAM")
    print("PASS")


if __name__ == "__main__":
    main()
