#!/usr/bin/env bash
# The time per APDU through pcscd on the simulated reader at 38400 bit/s,
# beside the wire time of the characters that APDU puts on the serial line.
#
# Starts vx7-readersim as a network serial port and a pcscd of its own with
# the IFD handler (as the PC/SC end-to-end tests do), moves the reader to
# 38400 bit/s with the vendor control, sends GET CHALLENGE (00 84 00 00 08,
# T=1) COUNT times through SCardTransmit and prints the median. The wire time
# counts the command frame and the reply frame of one exchange, as the
# simulator's trace shows them, at 10 bits a character.
#
# Usage: bench/pcsc_bench.sh [BUILD-DIR] [COUNT]   (build/ and 200 by default)
set -euo pipefail
source "$(dirname "$0")/../tests/pcsc/lock.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
count=${2:-200}
readersim=$build/sim/vx7-readersim
handler=$build/ifd/libifd-vx7.so
name="VX710RD bench"
rate=38400
apdu=0084000008
for f in "$readersim" "$handler" "$build/bench/pcsc_bench"; do
  [ -e "$f" ] || { echo "pcsc_bench: $f is missing: build first (scripts/test.sh)"; exit 1; }
done

source "$root/tests/pcsc/common.sh"
# The benchmark sets the line rate with the vendor control, which the handler
# allows only where the operator enables it.
export VX7_IFD_CONTROLS=all

start_sim --trace
start_pcscd >/dev/null
"$build/bench/pcsc_bench" "$name 00 00" "$rate" "$count" "$apdu" >"$tmp/bench.out"
median=$(sed -n 's/.*median_us \([0-9]*\).*/\1/p' "$tmp/bench.out")

frame_bytes() { grep "$1" "$tmp/sim.err" | tail -n 1 | sed 's/.*| //' | wc -w; }
command_bytes=$(frame_bytes 'H>R CARD_EXCHANGE slot=0')
reply_bytes=$(frame_bytes 'R>H DATA slot=0')
wire=$(( (command_bytes + reply_bytes) * 10 * 1000000 / rate ))
stop_all

cat "$tmp/bench.out"
printf 'APDU %s (T=1) at %d bit/s through pcscd: median %d us per APDU over %d;\n' "$apdu" "$rate" "$median" "$count"
printf 'wire time of its characters: %d us (%d command + %d reply frame bytes); median / wire = %s\n' \
  "$wire" "$command_bytes" "$reply_bytes" "$(awk -v m="$median" -v w="$wire" 'BEGIN { printf "%.2f", m / w }')"
