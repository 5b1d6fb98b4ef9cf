#!/usr/bin/env bash
# The Debian package: cpack builds it from the build folder, lintian finds
# nothing to report in it, dpkg -x unpacks it into an empty root, and
# everything runs from that root alone: vx7 and vx7-readersim from its bin,
# and a pcscd of our own whose reader.conf.d entry names the packaged
# handler, with pcsc_scan listing both slots. The modules pcscd and vx7 load
# must be the packaged ones, not the build's. An install into a scratch
# prefix runs vx7 demo and vx7 explore with the build folder hidden, and no
# installed file names the build folder.
#
# Usage: deb_test.sh BUILD-DIR
set -euo pipefail
# Only one pcscd can run on the machine: take turns on the shared lock.
if [ -z "${VX7_PCSCD_LOCKED:-}" ]; then
  export VX7_PCSCD_LOCKED=1
  exec flock /tmp/vx7-pcscd.lock "$0" "$@"
fi
missing=()
for tool in cpack dpkg-deb dpkg-shlibdeps lintian file; do command -v $tool >/dev/null || missing+=($tool); done
if [ ${#missing[@]} -gt 0 ]; then
  echo "SKIP: ${missing[*]} not installed (scripts/deps.sh installs them)"
  exit 77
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
# lintian, as Debian runs it on an upload: no error, no warning.
lint=0
lintian --fail-on error,warning --no-tag-display-limit "$deb" >"$pkg/lintian.out" 2>&1 || lint=$?
expect "lintian reports no error or warning" test $lint -eq 0
sed 's/^/  lintian: /' "$pkg/lintian.out"
for page in vx7.1.gz vx7-readersim.1.gz; do
  expect "manual page $page" test -s "$dest/usr/share/man/man1/$page"
done
expect "copyright and changelog" test -s "$dest/usr/share/doc/vx7/copyright" -a -s "$dest/usr/share/doc/vx7/changelog.gz"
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

# Installed into a scratch prefix, with the build folder hidden (a mount of
# an empty folder over it, in a namespace of its own): the demo and a range
# of explorer seeds run on the installed drivers alone.
prefix="$pkg/prefix"
cmake --install "$build" --prefix "$prefix" --strip >"$pkg/install.log" 2>&1 || { cat "$pkg/install.log"; exit 1; }
expect "no installed file names the build folder" bash -c "! grep -rl --binary-files=text -e '$build' '$prefix' '$dest'"
expect "no build-tree file is installed" bash -c "[ -z \"\$(find '$prefix' '$dest' -name 'vx7-drivers.build-tree')\" ]"
hidden() {  # hidden COMMAND...: runs it with an empty folder where the build was
  unshare -rm sh -c 'mount -t tmpfs none "$0" && exec "$@"' "$build" "$@"
}
if hidden true 2>/dev/null; then
  expect "the build folder is hidden" hidden sh -c '[ -z "$(ls -A "$1")" ]' sh "$build"
  status=0
  hidden "$prefix/bin/vx7" demo >"$pkg/demo.out" 2>&1 || status=$?
  expect "vx7 demo installed, the build folder gone" test $status -eq 0
  hidden "$prefix/bin/vx7" explore --seeds 1..50 --jobs 2 >"$pkg/explore.out" 2>&1 || true
  expect "vx7 explore --seeds 1..50 installed, the build folder gone" grep -q '^50 scenarios, 0 failures' "$pkg/explore.out"
  # A module missing from the installed folder is one clear error, which
  # names the installed folder and VX7_DRIVER_DIR, never a build path.
  mv "$prefix/lib/pcsc/drivers/serial/vx7sam.so" "$prefix/lib/pcsc/drivers/serial/vx7sam.so.away"
  status=0
  hidden "$prefix/bin/vx7" explore --seeds 1..5 >"$pkg/gone.out" 2>&1 || status=$?
  expect "vx7 explore without vx7sam.so: exit 1 and why, no seed run" \
    bash -c "[ $status = 1 ] && grep -q 'cannot find vx7sam.so (looked for $prefix/lib/pcsc/drivers/serial/vx7sam.so): set VX7_DRIVER_DIR' '$pkg/gone.out' && ! grep -q 'seed' '$pkg/gone.out'"
  hidden "$prefix/bin/vx7" --json demo >"$pkg/gone.json" 2>/dev/null || true
  expect "vx7 --json demo without vx7sam.so says why in its JSON" \
    /usr/bin/python3 -c "import json,sys; d=json.load(open(sys.argv[1])); sys.exit(0 if 'cannot find vx7sam.so' in d['error'] else 1)" "$pkg/gone.json"
  VX7_DRIVER_DIR="$dest/$serial" LD_DEBUG=files hidden "$prefix/bin/vx7" -q apdu 0084000008 >"$pkg/env.out" \
    2>"$pkg/env.ld" || true
  expect "VX7_DRIVER_DIR chooses the modules of an installed vx7" grep -q "file=$dest/$serial/vx7sam.so" "$pkg/env.ld"
  mv "$prefix/lib/pcsc/drivers/serial/vx7sam.so.away" "$prefix/lib/pcsc/drivers/serial/vx7sam.so"
else
  echo "SKIP the build folder hidden: unshare -rm is not permitted here"
fi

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
