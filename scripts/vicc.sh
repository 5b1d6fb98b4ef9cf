#!/usr/bin/env bash
# Runs vsmartcard's virtual card (vicc) with the given arguments, for example
#   scripts/vicc.sh -t iso7816 -H 127.0.0.1 -P PORT
# against `vx7-readersim --user vicc --vicc-port PORT`.
#
# Installs Debian's vsmartcard-vpicc (the vicc program), its
# python3-virtualsmartcard and python3-pycryptodome through scripts/deps.sh
# when they are missing, and sets up what Debian's packaging leaves out: the
# module folder on PYTHONPATH, and a folder holding `Crypto` as a link to
# Debian's `Cryptodome` (vicc imports the former name). Runs Debian's
# /usr/bin/python3. Exit 1 when it cannot be set up.
set -euo pipefail

module=/usr/lib/python3/site-packages/virtualsmartcard
cryptodome=/usr/lib/python3/dist-packages/Cryptodome
need=()
[ -d "$module" ] || need+=(python3-virtualsmartcard)
[ -x /usr/bin/vicc ] || need+=(vsmartcard-vpicc)
[ -d "$cryptodome" ] || need+=(python3-pycryptodome)
if [ ${#need[@]} -gt 0 ]; then
  echo "scripts/vicc.sh: ${need[*]} missing: installing what the project needs (scripts/deps.sh)" >&2
  if ! "$(dirname "$0")/deps.sh" >&2; then
    echo "scripts/vicc.sh: FAIL: scripts/deps.sh could not install ${need[*]}" >&2
    exit 1
  fi
fi

# The link lives in a folder of its own, made once per user and reused.
shim="${TMPDIR:-/tmp}/vx7-vicc-python-$(id -u)"
mkdir -p "$shim"
[ -L "$shim/Crypto" ] || ln -sfn "$cryptodome" "$shim/Crypto"

export PYTHONPATH="$module:$shim${PYTHONPATH:+:$PYTHONPATH}"
exec /usr/bin/python3 /usr/bin/vicc "$@"
