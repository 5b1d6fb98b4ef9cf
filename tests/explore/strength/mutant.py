#!/usr/bin/env python3
"""The mutants of mutants.txt: list them, apply one to a copy of the tree,
print one's note.

    mutant.py MUTANTS list                 name<TAB>file per mutant
    mutant.py MUTANTS apply NAME TREE      changes TREE/file; fails unless `from` occurs exactly once
    mutant.py MUTANTS note NAME            its note (or its rule when it has none)
    mutant.py MUTANTS verify TREE          every mutant applies to TREE exactly once (nothing written)
"""
import re
import sys

KEYS = ("file", "from", "to", "rule", "note")


def parse(path):
    mutants, current = [], None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            header = re.fullmatch(r"\[([a-z0-9][a-z0-9-]*)\]", line)
            if header:
                current = {"name": header.group(1), "line": number}
                mutants.append(current)
                continue
            key, sep, value = line.partition(" =")
            if not sep or current is None or key not in KEYS:
                sys.exit(f"{path}:{number}: expected [name] or one of {', '.join(KEYS)} = VALUE")
            if value.startswith(" "):
                value = value[1:]
            current[key] = value.replace("\\n", "\n")
    names = set()
    for m in mutants:
        missing = [k for k in ("file", "from", "to", "rule") if k not in m]
        if missing:
            sys.exit(f"{path}:{m['line']}: {m['name']} has no {', '.join(missing)}")
        if m["name"] in names:
            sys.exit(f"{path}:{m['line']}: {m['name']} named twice")
        names.add(m["name"])
    return mutants


def find(mutants, name):
    for m in mutants:
        if m["name"] == name:
            return m
    sys.exit(f"no mutant named {name}")


def mutated(m, tree):
    with open(f"{tree}/{m['file']}", encoding="utf-8") as f:
        text = f.read()
    count = text.count(m["from"])
    if count != 1:
        sys.exit(f"{m['name']}: its text occurs {count} times in {m['file']}, not once")
    return text.replace(m["from"], m["to"])


def main():
    mutants = parse(sys.argv[1])
    command = sys.argv[2]
    if command == "list":
        for m in mutants:
            print(f"{m['name']}\t{m['file']}")
    elif command == "apply":
        m = find(mutants, sys.argv[3])
        text = mutated(m, sys.argv[4])
        with open(f"{sys.argv[4]}/{m['file']}", "w", encoding="utf-8") as f:
            f.write(text)
    elif command == "note":
        m = find(mutants, sys.argv[3])
        print(m.get("note", "(no note) breaks: " + m["rule"]))
    elif command == "verify":
        for m in mutants:
            mutated(m, sys.argv[3])
        print(f"{len(mutants)} mutants, each applies once")
    else:
        sys.exit(__doc__)


main()
