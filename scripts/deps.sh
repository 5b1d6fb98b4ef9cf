#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's packages, when it
# is missing. Safe to run again. This is the one place that installs: a test
# that needs a package names it in its ctest labels ("needs:PACKAGE", checked
# against this file by scripts/check_needs.sh) and skips with exit status 77,
# saying what is missing, when it is not there; no test calls apt-get.
set -euo pipefail
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v clang++ >/dev/null || need+=(clang)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
command -v clang-format >/dev/null || need+=(clang-format)  # scripts/format.sh
command -v ccache >/dev/null || need+=(ccache)              # the compiler launcher of CMakePresets.json
command -v pkg-config >/dev/null || need+=(pkg-config)
[ -f /usr/include/CLI/CLI.hpp ] || need+=(libcli11-dev)              # vx7's and vx7-readersim's command lines
[ -f /usr/include/nlohmann/json.hpp ] || need+=(nlohmann-json3-dev)  # vx7's JSON output
[ -f /usr/include/boost/context/detail/fcontext.hpp ] || need+=(libboost-context-dev)  # the kernel's fiber switch
[ -f /usr/include/PCSC/ifdhandler.h ] || need+=(libpcsclite-dev)  # the IFD handler (ifd/)
# The tests' own needs, by the package each label names.
[ -x /usr/bin/python3 ] || need+=(python3)  # JSON checks, the timeline test
# pyscard for Debian's python3 and pcsc-tools' list of answers-to-reset
# (vx7_atr_pyscard), pcsc_scan, pcscd and opensc-tool (pcsc.*, package_deb)
{ [ -x /usr/bin/python3 ] && /usr/bin/python3 -c 'import smartcard' >/dev/null 2>&1; } || need+=(python3-pyscard)
{ [ -f /usr/share/pcsc/smartcard_list.txt ] && command -v pcsc_scan >/dev/null; } || need+=(pcsc-tools)
[ -x /usr/sbin/pcscd ] || need+=(pcscd)
command -v opensc-tool >/dev/null || need+=(opensc)
# vsmartcard's vicc and the pycryptodome it imports (pcsc.vicc, scripts/vicc.sh)
[ -x /usr/bin/vicc ] || need+=(vsmartcard-vpicc)
[ -d /usr/lib/python3/site-packages/virtualsmartcard ] || need+=(python3-virtualsmartcard)
[ -d /usr/lib/python3/dist-packages/Cryptodome ] || need+=(python3-pycryptodome)
# pyserial's RFC 2217 client and ser2net (sim.interop)
{ [ -x /usr/bin/python3 ] && /usr/bin/python3 -c 'import serial.rfc2217' >/dev/null 2>&1; } || need+=(python3-serial)
command -v ser2net >/dev/null || need+=(ser2net)
# cpack's package (dpkg-shlibdeps, file) and its check (package_deb)
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
command -v file >/dev/null || need+=(file)
command -v lintian >/dev/null || need+=(lintian)
# line coverage of the drivers by the explorer (scripts/coverage.sh, not in CI)
command -v gcovr >/dev/null || need+=(gcovr)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  # pcscd's package scripts may try to start the service: a policy that
  # forbids it keeps a stray daemon from taking the one pcscd socket.
  policy=/usr/sbin/policy-rc.d
  made_policy=0
  if [ ! -e $policy ] && [ "$(id -u)" -eq 0 ]; then
    printf '#!/bin/sh\nexit 101\n' >$policy && chmod +x $policy && made_policy=1
  fi
  status=0
  { $sudo apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}"; } || status=$?
  [ $made_policy -eq 1 ] && rm -f $policy
  exit $status
fi
