#!/usr/bin/env bash
# Times writing a 64 KiB i.MX loader over a pty paced at 115200 baud to the simulated
# chip: our SDPLoader (bench_sdp_uart) against Debian's imx_uart writing the same bytes
# to the same simulator, each run with a fresh chip. Medians and their ratio.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/build/bin
runs=${1:-3}
conf=/usr/share/imx-usb-loader/imx-loader.d/mx6_usb_work.conf
work=$(mktemp -d)
sim=""
trap '[ -n "$sim" ] && kill "$sim" 2>/dev/null; rm -rf "$work"' EXIT

# imx_uart takes its first image's load address and size from the image vector table at
# its start: tag D1, length 0x20, version 0x40, then entry, dcd, boot data and self; the
# boot data names the load address and the size. Both tools write the whole file.
load=0x20000400
le32() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))\\x$(printf %02x $((($1 >> 16) & 255)))\\x$(printf %02x $((($1 >> 24) & 255)))"; }
{
  le32 0x402000D1; le32 $((load + 0x40)); le32 0; le32 0; le32 $((load + 0x20)); le32 $load
  le32 0; le32 0; le32 $load; le32 65536; le32 0
  head -c $((65536 - 44)) /dev/urandom
} > "$work/loader.bin"

start_chip() {
  [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null || true
  $bin/corvane-sim --imx pty --imx-baud 115200 --verbose > "$work/ready" 2> "$work/trace" &
  sim=$!
  for _ in $(seq 200); do grep -qx 'corvane-sim ready' "$work/ready" 2>/dev/null && break; sleep 0.05; done
  port=$(awk '/imx-serial/ {print $5}' "$work/ready")
}

ours=()
theirs=()
for _ in $(seq "$runs"); do
  start_chip
  ours+=("$($bin/bench_sdp_uart "$port" "$work/loader.bin" $load)")
  if command -v imx_uart >/dev/null && [ -r "$conf" ]; then
    start_chip
    # imx_uart sends the jump once the chip reported the write complete; it then waits
    # for more than this chip says, so it is stopped once the jump arrived.
    t0=$(date +%s%N)
    imx_uart -n "$port" "$conf" "$work/loader.bin" > "$work/imx.log" 2>&1 &
    peer=$!
    for _ in $(seq 6000); do grep -q ' < 0B 0B' "$work/trace" && break; sleep 0.005; done
    t1=$(date +%s%N)
    kill "$peer" 2>/dev/null || true
    wait "$peer" 2>/dev/null || true
    grep -q ' < 0B 0B' "$work/trace" && theirs+=("$(((t1 - t0) / 1000000))")
  fi
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
m1=$(median "${ours[@]}")
echo "64 KiB loader over a pty at 115200 baud (paced by the simulated chip), $runs runs"
echo "  SDPLoader::writeLoader  median ${m1} ms (${ours[*]})"
if [ ${#theirs[@]} -gt 0 ]; then
  m2=$(median "${theirs[@]}")
  echo "  imx_uart                median ${m2} ms (${theirs[*]}), process start to jump"
  awk -v a="$m1" -v b="$m2" 'BEGIN { printf "  ratio                   %.3f\n", a / b }'
else
  echo "  imx_uart not installed (Debian package imx-usb-loader): no ratio"
fi
