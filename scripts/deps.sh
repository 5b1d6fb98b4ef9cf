#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's packages, when it
# is missing. Safe to run again.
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
[ -f /usr/include/CLI/CLI.hpp ] || need+=(libcli11-dev)              # vx7's command line
[ -f /usr/include/nlohmann/json.hpp ] || need+=(nlohmann-json3-dev)  # vx7's JSON output
[ -f /usr/include/boost/context/detail/fcontext.hpp ] || need+=(libboost-context-dev)  # the kernel's fiber switch
[ -f /usr/include/PCSC/ifdhandler.h ] || need+=(libpcsclite-dev)  # the IFD handler (ifd/)
# vx7_atr_pyscard: pyscard for Debian's python3 and pcsc-tools' list of answers-to-reset
{ [ -x /usr/bin/python3 ] && /usr/bin/python3 -c 'import smartcard' >/dev/null 2>&1; } || need+=(python3-pyscard)
[ -f /usr/share/pcsc/smartcard_list.txt ] || need+=(pcsc-tools)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}"
fi
