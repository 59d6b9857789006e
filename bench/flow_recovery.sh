#!/usr/bin/env bash
# Times the recovery of a 64 KiB image at 115200 baud into the paced simulated LPC chip,
# which erases and programs in the datasheet's typical times:
# "Updater -U -t RECOVER" against lpc21isp writing the same image to the same simulator
# at the same rate, each on a fresh chip, and the share of the line's uuencoded ceiling
# (45 data bytes per 63 characters of 10 bits) the Updater reaches.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/bin
runs=${1:-3}
work=$(mktemp -d)
sim=""
trap '[ -n "$sim" ] && kill "$sim" 2>/dev/null; rm -rf "$work"' EXIT
command -v lpc21isp >/dev/null || { echo "lpc21isp is missing (scripts/install-deps)"; exit 1; }

size=65536
rate=115200
fp=1A2B3C4D-00112233-44556677-8899AABB
# Code the chip can start: a vector table (stack at the top of local RAM, the core
# handlers in flash in Thumb state), then random bytes.
printf '\x00\x80\x00\x10' > "$work/image.bin"
for _ in 1 2 3 4 5 6; do printf '\x01\x01\x00\x00' >> "$work/image.bin"; done
printf '\x00\x00\x00\x00' >> "$work/image.bin"
head -c $((size - 32)) /dev/urandom >> "$work/image.bin"
$bin/corvane-bird pack -o "$work/image.bird" --build 1 --version 1.0.0 --model USBHub3p \
  --firmware "$work/image.bin@0" --encode-for $fp

chip() {
  [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null || true
  $bin/corvane-sim --lpc --chip-id $fp --chip-baud $rate > "$work/ready" 2>/dev/null &
  sim=$!
  for _ in $(seq 100); do grep -q 'ready lpc' "$work/ready" 2>/dev/null && break; sleep 0.05; done
  awk '/ready lpc/ {print $4}' "$work/ready"
}
wall() { # runs the command, prints its wall time in seconds
  local t0 t1
  t0=$(date +%s.%N)
  "$@" > "$work/out" 2>&1 || { cat "$work/out" >&2; return 1; }
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }'
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

ours=() theirs=() phases=() transfers=()
stamp="python3 -u -c 'import sys, time
for l in sys.stdin: print(\"%.3f %s\" % (time.time(), l), end=\"\")'"
for _ in $(seq "$runs"); do
  pty=$(chip)
  # Every output line stamped as it comes: the transfer part runs from the end of the
  # erase ("Updating device firmware") to "Rebooting Device".
  ours+=("$(wall bash -c "set -o pipefail; $bin/Updater -i '$work/store' -U -t RECOVER -s '$pty' -o $rate \
    -f '$work/image.bird' -d 40F5849A -u http://127.0.0.1:9/cgi/u -X 1 2>&1 | $stamp")")
  phases+=("$(awk '/Update time/ {print $4}' "$work/out")")
  transfers+=("$(awk '/Updating device firmware/ && !a {a = $1} /Rebooting Device/ {b = $1}
    END { printf "%.3f\n", b - a }' "$work/out")")
  pty=$(chip)
  theirs+=("$(wall lpc21isp -bin "$work/image.bin" "$pty" $rate 14746)")
done
u=$(printf '%s\n' "${ours[@]}" | median)
l=$(printf '%s\n' "${theirs[@]}" | median)
p=$(printf '%s\n' "${phases[@]}" | median)
x=$(printf '%s\n' "${transfers[@]}" | median)
ceiling=$(awk -v n=$size -v r=$rate 'BEGIN { printf "%.3f", n * 63 / 45 * 10 / r }')
echo "Recovery of a $((size / 1024)) KiB image at $rate baud into the paced simulated chip ($runs runs, medians)"
echo "  Updater -U -t RECOVER  ${u} s wall (its own update time ${p} s)"
echo "  lpc21isp -bin          ${l} s wall"
echo "  ratio Updater/lpc21isp $(awk -v a="$u" -v b="$l" 'BEGIN { printf "%.2f", a / b }')"
echo "  line ceiling           ${ceiling} s (45 data bytes per 63 characters)"
echo "  share of the ceiling   $(awk -v c="$ceiling" -v a="$u" 'BEGIN { printf "%.0f%%", 100 * c / a }') of the wall time"
echo "  transfer part          ${x} s (erase end to start): $(awk -v c="$ceiling" -v a="$x" 'BEGIN { printf "%.0f%%", 100 * c / a }') of the ceiling's speed"
