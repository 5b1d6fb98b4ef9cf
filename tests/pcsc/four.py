"""Four readers in one pcscd, through pyscard.

Usage: four.py CONTROL-FIFO NAME...
NAME... are the FRIENDLYNAMEs of the reader.conf entries; CONTROL-FIFO takes
the simulator commands of the first reader. All eight slots are listed; one
client thread a slot exchanges GET CHALLENGE on all eight at once; the first
reader is unplugged and plugged back while the other three keep exchanging
without a single error; then the first reader works again.
"""
import sys
import threading
import time

from smartcard.System import readers
from smartcard.CardConnection import CardConnection
from smartcard.Exceptions import CardConnectionException, NoCardException

from clients import GET_CHALLENGE, check, slots_of


class Client(threading.Thread):
    """Exchanges on one slot until told to stop; counts answers and errors."""

    def __init__(self, reader, protocol):
        super().__init__(daemon=True)
        self.reader, self.protocol = reader, protocol
        self.stop = threading.Event()
        self.answers, self.errors = 0, []
        self.connection = reader.createConnection()
        self.connection.connect(protocol)

    def run(self):
        while not self.stop.is_set():
            try:
                data, sw1, sw2 = self.connection.transmit(GET_CHALLENGE)
                if (sw1, sw2) != (0x90, 0x00) or len(data) != 8:
                    self.errors.append(f"{sw1:02X}{sw2:02X}")
                self.answers += 1
            except Exception as e:  # noqa: BLE001 - every failure counts
                self.errors.append(repr(e))
                time.sleep(0.1)


def start_clients(name):
    slots = sorted(slots_of(name), key=str)
    check(len(slots) == 2, f"{name}: slots {[str(s) for s in slots]}")
    clients = [Client(slots[0], CardConnection.T1_protocol), Client(slots[1], CardConnection.T0_protocol)]
    for c in clients:
        c.start()
    return clients


def stop_clients(clients):
    for c in clients:
        c.stop.set()
    for c in clients:
        c.join()
        c.connection.disconnect()


def main():
    control, names = sys.argv[1], sys.argv[2:]
    listed = sorted(str(r) for r in readers())
    print("slots:", listed)
    check(len(listed) == 2 * len(names), f"{len(listed)} slots listed, wanted {2 * len(names)}")
    first, others = names[0], names[1:]

    clients = {n: start_clients(n) for n in names}
    time.sleep(3)
    for n in names:
        counts = [c.answers for c in clients[n]]
        check(all(counts), f"{n}: a slot did not answer while all eight exchange: {counts}")
    print("all eight slots exchange at once:", {n: [c.answers for c in clients[n]] for n in names})

    stop_clients(clients.pop(first))
    with open(control, "w") as f:
        f.write("unplug\n")
    time.sleep(3)
    with open(control, "w") as f:
        f.write("replug\n")
    time.sleep(2)
    before = {n: [c.answers for c in clients[n]] for n in others}
    time.sleep(2)
    for n in others:
        stop_clients(clients[n])
        errors = [e for c in clients[n] for e in c.errors]
        check(not errors, f"{n} noticed the other reader's unplugging: {errors[:3]}")
        check(all(c.answers > b for c, b in zip(clients[n], before[n])), f"{n} stopped exchanging")
    print("the other readers exchanged on without an error:", {n: [c.answers for c in clients[n]] for n in others})

    # The first reader is back within a few seconds of its line.
    deadline = time.monotonic() + 15
    while True:
        try:
            c = Client(sorted(slots_of(first), key=str)[0], CardConnection.T1_protocol)
            data, sw1, sw2 = c.connection.transmit(GET_CHALLENGE)
            check((sw1, sw2) == (0x90, 0x00), f"{first}: {sw1:02X}{sw2:02X} after replugging")
            c.connection.disconnect()
            break
        except (CardConnectionException, NoCardException) as e:
            check(time.monotonic() < deadline, f"{first} does not work again after replugging: {e!r}")
            time.sleep(0.5)
    print(f"{first} works again after replugging")
    print("PASS")


if __name__ == "__main__":
    main()
