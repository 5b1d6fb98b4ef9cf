#!/usr/bin/python3
"""vx7 atr beside pyscard's ATR class over a list of answers-to-reset.

Usage: atr_pyscard.py VX7 LIST [--show N]

Every plain-hex answer-to-reset of LIST (pcsc-tools' smartcard_list.txt
format) is analysed by both. Where they differ, the difference must be one of
pyscard's own faults, named below; any other difference fails the test and is
printed. The summary gives the agreement rate and the count per fault.
"""
import json
import subprocess
import sys
from collections import Counter

from smartcard.ATR import ATR

# pyscard's faults, as found by this comparison.
PYSCARD_FAULTS = {
    "cut-short": "raises IndexError on an answer that stops inside its interface or historical bytes",
    "short-historical": "takes an answer with fewer historical bytes than T0 announces as whole, "
                        "returning the shorter list and no error",
    "di7": "calls DI=7 reserved; ISO/IEC 7816-3 (2006) gives it D=64",
    "trailing": "gives no TCK verdict when more than one byte follows the historical bytes, "
                "and ignores the extra bytes",
    "t0-only-extra": "takes a byte beyond a T=0-only answer for a check byte and reports it wrong",
}


def vx7_view(j):
    """The fields to compare, from vx7's byte-by-byte breakdown and analysis."""
    b = {x["name"]: int(x["value"], 16) for x in j["bytes"]}
    iface = {n: v for n, v in b.items() if n[:2] in ("TA", "TB", "TC", "TD") and n[2:].isdigit()}
    hist = [int(x["value"], 16) for x in j["bytes"] if x["name"][0] == "T" and x["name"][1:].isdigit() and x["name"] != "T0"]
    protocols = sorted({v & 0x0F for n, v in iface.items() if n.startswith("TD")} or {0})
    if "TD1" not in iface:
        protocols = sorted(set(protocols) | {0})
    return {
        "iface": iface,
        "historical": hist,
        "protocols": protocols,
        "tck": b.get("TCK"),
        "tck_fine": j["tck_fine"],
        "trailing": j["trailing"],
        "cut_short": j["problem"].startswith("cut short"),
        "F": j["Fi"] if j["valid"] else None,
        "D": j["Di"] if j["valid"] else None,
    }


def compare(atr, j):
    """Returns (agree, fault) for one answer-to-reset; fault None when they agree."""
    v = vx7_view(j)
    try:
        p = ATR(atr)
    except IndexError:
        return ("cut-short", None) if v["cut_short"] else (None, "pyscard raised on an answer vx7 takes as whole")
    if v["cut_short"]:
        if j["problem"].startswith("cut short in the historical bytes") and len(p.historicalBytes) < p.K:
            return "short-historical", None
        return None, "vx7 calls it cut short, pyscard parses it"
    faults = []
    iface = {}
    for i in range(len(p.TA)):
        for kind, values in (("TA", p.TA), ("TB", p.TB), ("TC", p.TC), ("TD", p.TD)):
            if values[i] is not None:
                iface["%s%d" % (kind, i + 1)] = values[i]
    if iface != v["iface"]:
        return None, "interface bytes differ: pyscard %s, vx7 %s" % (iface, v["iface"])
    if list(p.historicalBytes) != v["historical"]:
        return None, "historical bytes differ"
    protocols = sorted(int(k[2:]) for k in p.getSupportedProtocols())
    if protocols != v["protocols"]:
        return None, "protocols differ: pyscard %s, vx7 %s" % (protocols, v["protocols"])
    # The check byte.
    if v["trailing"] >= 1 and not p.hasChecksum:
        faults.append("trailing")
    elif p.hasChecksum and v["tck"] is None and v["trailing"] == 1:
        faults.append("t0-only-extra")
    elif p.hasChecksum != (v["tck"] is not None):
        return None, "TCK presence differs: pyscard %s, vx7 %s" % (p.hasChecksum, v["tck"])
    elif p.hasChecksum and p.checksumOK != (p.TCK ^ 0 == v["tck"] and v["tck_fine"]):
        return None, "TCK verdict differs: pyscard %s, vx7 %s" % (p.checksumOK, v["tck_fine"])
    # Rates, where vx7's library takes the answer.
    if v["F"] is not None:
        f = p.getClockRateConversion()
        d = p.getBitRateFactor()
        if f != v["F"] and not (f == "RFU" and v["F"] == "reserved"):
            return None, "F differs: pyscard %s, vx7 %s" % (f, v["F"])
        if d != v["D"] and not (d == "RFU" and v["D"] == "reserved"):
            if p.DI == 7 and d == "RFU" and v["D"] == 64:
                faults.append("di7")
            else:
                return None, "D differs: pyscard %s, vx7 %s" % (d, v["D"])
    return (faults[0] if faults else None), None


def main():
    vx7, listing = sys.argv[1], sys.argv[2]
    try:
        open(listing).close()
    except OSError:
        print("SKIP: no %s (Debian package pcsc-tools)" % listing)
        return 77
    show = int(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[3] == "--show" else 0
    run = subprocess.run([vx7, "--json", "atr", "--list", listing], capture_output=True, text=True, check=True)
    doc = json.loads(run.stdout)
    same = 0
    faults = Counter()
    examples = {}
    unexplained = []
    for j in doc["atrs"]:
        atr = [int(x, 16) for x in j["atr"].split()]
        fault, error = compare(atr, j)
        if error:
            unexplained.append((j["atr"], error))
        elif fault:
            faults[fault] += 1
            examples.setdefault(fault, j["atr"])
        else:
            same += 1
    total = len(doc["atrs"])
    print("%d answers-to-reset (%d lines not plain hex skipped): identical on %d (%.1f %%)"
          % (total, doc["skipped"], same, 100.0 * same / total))
    for fault, count in faults.most_common():
        print("  %5d pyscard %s (e.g. %s)" % (count, PYSCARD_FAULTS[fault], examples[fault]))
    for atr, error in unexplained[: max(show, 20)]:
        print("UNEXPLAINED %s: %s" % (atr, error))
    if unexplained:
        print("%d differences not explained by a fault of pyscard" % len(unexplained))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
