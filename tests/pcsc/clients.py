"""What the pyscard clients of the end-to-end scenarios share."""
import sys

from smartcard.System import readers

GET_CHALLENGE = [0x00, 0x84, 0x00, 0x00, 0x08]


def check(condition, message):
    """Ends the scenario with a failure unless `condition` holds."""
    if not condition:
        print("FAIL:", message)
        sys.exit(1)


def reader_named(name):
    """The slot called exactly `name`, or None while pcscd does not list it."""
    found = [r for r in readers() if str(r) == name]
    return found[0] if found else None


def slots_of(name):
    """The slots of the reader whose reader.conf FRIENDLYNAME is `name`."""
    return [r for r in readers() if str(r).startswith(name + " ")]
