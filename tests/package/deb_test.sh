#!/usr/bin/env bash
# The Debian package: cpack builds it from the build folder, dpkg -x unpacks
# it into an empty root, and everything runs from that root alone: vx7 and
# vx7-readersim from its bin, and a pcscd of our own whose reader.conf.d
# entry names the packaged handler, with pcsc_scan listing both slots. The
# modules pcscd and vx7 load must be the packaged ones, not the build's.
#
# Usage: deb_test.sh BUILD-DIR
set -euo pipefail
# Only one pcscd can run on the machine: take turns on the shared lock.
if [ -z "${VX7_PCSCD_LOCKED:-}" ]; then
  export VX7_PCSCD_LOCKED=1
  exec flock /tmp/vx7-pcscd.lock "$0" "$@"
fi
build=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
name="VX710RD package"

pkg=$(mktemp -d)
trap 'rm -rf "$pkg"' EXIT
(cd "$build" && cpack -G DEB -B "$pkg" >"$pkg/cpack.log" 2>&1) || { cat "$pkg/cpack.log"; exit 1; }
deb=$(ls "$pkg"/vx7_*.deb)
echo "package $(basename "$deb")"
dest="$pkg/root"
dpkg -x "$deb" "$dest"
serial=usr/lib/pcsc/drivers/serial

fails=0
expect() {  # expect WHAT COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; fails=1; fi
}
for f in usr/bin/vx7 usr/bin/vx7-readersim etc/reader.conf.d/vx7 \
  $serial/libifd-vx7.so $serial/vx7rd.so $serial/vx7sam.so $serial/libvx7kernel.so $serial/libvx7smclib.so; do
  expect "contains /$f" test -e "$dest/$f"
done
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
expect "depends on pcscd and the C++ runtime" \
  bash -c "grep -q 'pcscd' <<<'$depends' && grep -q 'libstdc++6' <<<'$depends' && grep -q 'libc6' <<<'$depends'"
expect "/etc/reader.conf.d/vx7 is a conffile" bash -c "dpkg-deb -e '$deb' '$pkg/control' && grep -qx /etc/reader.conf.d/vx7 '$pkg/control/conffiles'"
expect "the reader.conf.d example is all comments and names the packaged handler" \
  bash -c "! grep -v '^#' '$dest/etc/reader.conf.d/vx7' | grep -q '[^[:space:]]' && grep -q '^#LIBPATH      /$serial/libifd-vx7.so' '$dest/etc/reader.conf.d/vx7'"
expect "vx7 --version" bash -c "'$dest/usr/bin/vx7' --version | grep -q '^vx7 '"
# vx7 from the root loads the packaged drivers.
LD_DEBUG=files "$dest/usr/bin/vx7" -q apdu 0084000008 >"$pkg/vx7.out" 2>"$pkg/vx7.ld"
expect "vx7 -q apdu from the package" grep -Eq '90 00$' "$pkg/vx7.out"
expect "vx7 loads the packaged vx7rd.so" grep -q "file=$dest/$serial/vx7rd.so" "$pkg/vx7.ld"
expect "vx7 loads no module of the build" bash -c "! grep -q 'file=$build' '$pkg/vx7.ld'"

# pcscd on the packaged handler, the packaged simulator as the reader.
readersim="$dest/usr/bin/vx7-readersim"
handler="$dest/$serial/libifd-vx7.so"
source "$root/tests/pcsc/common.sh"
start_sim
start_pcscd  # fails unless pcsc_scan lists both slots
echo "ok   pcsc_scan lists both slots through the packaged handler"
maps=$(cat "/proc/$pcscd_pid/maps")
for m in libifd-vx7.so vx7rd.so vx7sam.so libvx7kernel.so libvx7smclib.so; do
  expect "pcscd maps the packaged $m" grep -q "$dest/$serial/$m" <<<"$maps"
done
expect "pcscd maps nothing from the build" bash -c "! grep -q '$build' <<<'$maps'"
stop_all
exit $fails
