#!/usr/bin/env bash
# CI: every package a test needs comes from scripts/deps.sh, so that the
# README's test command works on a fresh machine (CI's machines already have
# everything and could not show a forgotten one by running the tests).
#
#   - a test that needs packages names them in its ctest labels
#     ("needs:PACKAGE") and skips with exit status 77 when one is missing;
#   - each named package is one scripts/deps.sh installs, and is installed;
#   - the programs and files a test's scripts look for (command -v NAME, and
#     paths under /usr), found through dpkg -S, belong to packages the test
#     names or what they depend on, or to Debian's essential ones;
#   - no test installs anything itself (apt-get, dpkg -i, pip).
# Usage: scripts/check_needs.sh [BUILD-DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
fail=0
if grep -rnE 'apt(-get)? +(-[a-z]+ +)*install|dpkg +-i|pip3? +install' tests bench --include='*.sh' --include='*.py' \
  --include=CMakeLists.txt; then
  echo "FAIL: a test installs packages itself: scripts/deps.sh is the one place that installs"
  fail=1
fi
ctest --test-dir "$build" --show-only=json-v1 >"$build/tests.json"
/usr/bin/python3 - "$build/tests.json" scripts/deps.sh <<'PY' || fail=1
import json, os, re, shutil, subprocess, sys

tests = json.load(open(sys.argv[1]))["tests"]
deps_text = open(sys.argv[2]).read()
installs = {p for group in re.findall(r"need\+=\(([^)]*)\)", deps_text) for p in group.split()}

def dpkg_owner(path):
    r = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True)
    if r.returncode != 0:
        # A merged /usr: /bin and /usr/bin are one folder, dpkg knows one name.
        alt = path[4:] if path.startswith("/usr/") else "/usr" + path
        r = subprocess.run(["dpkg", "-S", alt], capture_output=True, text=True)
    if r.returncode != 0:
        return None
    return r.stdout.split(":")[0].split(",")[0].strip()

essential = set(subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${Essential}\n"], capture_output=True,
                               text=True).stdout.split("\n"))
essential = {line.split()[0] for line in essential if line.endswith(" yes")}

depends_cache = {}

def depends(pkg):
    """What an installed package depends on (first alternatives), names only."""
    if pkg not in depends_cache:
        text = subprocess.run(["dpkg-query", "-W", "-f", "${Depends},${Pre-Depends}", pkg], capture_output=True,
                              text=True).stdout
        depends_cache[pkg] = {d.split("|")[0].split("(")[0].split(":")[0].strip() for d in text.split(",")} - {""}
    return depends_cache[pkg]

def closure(packages):
    """The named packages and everything they bring in."""
    seen, todo = set(), list(packages)
    while todo:
        pkg = todo.pop()
        if pkg not in seen:
            seen.add(pkg)
            todo.extend(depends(pkg))
    return seen

def script_texts(command):
    """The test's own scripts and what they source from the tree."""
    seen, texts = set(), []
    todo = [a for a in command if a.endswith((".sh", ".py")) and os.path.isfile(a)]
    while todo:
        path = todo.pop()
        if path in seen:
            continue
        seen.add(path)
        text = open(path).read()
        texts.append(text)
        here = os.path.dirname(path)
        for name in re.findall(r'(?:source|\.)\s+"?\$(?:root|here)/([\w./-]+\.sh)', text):
            for base in (os.getcwd(), here):
                candidate = os.path.join(base, name)
                if os.path.isfile(candidate):
                    todo.append(candidate)
    return texts

bad = 0
for t in tests:
    props = {p["name"]: p["value"] for p in t.get("properties", [])}
    labels = props.get("LABELS", [])
    needs = [l[len("needs:"):] for l in labels if l.startswith("needs:")]
    name = t["name"]
    for pkg in needs:
        if pkg not in installs:
            print(f"FAIL {name}: needs {pkg}, which scripts/deps.sh does not install")
            bad = 1
        status = subprocess.run(["dpkg-query", "-W", "-f", "${Status}", pkg], capture_output=True, text=True).stdout
        if status != "install ok installed":
            print(f"FAIL {name}: needs {pkg}, which is not installed after scripts/deps.sh")
            bad = 1
    if needs and props.get("SKIP_RETURN_CODE") != 77:
        print(f"FAIL {name}: needs packages but does not skip with exit status 77 without them")
        bad = 1
    brought = closure(needs)
    looked = {a for a in t.get("command", [])[1:] if re.match(r"/usr/(s?bin|share|lib)/", a)}
    for text in script_texts(t.get("command", [])):
        for prog in re.findall(r"command -v ([A-Za-z0-9_.+-]+)", text):
            path = shutil.which(prog) or shutil.which(prog, path="/usr/sbin:/sbin")
            if path:
                looked.add(path)
        # A path of the system's own, not one under a folder of the test's
        # ("$dest/usr/...").
        looked.update(re.findall(r"(?<![\w$}/.-])(/usr/(?:s?bin|share|lib)/[A-Za-z0-9_./+-]+[A-Za-z0-9_+-])", text))
    for path in sorted(looked):
        # A folder belongs to many packages: it names none.
        if not os.path.exists(path) or os.path.isdir(path):
            continue
        owner = dpkg_owner(path)
        if owner and owner not in brought and owner not in essential:
            print(f"FAIL {name}: uses {path} from {owner}, which it does not name (LABELS needs:{owner})")
            bad = 1
if not bad:
    print(f"{len(tests)} tests: each package a test needs comes from scripts/deps.sh")
sys.exit(bad)
PY
exit $fail
