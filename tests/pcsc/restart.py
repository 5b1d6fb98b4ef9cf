"""The simulator killed mid-APDU and started again on the same port.

Usage: restart.py READER SIM-PID PORT READERSIM PID-FILE
Exchanges on READER (T=1) in a loop, kills the simulator (SIGKILL) while
the exchanges go on, starts it again on the same port three seconds later
(its PID goes to PID-FILE) and checks that the reader works again through
pcscd within 8 s of the restart, pcscd never restarted.
"""
import os
import signal
import subprocess
import sys
import threading
import time

from smartcard.CardConnection import CardConnection

from clients import GET_CHALLENGE, check, reader_named


def main():
    name, sim_pid, port, readersim, pid_file = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
    connection = reader_named(name).createConnection()
    connection.connect(CardConnection.T1_protocol)
    stop, counts = threading.Event(), {"answers": 0, "errors": 0}

    def exchange():
        while not stop.is_set():
            try:
                connection.transmit(GET_CHALLENGE)
                counts["answers"] += 1
            except Exception:  # noqa: BLE001 - the reader is gone: expected
                counts["errors"] += 1
                time.sleep(0.05)

    thread = threading.Thread(target=exchange, daemon=True)
    thread.start()
    time.sleep(1)
    check(counts["answers"] > 0, "no exchange before the kill")
    os.kill(sim_pid, signal.SIGKILL)
    killed = time.monotonic()
    time.sleep(3)
    stop.set()
    thread.join(5)
    check(not thread.is_alive(), "a transmit still hangs 3 s after the simulator died")
    print(f"before and after the kill: {counts['answers']} answers, {counts['errors']} errors")

    sim = subprocess.Popen([readersim, "--rfc2217", port, "--commands"], stdin=subprocess.PIPE,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(pid_file, "w") as f:
        f.write(str(sim.pid))
    restarted = time.monotonic()
    while True:
        try:
            connection = reader_named(name).createConnection()
            connection.connect(CardConnection.T1_protocol)
            data, sw1, sw2 = connection.transmit(GET_CHALLENGE)
            if (sw1, sw2) == (0x90, 0x00):
                break
        except Exception as e:  # noqa: BLE001 - not back yet
            last = e
        check(time.monotonic() - restarted < 15, f"not back 15 s after the restart: {last!r}")
        time.sleep(0.2)
    back = time.monotonic() - restarted
    print(f"the reader works again {back:.1f} s after the simulator's restart "
          f"({restarted - killed:.1f} s after the kill)")
    # A start takes about 3 s of settle times and the handler looks every
    # 250 ms: about 4 s. The bound leaves room for a loaded machine.
    check(back <= 8, f"the reader took {back:.1f} s to come back, more than 8 s")
    connection.disconnect()
    print("PASS")


if __name__ == "__main__":
    main()
