#!/usr/bin/env bash
# Whether what the PC/SC end-to-end tests need is there: pcscd, pcsc_scan,
# pyscard for Debian's /usr/bin/python3, opensc-tool, and vsmartcard's vicc
# with the pycryptodome it imports. scripts/deps.sh installs them; when one
# is missing this says which and exits 77, which ctest counts as a skip.
set -euo pipefail
missing=()
[ -x /usr/sbin/pcscd ] || command -v pcscd >/dev/null 2>&1 || missing+=(pcscd)
command -v pcsc_scan >/dev/null 2>&1 || missing+=(pcsc-tools)
{ [ -x /usr/bin/python3 ] && /usr/bin/python3 -c 'import smartcard' >/dev/null 2>&1; } || missing+=(python3-pyscard)
command -v opensc-tool >/dev/null 2>&1 || missing+=(opensc)
[ -x /usr/bin/vicc ] || missing+=(vsmartcard-vpicc)
[ -d /usr/lib/python3/site-packages/virtualsmartcard ] || missing+=(python3-virtualsmartcard)
[ -d /usr/lib/python3/dist-packages/Cryptodome ] || missing+=(python3-pycryptodome)
[ ${#missing[@]} -eq 0 ] && exit 0
echo "SKIP: ${missing[*]} not installed (scripts/deps.sh installs them)"
exit 77
