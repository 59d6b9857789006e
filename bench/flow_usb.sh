#!/usr/bin/env bash
# USB timings against corvane-sim's emulated modules:
#   - "Updater -D -t USB" with 1, 3 and 10 modules: median wall time of the Updater alone
#     (the simulator's set-up is outside the timing) and the time per module;
#   - "Updater -U" of a 256 KiB image in DATA-packet mode over USB: firmware bytes per second
#     of the update's own "Update time", and the whole command's wall time.
# Usage: bench/flow_usb.sh [runs]   (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/build/bin
runs=${1:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# The command the simulator runs: times the Updater alone and appends the seconds to $3.
cat > "$work/timed.sh" <<'EOF'
t0=$(date +%s%N)
"$@" > "$BENCH_OUT" 2>&1
rc=$?
t1=$(date +%s%N)
echo "$(( (t1 - t0) / 1000 ))" >> "$BENCH_TIMES"
exit $rc
EOF

listing() {
  local n=$1 conf="$work/mods$1.conf"
  : > "$conf"
  for i in $(seq "$n"); do
    printf '[module]\nserial = %08X\nmodel = 13\naddress = %d\ntcp = no\nusb = yes\n' \
      $((0x40F58400 + i)) $((2 * i)) >> "$conf"
  done
  : > "$work/times$n"
  for _ in $(seq "$runs"); do
    rm -rf "$work/store"
    mkdir -p "$work/store"
    BENCH_OUT="$work/out" BENCH_TIMES="$work/times$n" \
      "$bin/corvane-sim" --config "$conf" -- /bin/sh "$work/timed.sh" \
      "$bin/Updater" -i "$work/store" -D -t USB
    found=$(grep -c '^    [0-9A-F]\{8\}  ' "$work/out" || true)
    if [ "$found" -ne "$n" ]; then
      echo "listing of $n modules showed $found:" >&2
      cat "$work/out" >&2
      exit 1
    fi
  done
  local us
  us=$(median < "$work/times$n")
  awk -v n="$n" -v us="$us" 'BEGIN {printf "  %2d module(s): %.3f s wall, %.3f s per module\n", n, us / 1e6, us / 1e6 / n}'
}

echo "Updater -D -t USB on emulated USB (median of $runs runs; load average $(cut -d' ' -f1-3 /proc/loadavg))"
for n in 1 3 10; do listing "$n"; done

# A 256 KiB image in DATA packets; the module comes back under its serial number.
head -c $((256 * 1024)) /dev/urandom > "$work/fw.bin"
head -c 3000 /dev/urandom > "$work/loader.bin"
"$bin/corvane-bird" pack -o "$work/u.bird" --build 777 --version 2.13.1 --model USBHub3p \
  --firmware "$work/fw.bin@0x4000" --loader "$work/loader.bin@0x20000000" --stamp \
  --serial 40F5849A > /dev/null
: > "$work/utimes"
rates=()
for _ in $(seq "$runs"); do
  rm -rf "$work/store"
  mkdir -p "$work/store"
  BENCH_OUT="$work/out" BENCH_TIMES="$work/utimes" \
    "$bin/corvane-sim" --usb --tcp no --serial 40F5849A --model 13 --restart-ms 100 \
    --after-load reconnect --uei-bytes no 2> "$work/simerr" -- /bin/sh "$work/timed.sh" \
    "$bin/Updater" -i "$work/store" -U -d 40F5849A -f "$work/u.bird" -m 0 -X 0x400 || {
    cat "$work/out" >&2
    exit 1
  }
  secs=$(sed -n 's/.*Update time: \([0-9.]*\) sec.*/\1/p' "$work/out" | tail -1)
  rates+=("$(awk -v s="$secs" 'BEGIN {printf "%.1f", 256 / s}')")
done
rate=$(printf '%s\n' "${rates[@]}" | median)
wall=$(median < "$work/utimes")
echo "Updater -U of a 256 KiB image in DATA packets over emulated USB (median of $runs runs)"
awk -v r="$rate" -v us="$wall" 'BEGIN {printf "  %s KiB/s in the update; %.2f s wall for the command\n", r, us / 1e6}'
